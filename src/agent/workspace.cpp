#include "agent/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/agent.h"
#include "core/duration.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "core/path.h"
#include "snapshot/apply.h"
#include "snapshot/journal.h"
#include "snapshot/managed_state.h"

namespace zorv::agent {

std::pair<std::string, std::string> workspacePaths(const Agent& agent, const protocol::WorkspaceRef& ws) {
  if (ws.id.empty()) return {agent.fleetHome(), ""};
  std::string dir = fleetstate::clientRepoDestination(agent.fleetHome(), ws.parent_id, ws.slug, ws.id);
  std::string state_path = fleetstate::managedStatePath(agent.fleetProfile().device_id, ws.parent_id, ws.id);
  return {dir, state_path};
}

std::map<std::string, std::string> workspaceOwner(const protocol::WorkspaceRef& ws) {
  return {{"parent_id", ws.parent_id}, {"slug", ws.slug}, {"repo_id", ws.id}};
}

std::exception_ptr logRecovery(const Logger& logger, const snapshot::Recovery& r) {
  for (const auto& b : r.rolled_back) logger.warn("interrupted sync rolled back", {{"backup", b}});
  for (const auto& b : r.completed) logger.info("backup of a finished sync removed", {{"backup", b}});
  for (const auto& b : r.discarded) logger.debug("empty sync backup removed", {{"backup", b}});
  for (const auto& b : r.unknown) {
    logger.warn("sync backup without a journal left alone; it may hold files of an interrupted sync",
                {{"backup", b}});
  }
  for (const auto& b : r.unverified) {
    logger.info("interrupted sync left to the workspace's next use; its journal does not name the workspace's state",
                {{"backup", b}});
  }
  for (const auto& k : r.kept_aside) {
    logger.warn("interrupted sync rolled back; what stood where it had written files was moved out of the workspace "
                "and kept, since its journal cannot tell its files from others",
                {{"kept", k}});
  }
  for (const auto& err : r.leftovers) {
    logger.warn("backup folder of an ended sync could not be removed; the workspace's next sync, or the agent's "
                "next start, tries again",
                {{"error", err}});
  }
  for (const auto& err : r.failures) logger.error("interrupted sync could not be rolled back", {{"error", err}});
  return r.failures.empty() ? nullptr : r.failures.front();
}

namespace {

// The state file of the workspace a journal names, when the journal says
// which workspace of which repository it is and that is the directory it
// names; nullopt for a journal that does not say.
snapshot::StatePathOf stateNamedBy(const std::string& home, const std::string& device_id) {
  return [home, device_id](const snapshot::TransactionJournal& j) -> std::optional<std::string> {
    auto field = [&](const char* key) {
      auto it = j.owner.find(key);
      return it == j.owner.end() ? std::string() : it->second;
    };
    const std::string parent_id = field("parent_id"), slug = field("slug"), repo_id = field("repo_id");
    if (parent_id.empty() || repo_id.empty()) return std::nullopt;
    std::string dest;
    try {
      dest = fleetstate::clientRepoDestination(home, parent_id, slug, repo_id);
    } catch (...) {
      throw wrap("its journal names no workspace of this agent", std::current_exception());
    }
    if (dest != j.destination) {
      throw Error("its journal names the workspace " + quote(j.destination) + " for a repository whose workspace is " +
                  quote(dest));
    }
    return fleetstate::managedStatePath(device_id, parent_id, repo_id);
  };
}

// The state file a journal of the workspace with this state may name. A
// journal that says which workspace it is gets the same judgement as at
// the agent's start; an earlier build's, which does not, is believed when
// it names this state.
snapshot::StatePathOf ownState(const Agent& agent, const std::string& state_path) {
  return [named_by = stateNamedBy(agent.fleetHome(), agent.fleetProfile().device_id),
          state_path](const snapshot::TransactionJournal& j) {
    return std::optional<std::string>(named_by(j).value_or(state_path));
  };
}

// What the refusal of a command says when the tree stays in use beyond the
// wait; holder says what changes it where the lock's note cannot.
Error treeBusy(const std::string& dir, std::chrono::nanoseconds waited,
               std::optional<snapshot::LockHolder> holder = std::nullopt) {
  if (!holder) holder = snapshot::WorkspaceLock::holder(dirName(dir), snapshot::workspaceTag(dir));
  std::string what = "a sync or the rollback of an interrupted sync";
  if (holder == snapshot::LockHolder::kSync) what = "a sync";
  if (holder == snapshot::LockHolder::kRecovery) what = "the rollback of an interrupted sync";
  return Error("workspace " + quote(dir) + " is being changed by " + what + ", which has not ended after " +
               formatWholeDuration(waited) + "; nothing was started in it; run the command again once it has ended");
}

}  // namespace

snapshot::WorkspaceLock lockForSync(const Agent& agent, const std::string& dir, const std::string& state_path) {
  std::optional<snapshot::WorkspaceLock> lock;
  try {
    snapshot::makeDirectories(dirName(dir), 0755);
    lock = snapshot::tryLockWorkspace(dir, snapshot::LockHolder::kSync);
  } catch (...) {
    throw wrap("lock workspace", std::current_exception());
  }
  if (!lock) throw snapshot::WorkspaceBusy(dir);
  snapshot::LocalFileOps ops;
  auto r = snapshot::recoverWorkspace(dir, *lock, ops, ownState(agent, state_path));
  if (auto failure = logRecovery(agent.logger(), r)) std::rethrow_exception(failure);
  return std::move(*lock);
}

namespace {

// Rolls back what a sync that died in dir left, under lock, in a task of the
// agent's own that goes on to its end. Returns the recovery (logged) once it
// has ended; nullopt when deadline comes first. Throws Canceled when ctx
// ends first.
std::optional<snapshot::Recovery> recoverBy(Agent& agent, const std::string& dir, snapshot::WorkspaceLock lock,
                                            const snapshot::StatePathOf& state_of,
                                            Context::Clock::time_point deadline, const Context& ctx) {
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<snapshot::WorkspaceLock> lock;
    std::optional<snapshot::Recovery> done;
  };
  auto run = std::make_shared<Run>();
  run->lock = std::move(lock);
  agent.runOwnTask([run, dir, state_of, logger = agent.logger()] {
    snapshot::Recovery r;
    try {
      snapshot::LocalFileOps ops;
      r = snapshot::recoverWorkspace(dir, *run->lock, ops, state_of);
    } catch (...) {
      r.failures.push_back(std::current_exception());
    }
    logRecovery(logger, r);
    run->lock.reset();
    {
      std::lock_guard g(run->mu);
      run->done = std::move(r);
    }
    run->cv.notify_all();
  });
  // Registered before the lock is taken: it runs at once when ctx has ended.
  const CancelRegistration on_cancel = ctx.onCancel([run] {
    std::lock_guard g(run->mu);
    run->cv.notify_all();
  });
  std::optional<snapshot::Recovery> out;
  {
    std::unique_lock lk(run->mu);
    run->cv.wait_until(lk, deadline, [&] { return run->done.has_value() || ctx.done(); });
    out = run->done;
  }
  if (!out) ctx.throwIfDone();
  return out;
}

// Enters the workspace dir at its gate, waiting at most wait from arrived; a
// transaction that died in it is first recovered under its lock, its journal
// judged by state_of.
EnteredWorkspace enterTree(Agent& agent, const std::string& dir, const snapshot::StatePathOf& state_of,
                           std::chrono::nanoseconds wait, Context::Clock::time_point arrived, const Context& ctx) {
  EnteredWorkspace entered;
  entered.dir = dir;
  entered.bound = wait;
  entered.start_by = deadlineAfter<Context::Clock>(arrived, std::chrono::duration_cast<Context::Clock::duration>(wait))
                         .value_or(Context::Clock::time_point::max());
  const auto deadline = entered.start_by;
  std::optional<snapshot::TreeHold> hold = snapshot::TreeHold::enter(dir, Context::Clock::now(), ctx);
  if (!hold) {
    agent.logger().info("waiting for the workspace's install or rollback to end", {{"workspace", dir}});
    hold = snapshot::TreeHold::enter(dir, deadline, ctx);
    if (!hold) throw treeBusy(dir, wait);
  }
  // Under the gate no install or rollback is under way: a backup folder is
  // what one left behind, or one that its process is about to take up.
  if (!snapshot::hasBackupFolder(dir)) {
    entered.hold = std::move(*hold);
    return entered;
  }
  hold.reset();
  // Its holders keep the lock only briefly while such a folder stands: a
  // sync recovers before it downloads anything.
  std::optional<snapshot::WorkspaceLock> lock = snapshot::WorkspaceLock::take(
      dirName(dir), snapshot::workspaceTag(dir), snapshot::LockHolder::kRecovery, deadline, ctx);
  if (!lock) throw treeBusy(dir, wait);
  // A rollback takes as long as the sync it undoes: the caller learns in
  // time that it goes on.
  const std::optional<snapshot::Recovery> r = recoverBy(agent, dir, std::move(*lock), state_of, deadline, ctx);
  if (!r) throw treeBusy(dir, wait, snapshot::LockHolder::kRecovery);
  if (!r->failures.empty()) std::rethrow_exception(r->failures.front());
  if (!r->unverified.empty()) {
    throw Error("workspace " + quote(dir) +
                " holds what an interrupted sync left, and its journal does not say which workspace it is; "
                "nothing was read; run a command in that workspace (`zorv exec` from its repository), "
                "which rolls it back, then try again");
  }
  entered.rolled_back = !r->rolled_back.empty();
  // No install or rollback begins while the lock is held.
  hold = snapshot::TreeHold::enter(dir, deadline, ctx);
  if (!hold) throw treeBusy(dir, wait);
  entered.hold = std::move(*hold);
  return entered;
}

}  // namespace

void EnteredWorkspace::checkInTime() const {
  if (Context::Clock::now() < start_by) return;
  if (rolled_back) {
    throw Error("workspace " + quote(dir) + " was rolled back after an interrupted sync, which took longer than " +
                formatWholeDuration(bound) + "; nothing was started in it; run the command again");
  }
  throw Error("workspace " + quote(dir) + " was not ready within " + formatWholeDuration(bound) +
              "; nothing was started in it; run the command again");
}

EnteredWorkspace enterWorkspace(Agent& agent, const protocol::WorkspaceRef& ws, const Context& ctx,
                                std::chrono::nanoseconds caller_wait, Context::Clock::time_point arrived) {
  auto [dir, state_path] = workspacePaths(agent, ws);
  if (state_path.empty()) return {dir, {}};
  struct stat st;
  if (::lstat(state_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw errorf("workspace {} has not been synced on this child; run `zorv sync` first", quote(ws.name));
    }
    throw wrap("inspect workspace sync state", std::make_exception_ptr(errnoError("lstat", state_path)));
  }
  return enterTree(agent, dir, ownState(agent, state_path), std::min(agent.timing.tree_wait, caller_wait), arrived,
                   ctx);
}

EnteredWorkspace enterWorkspaceHolding(Agent& agent, const std::string& path, const Context& ctx) {
  const auto arrived = Context::Clock::now();
  // Found by their real paths, named as the syncs name them.
  const std::string plain_base = fleetstate::clientCheckoutBase(agent.fleetHome());
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(plain_base, ec);
  if (ec) return {};
  // Resolved as far as it exists: a file that an install has moved out for
  // a moment still names its workspace.
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return {};
  // <base>/<parent>/<workspace>/<file>; the work folders and locks beside
  // the workspaces start with a dot.
  const std::filesystem::path rel = target.lexically_relative(base);
  const std::vector<std::string> parts(rel.begin(), rel.end());
  if (parts.size() < 3 || startsWith(parts[0], ".") || startsWith(parts[1], ".")) return {};
  const std::string dir = joinPath(joinPath(plain_base, parts[0]), parts[1]);
  if (!std::filesystem::is_directory(dir, ec)) return {};
  // A folder that no sync has locked is no workspace: nothing is made beside it.
  if (!snapshot::WorkspaceLock::everTaken(dirName(dir), snapshot::workspaceTag(dir))) return {};
  return enterTree(agent, dir, stateNamedBy(agent.fleetHome(), agent.fleetProfile().device_id),
                   agent.timing.tree_wait, arrived, ctx);
}

namespace {

// Whether name is the atomic writer's temporary name of a managed state:
// the prefix and twelve lower-case hexadecimal digits.
bool isStateTempName(std::string_view name) {
  constexpr size_t kRandomHex = 12;
  if (!startsWith(name, snapshot::kManagedTempPrefix) ||
      name.size() != snapshot::kManagedTempPrefix.size() + kRandomHex) {
    return false;
  }
  return std::all_of(name.begin() + snapshot::kManagedTempPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files that state saves cut off by a kill left in
// the device's state folders. A save in progress (another agent of the
// same user shares these folders) is never older than the bound.
void removeStaleStateTemps(const std::string& device_id, const Logger& logger) {
  const std::string repos = joinPath(fleetstate::clientDataDir(device_id), "repos");
  const auto stale_before = std::filesystem::file_time_type::clock::now() - kStaleStateTempAge;
  std::error_code ec;
  std::filesystem::directory_iterator it(repos, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::directory) continue;
    std::error_code inner_ec;
    std::filesystem::directory_iterator files(it->path(), inner_ec);
    for (; !inner_ec && files != std::filesystem::directory_iterator(); files.increment(inner_ec)) {
      std::error_code file_ec;
      if (!isStateTempName(files->path().filename().string()) ||
          files->symlink_status(file_ec).type() != std::filesystem::file_type::regular ||
          std::filesystem::last_write_time(files->path(), file_ec) > stale_before || file_ec) {
        continue;
      }
      if (std::filesystem::remove(files->path(), file_ec)) {
        logger.info("temporary file of a cut-off state save removed", {{"path", files->path().string()}});
      }
    }
  }
}

}  // namespace

void recoverLeftoverSyncs(const std::string& home, const std::string& device_id, const Logger& logger) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fleetstate::clientCheckoutBase(home), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::directory) continue;
    // Rolled back first: the staging folders hold nothing a rollback needs.
    // The workspaces another agent is using are left to it.
    logRecovery(logger, snapshot::recoverTransactions(it->path().string(), stateNamedBy(home, device_id)));
    snapshot::removeLeftoverStaging(it->path().string());
  }
  removeStaleStateTemps(device_id, logger);
}

}  // namespace zorv::agent
