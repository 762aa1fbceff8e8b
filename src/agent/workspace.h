// Where a workspace of a claim lives on this machine.
#pragma once

#include <string>
#include <utility>

#include "core/log.h"
#include "protocol/exec.h"
#include "snapshot/workdirs.h"

namespace zorv::agent {

class Agent;

// The workspace directory and its managed state file ("" for the home
// directory). Throws the destination and state path errors unchanged.
std::pair<std::string, std::string> workspacePaths(const Agent& agent, const protocol::WorkspaceRef& ws);

// The directory of a workspace that was synced here (the home directory
// needs no sync), once a sync that died in it is rolled back. Throws
// workspacePaths' errors, recoverWorkspace's, "workspace <quoted name> has
// not been synced on this child; run `zorv sync` first" or "inspect
// workspace sync state: <cause>".
std::string syncedWorkspace(const Agent& agent, const protocol::WorkspaceRef& ws);

// Rolls back the syncs that died inside their install in the workspace
// directory dir, before anything else uses it; a workspace that another
// sync or recovery holds is left to it. Throws
// snapshot::UnfinishedTransaction when one cannot be rolled back: nothing
// may run in a workspace that holds parts of two versions.
void recoverWorkspace(const Agent& agent, const std::string& dir);

// Takes the lock of the workspace directory dir for a sync and, under it,
// rolls back what a sync that died there left. Throws
// snapshot::WorkspaceBusy while another sync (of any agent) holds it, and
// recoverWorkspace's failures.
snapshot::WorkspaceLock lockForSync(const Agent& agent, const std::string& dir);

// What syncs of an earlier run (a killed agent) left beside the workspaces
// of every parent under home: those that died inside their install are
// rolled back, the backup folders it leaves alone are named in the log, and
// their staging folders go. Never throws: a workspace that stays mixed is
// refused when it is used.
void recoverLeftoverSyncs(const std::string& home, const Logger& logger);

}  // namespace zorv::agent
