// Where a workspace of a claim lives on this machine.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/log.h"
#include "protocol/exec.h"
#include "snapshot/journal.h"
#include "snapshot/workdirs.h"

namespace zorv::agent {

class Agent;

// The workspace directory and its managed state file ("" for the home
// directory). Throws the destination and state path errors unchanged.
std::pair<std::string, std::string> workspacePaths(const Agent& agent, const protocol::WorkspaceRef& ws);

// What a sync's journal keeps of the workspace ws, so that the agent's
// start can tell the workspace's directory and state file again.
std::map<std::string, std::string> workspaceOwner(const protocol::WorkspaceRef& ws);

// A workspace directory that a command may start in, and its hold on the
// tree gate: until the hold goes, no install or rollback changes the tree.
struct EnteredWorkspace {
  std::string dir;
  snapshot::TreeHold hold;  // empty for the home directory
  // Nothing starts in it after this: its caller no longer waits for the answer.
  Context::Clock::time_point start_by = Context::Clock::time_point::max();
  // How long the caller waits, from its request's arrival.
  std::chrono::nanoseconds bound{0};
  // Whether entering it rolled back an interrupted sync.
  bool rolled_back = false;

  // Called just before what was entered for starts. Throws "workspace <dir>
  // was not ready within <bound>; nothing was started in it; run the command
  // again" (naming the rollback when there was one) once start_by has passed.
  void checkInTime() const;
};

// The directory of a workspace that was synced here (the home directory
// needs no sync), entered. Waits while an install or a rollback changes the
// tree, never for a sync's download, at most the agent's timing.tree_wait
// or caller_wait (how long the caller waits for an answer, from arrived),
// whichever is shorter. First rolls back what a sync that died in it left,
// judging its journal as the agent's start does; that rollback runs in a
// task of the agent's own and goes on to its end when the wait ends before
// it. Throws workspacePaths' errors, "workspace <quoted name> has not been
// synced on this child; run `zorv sync` first", "inspect workspace sync
// state: <cause>", the rollback's snapshot::UnfinishedTransaction (nothing
// may run in a workspace that holds parts of two versions), "workspace <dir>
// is being changed by ..." when the wait outlasts its bound, and Canceled
// when ctx ends first.
EnteredWorkspace enterWorkspace(Agent& agent, const protocol::WorkspaceRef& ws, const Context& ctx,
                                std::chrono::nanoseconds caller_wait = std::chrono::nanoseconds::max(),
                                Context::Clock::time_point arrived = Context::Clock::now());

// The synced workspace under the agent's home that holds path (absolute),
// entered as a command enters it; an empty EnteredWorkspace when path lies
// in none (a folder there that no sync ever locked is none: nothing is made
// beside it). A journal that does not say which workspace it is cannot be
// judged here: "workspace <dir> holds what an interrupted sync left ...".
// Otherwise throws as enterWorkspace.
EnteredWorkspace enterWorkspaceHolding(Agent& agent, const std::string& path, const Context& ctx);

// Takes the lock of the workspace directory dir, whose managed state file is
// state_path, for a sync and, under it, rolls back what a sync that died
// there left. Throws snapshot::WorkspaceBusy while another sync or a
// recovery (of any agent) holds it, and the rollback's
// snapshot::UnfinishedTransaction.
snapshot::WorkspaceLock lockForSync(const Agent& agent, const std::string& dir, const std::string& state_path);

// Says in the log what a recovery did; returns its first failure, if any.
std::exception_ptr logRecovery(const Logger& logger, const snapshot::Recovery& r);

// A temporary file of a managed state save untouched this long belongs to
// no live save: a save writes, syncs and renames it within seconds.
inline constexpr std::chrono::minutes kStaleStateTempAge{15};

// What syncs of an earlier run (a killed agent) left beside the workspaces
// of every parent under home: those that died inside their install are
// rolled back (a journal tells its state file by the workspace it names,
// under the device device_id; one that does not say is left to the
// workspace's next use), the backup folders it leaves alone are named in
// the log, and their staging folders go. The temporary files of state
// saves that a kill cut off, older than kStaleStateTempAge, go too. Never
// throws: a workspace that stays mixed is refused when it is used.
void recoverLeftoverSyncs(const std::string& home, const std::string& device_id, const Logger& logger);

}  // namespace zorv::agent
