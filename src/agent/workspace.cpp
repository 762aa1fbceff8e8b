#include "agent/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/agent.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "snapshot/apply.h"

namespace zorv::agent {

std::pair<std::string, std::string> workspacePaths(const Agent& agent, const protocol::WorkspaceRef& ws) {
  if (ws.id.empty()) return {agent.fleetHome(), ""};
  std::string dir = fleetstate::clientRepoDestination(agent.fleetHome(), ws.parent_id, ws.slug, ws.id);
  std::string state_path = fleetstate::managedStatePath(agent.fleetProfile().device_id, ws.parent_id, ws.id);
  return {dir, state_path};
}

std::string syncedWorkspace(const Agent& agent, const protocol::WorkspaceRef& ws) {
  auto [dir, state_path] = workspacePaths(agent, ws);
  if (state_path.empty()) return dir;
  struct stat st;
  if (::lstat(state_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw errorf("workspace {} has not been synced on this child; run `zorv sync` first", quote(ws.name));
    }
    throw wrap("inspect workspace sync state", std::make_exception_ptr(errnoError("lstat", state_path)));
  }
  return dir;
}

void removeLeftoverStaging(const std::string& home) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fleetstate::clientCheckoutBase(home), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      snapshot::removeLeftoverStaging(it->path().string());
    }
  }
}

}  // namespace zorv::agent
