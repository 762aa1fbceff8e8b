// Which registered repository a command runs in: remote commands started in
// a registered Git worktree run at the same place in the client's copy.
#pragma once

#include <string>
#include <string_view>

#include "protocol/inventory.h"

namespace zorv::cli {

// Whether a path is absolute on a POSIX or a Windows client: "/x",
// "\\server\share", or a drive letter followed by ":" and a separator. A bare
// "C:" or "C:work" is relative.
bool isRemoteAbsolutePath(std::string_view path);

// The canonical top level of the Git worktree that holds path. Throws
// "<quoted name> is not a Git worktree" (Git's own message is not shown) or the
// canonicalisation's failure.
std::string resolveRepo(const std::string& path);

struct RepoContext {
  // Empty when the command runs outside a registered repository.
  protocol::WorkspaceRef workspace;
  // The working directory to send.
  std::string cwd;
};

// The workspace and working directory for a command given the user's
// working directory text (possibly empty). Never fails: outside a worktree,
// outside a registered repository, with an unreadable registry or without a
// parent identity it returns an empty workspace and cwd (or ".").
RepoContext inferV12RepoContext(const std::string& cwd);

}  // namespace zorv::cli
