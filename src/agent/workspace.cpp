#include "agent/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/agent.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "core/path.h"
#include "snapshot/apply.h"
#include "snapshot/journal.h"

namespace zorv::agent {

std::pair<std::string, std::string> workspacePaths(const Agent& agent, const protocol::WorkspaceRef& ws) {
  if (ws.id.empty()) return {agent.fleetHome(), ""};
  std::string dir = fleetstate::clientRepoDestination(agent.fleetHome(), ws.parent_id, ws.slug, ws.id);
  std::string state_path = fleetstate::managedStatePath(agent.fleetProfile().device_id, ws.parent_id, ws.id);
  return {dir, state_path};
}

namespace {

// Says what a recovery did; returns its first failure, if any.
std::exception_ptr logRecovery(const Logger& logger, const snapshot::Recovery& r) {
  for (const auto& b : r.rolled_back) logger.warn("interrupted sync rolled back", {{"backup", b}});
  for (const auto& b : r.completed) logger.info("backup of a finished sync removed", {{"backup", b}});
  for (const auto& b : r.discarded) logger.debug("empty sync backup removed", {{"backup", b}});
  for (const auto& b : r.unknown) {
    logger.warn("sync backup without a journal left alone; it may hold files of an interrupted sync",
                {{"backup", b}});
  }
  for (const auto& err : r.failures) logger.error("interrupted sync could not be rolled back", {{"error", err}});
  return r.failures.empty() ? nullptr : r.failures.front();
}

// What the refusal of a command says when the tree stays in use beyond the wait.
Error treeBusy(const std::string& dir, std::chrono::nanoseconds waited) {
  const std::optional<snapshot::LockHolder> holder =
      snapshot::WorkspaceLock::holder(dirName(dir), snapshot::workspaceTag(dir));
  std::string what = "a sync or the rollback of an interrupted sync";
  if (holder == snapshot::LockHolder::kSync) what = "a sync";
  if (holder == snapshot::LockHolder::kRecovery) what = "the rollback of an interrupted sync";
  return Error("workspace " + quote(dir) + " is being changed by " + what + ", which has not ended after " +
               formatDuration(waited) + "; nothing was started in it; run the command again once it has ended");
}

}  // namespace

snapshot::WorkspaceLock lockForSync(const Agent& agent, const std::string& dir) {
  std::optional<snapshot::WorkspaceLock> lock;
  try {
    snapshot::makeDirectories(dirName(dir), 0755);
    lock = snapshot::tryLockWorkspace(dir, snapshot::LockHolder::kSync);
  } catch (...) {
    throw wrap("lock workspace", std::current_exception());
  }
  if (!lock) throw snapshot::WorkspaceBusy(dir);
  snapshot::LocalFileOps ops;
  auto r = snapshot::recoverWorkspace(dir, *lock, ops);
  if (auto failure = logRecovery(agent.logger(), r)) std::rethrow_exception(failure);
  return std::move(*lock);
}

EnteredWorkspace enterWorkspace(const Agent& agent, const protocol::WorkspaceRef& ws, const Context& ctx) {
  auto [dir, state_path] = workspacePaths(agent, ws);
  if (state_path.empty()) return {dir, {}};
  struct stat st;
  if (::lstat(state_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw errorf("workspace {} has not been synced on this child; run `zorv sync` first", quote(ws.name));
    }
    throw wrap("inspect workspace sync state", std::make_exception_ptr(errnoError("lstat", state_path)));
  }
  const std::chrono::nanoseconds wait = agent.timing.tree_wait;
  const auto deadline = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(wait);
  std::optional<snapshot::TreeHold> hold = snapshot::TreeHold::enter(dir, Context::Clock::now(), ctx);
  if (!hold) {
    agent.logger().info("waiting for the workspace's install or rollback to end", {{"workspace", dir}});
    hold = snapshot::TreeHold::enter(dir, deadline, ctx);
    if (!hold) throw treeBusy(dir, wait);
  }
  // Under the gate no install or rollback is under way: a backup folder is
  // what one left behind, or one that its process is about to take up.
  if (!snapshot::hasBackupFolder(dir)) return {dir, std::move(*hold)};
  hold.reset();
  // Its holders keep the lock only briefly while such a folder stands: a
  // sync recovers before it downloads anything.
  std::optional<snapshot::WorkspaceLock> lock = snapshot::WorkspaceLock::take(
      dirName(dir), snapshot::workspaceTag(dir), snapshot::LockHolder::kRecovery, deadline, ctx);
  if (!lock) throw treeBusy(dir, wait);
  snapshot::LocalFileOps ops;
  if (auto failure = logRecovery(agent.logger(), snapshot::recoverWorkspace(dir, *lock, ops))) {
    std::rethrow_exception(failure);
  }
  // No install or rollback begins while the lock is held.
  hold = snapshot::TreeHold::enter(dir, deadline, ctx);
  if (!hold) throw treeBusy(dir, wait);
  return {dir, std::move(*hold)};
}

void recoverLeftoverSyncs(const std::string& home, const Logger& logger) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fleetstate::clientCheckoutBase(home), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::directory) continue;
    // Rolled back first: the staging folders hold nothing a rollback needs.
    // The workspaces another agent is using are left to it.
    logRecovery(logger, snapshot::recoverTransactions(it->path().string()));
    snapshot::removeLeftoverStaging(it->path().string());
  }
}

}  // namespace zorv::agent
