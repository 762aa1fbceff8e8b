// The transactional install of a staged snapshot and the managed workspace
// state file that records which snapshot a workspace holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "snapshot/extract.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest.h"

namespace zorv::snapshot {

inline constexpr int64_t kManagedStateVersion = 2;

// "backup:N" or "install:N" in this variable ends a test binary with SIGKILL
// right after the N-th move of that kind of an install transaction
// ("backup:0" once its journal is written), "save" just before it saves the
// state and "saved" just after, so that tests can cut a transaction where
// they choose. Only test binaries read it: they define installKillPoint.
inline constexpr const char* kTestInstallKillEnv = "ZORV_TEST_INSTALL_KILL";

// Called at each of those points with the phase and the moves of that kind
// so far. What ships defines it to do nothing; a test binary links its own.
void installKillPoint(std::string_view phase, size_t moves);

struct ManagedState {
  int64_t version = 0;
  std::string snapshot_id;
  std::vector<Entry> entries;
  // Facts of the files as they were installed or last verified, by path; a
  // file whose facts still hold is not hashed again. Stored as an optional
  // "stat" member of each entry, so older states without it load.
  StatIndex stats;
};

void to_json(Json& j, const StatFacts& f);
void from_json(const Json& j, StatFacts& f);
void to_json(Json& j, const ManagedState& s);
void from_json(const Json& j, ManagedState& s);

// Reads the state file; null when it does not exist. The state is shared
// with the memory of the last one saved or read at path, when the file still
// holds the same bytes. Throws "read managed workspace state: ...", "decode
// managed workspace state: ..." or "managed workspace state version %d is
// unsupported".
std::shared_ptr<const ManagedState> loadManagedState(const std::string& path);

// Writes the state atomically (temporary ".managed-*" beside it, fsync,
// rename through ops), mode 0600 in a 0700 directory. Throws Error; no
// temporary file is left behind. The state is kept for the next load.
void saveManagedState(const std::string& path, ManagedState state, FileOps& ops);

using EntryIndex = std::unordered_map<std::string_view, const Entry*>;

// Checks before anything moves that the changed paths can be installed
// without touching child-only paths. Throws Error. Returns the folders the
// install makes: the parent folders of changed paths that are not folders
// in dest now, sorted.
std::vector<std::string> preflight(FileOps& ops, const std::string& dest, const EntryIndex& previous,
                                   const EntryIndex& target, const ArchivedEntries& archived);

// Moves displaced paths into a backup directory, moves the staged paths into
// dest and saves the new managed state; on any failure rolls back with the
// transaction's journal (journal.h) and throws. dest is absolute, and the
// caller holds its lock (workdirs.h); staging and the backup live in its
// parent. Before the first move the backup directory gets its journal, with
// what each staged path is (staged: the facts of the staged files), so that
// a process that dies inside can be undone by a recovery.
// The state records the facts of each installed file, taken right after its
// move, and unchanged_stats for the paths left in place; facts stamped as
// late as the save itself are left out, since a write in the same tick
// would not show in them.
// The manifest's entries become the state's, so it is taken by value.
void applyTransaction(FileOps& ops, const std::string& dest, const std::string& staging,
                      const std::string& state_path, const ManagedState& previous, Manifest manifest,
                      const ArchivedEntries& archived, const StatIndex& staged, StatIndex unchanged_stats = {});

// Removes root/dir and then its ancestors while they are empty directories;
// never root itself or anything outside it, never through a link. Reports
// nothing.
void cleanupEmptyParents(FileOps& ops, const std::string& root, const std::string& dir);

// 0 for "", else the number of segments of the lexically cleaned path.
int depth(const std::string& path);

}  // namespace zorv::snapshot
