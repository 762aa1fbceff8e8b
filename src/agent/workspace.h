// Where a workspace of a claim lives on this machine.
#pragma once

#include <string>
#include <utility>

#include "protocol/exec.h"

namespace zorv::agent {

class Agent;

// The workspace directory and its managed state file ("" for the home
// directory). Throws the destination and state path errors unchanged.
std::pair<std::string, std::string> workspacePaths(const Agent& agent, const protocol::WorkspaceRef& ws);

// The directory of a workspace that was synced here (the home directory
// needs no sync). Throws workspacePaths' errors, "workspace <quoted name> has not been
// synced on this child; run `zorv sync` first" or "inspect workspace sync
// state: <cause>".
std::string syncedWorkspace(const Agent& agent, const protocol::WorkspaceRef& ws);

// Removes the staging folders that syncs of an earlier run (a killed agent)
// left beside the workspaces of every parent under home. Best effort.
void removeLeftoverStaging(const std::string& home);

}  // namespace zorv::agent
