// The transactional install of a staged snapshot.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "snapshot/extract.h"
#include "snapshot/fileops.h"
#include "snapshot/managed_state.h"
#include "snapshot/manifest.h"

namespace zorv::snapshot {

// "backup:N" or "install:N" in this variable ends a test binary with SIGKILL
// right after the N-th move of that kind of an install transaction
// ("backup:0" once its journal is written), "save" just before it saves the
// state and "saved" just after, so that tests can cut a transaction where
// they choose. Only test binaries read it: they define installKillPoint.
inline constexpr const char* kTestInstallKillEnv = "ZORV_TEST_INSTALL_KILL";

// Called at each of those points with the phase and the moves of that kind
// so far. What ships defines it to do nothing; a test binary links its own.
void installKillPoint(std::string_view phase, size_t moves);

using EntryIndex = std::unordered_map<std::string_view, const Entry*>;

// Checks before anything moves that the changed paths can be installed
// without touching child-only paths. Throws Error. Returns the folders the
// install makes: the parent folders of changed paths that are not folders
// in dest now, sorted.
std::vector<std::string> preflight(FileOps& ops, const std::string& dest, const EntryIndex& previous,
                                   const EntryIndex& target, const ArchivedEntries& archived);

// Moves displaced paths into a backup directory, moves the staged paths into
// dest and saves the new managed state; on any failure rolls back with the
// transaction's journal (journal.h) and throws the failure, or, when the
// rollback does not finish, an UnfinishedTransaction that says the failure
// first and then why. dest is absolute, and the
// caller holds its lock (workdirs.h); staging and the backup live in its
// parent. Before the first move the backup directory gets its journal, with
// what each staged path is (staged: the facts of the staged files) and
// owner (what the caller says the workspace is), so that a process that
// dies inside can be undone by a recovery. Once the state is saved the
// journal is retired and the folder removed; returns why the folder stays
// (a later recovery removes it), or null.
// The state records the facts of each installed file, taken right after its
// move, and unchanged_stats for the paths left in place; facts stamped as
// late as the save itself are left out, since a write in the same tick
// would not show in them.
// The manifest's entries become the state's, so it is taken by value.
std::exception_ptr applyTransaction(FileOps& ops, const std::string& dest, const std::string& staging,
                                    const std::string& state_path, const std::map<std::string, std::string>& owner,
                                    const ManagedState& previous, Manifest manifest, const ArchivedEntries& archived,
                                    const StatIndex& staged, StatIndex unchanged_stats = {});


}  // namespace zorv::snapshot
