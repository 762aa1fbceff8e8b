// Applying a snapshot archive to a client workspace: the archive is staged
// beside the workspace and checked against its manifest, the managed base and
// the disk, and only then installed, so that the workspace and its managed
// state end either fully old or fully new.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "snapshot/extract.h"
#include "snapshot/fileops.h"
#include "snapshot/workdirs.h"

namespace zorv::snapshot {

// Says that a delta cannot be applied here and the parent should send a full
// snapshot; found through wrapped causes with zorv::is<ErrFullSnapshotRequired>.
class ErrFullSnapshotRequired : public Error {
 public:
  ErrFullSnapshotRequired() : Error("delta cannot be applied safely; full snapshot required") {}
};

struct ApplyOptions {
  std::string destination;  // workspace directory; made absolute before use
  std::string state_path;    // managed workspace state file
  std::string target_os;     // "windows" selects the Windows rules; empty: this host
  // Content bytes the snapshot may expand to; `zorv client run
  // --max-snapshot-bytes` sets it for a client.
  int64_t max_bytes = kDefaultMaxSnapshotBytes;
  // Called as the changed paths are staged (see extract); may be empty.
  ExtractProgress progress = nullptr;
  // Called once the whole archive is staged, before anything is compared
  // with the workspace or installed; what it throws ends the apply with the
  // workspace as it was. May be empty.
  std::function<void()> staged = nullptr;
  // The workspace's lock (workdirs.h) when the caller holds it; else the
  // apply takes it.
  const WorkspaceLock* lock = nullptr;
  // What the caller says the workspace is, kept in the transaction's journal
  // so that a later process can tell its state file (journal.h); may be
  // empty.
  std::map<std::string, std::string> owner = {};
};

struct ApplyResult {
  std::string snapshot_id;
  bool full = false;
  int files = 0;       // changed paths written
  int removed = 0;     // previously managed paths the snapshot no longer lists
  int total_files = 0;  // paths of the target tree
  int64_t bytes = 0;   // sizes of the changed paths added up
  // Where the apply spent its time: reading the archive into the staging
  // folder, then (after the staged call) checking and installing it.
  std::chrono::nanoseconds extracting{0};
  std::chrono::nanoseconds installing{0};
  // Why the transaction's own backup folder stays beside the workspace
  // (later recoveries remove it), or null.
  std::exception_ptr backup_left;
};

// An apply stages the archive in a folder beside the workspace named with
// this prefix, the workspace's tag, "-" and six random letters or digits.
inline constexpr std::string_view kStagingPrefix = ".zorv-stage-";

// Says that another apply, or a recovery, holds the workspace: two never
// run at once. Names what holds it, as the lock file's note says.
class WorkspaceBusy : public Error {
 public:
  explicit WorkspaceBusy(const std::string& dest);
};

// Removes the staging folders that applies which never ended (their process
// was killed) left in dir, the folder that holds workspaces: directories
// named as above (or without a tag, as an earlier version named them) and
// nothing else, and none of a workspace whose lock is held. Best effort:
// what cannot be listed or removed stays. Returns the paths removed.
std::vector<std::string> removeLeftoverStaging(const std::string& dir);

// Reads the archive once from front to back (never closing it) and applies
// it, holding the workspace's lock throughout; a transaction that died in
// the workspace is rolled back first. Throws Error: WorkspaceBusy while
// another apply holds the lock, the recovery's UnfinishedTransaction
// (journal.h), and a failure wrapping ErrFullSnapshotRequired asks for a
// full snapshot. A snapshot whose manifest or members add up to more than
// MaxBytes, or that does not fit in the free space beside the workspace, is
// refused before it fills the disk. On failure the workspace and the state
// file are as before.
ApplyResult apply(std::istream& archive, ApplyOptions options);
// The same with the given file operations (one LocalFileOps or wrapper per
// call: it caches directory descriptors).
ApplyResult apply(std::istream& archive, ApplyOptions options, FileOps& ops);
// The same reading the archive from a source as it arrives.
ApplyResult apply(const ArchiveSource& archive, ApplyOptions options);
ApplyResult apply(const ArchiveSource& archive, ApplyOptions options, FileOps& ops);

}  // namespace zorv::snapshot
