// The client side of a repository sync: download the snapshot artifact the
// parent uploaded, check its size and digest, apply it to the workspace
// transactionally, acknowledge it at the relay and report the result.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "core/context.h"
#include "protocol/sync.h"
#include "snapshot/apply.h"

namespace zorv::agent {

class Session;

// The downloaded archive's temporary file, in the agent's artifact folder,
// where the next start of the agent removes what a killed run left behind.
inline constexpr std::string_view kSnapshotDownloadPrefix = "zorv-download-";
inline constexpr std::string_view kSnapshotDownloadSuffix = ".tar.gz";
// The answer to a sync while one runs, with what to do about it.
inline constexpr std::string_view kAnotherSyncRunning =
    "another sync is already running; wait for it to finish, then run `zorv sync` again";
// Bytes moved per read while the archive is saved.
inline constexpr std::size_t kSnapshotCopyBuffer = 1 << 16;
// How often an apply reports how many of its files are staged, so a long
// apply is not silent.
inline constexpr std::chrono::milliseconds kApplyProgressInterval{500};

// Handler of "sync.start", on the read loop; returns at once. A second sync
// while one runs is answered with a "sync.result" error, a request id that is
// already running with an "error"; otherwise a task of the session downloads,
// applies and acknowledges the snapshot and writes exactly one "sync.result".
void startSync(Session& s, const std::string& request_id, const protocol::SyncStart& req);

// Downloads the request's artifact into a new temporary file and checks it;
// returns the file's path (the caller removes it). Throws "snapshot URL points
// to a different origin" (or the URL parser's error), the relay client's
// errors, "download snapshot: <cause>", "create snapshot download: <cause>", "snapshot
// compressed size is invalid", "save snapshot download: <cause>", "snapshot size
// is %d bytes; expected %d", "snapshot archive checksum does not match", or
// the flush/close error; no file remains on failure.
std::string downloadSnapshot(Session& s, const Context& ctx, const std::string& request_id,
                             const protocol::SyncStart& req);

// Logs the outcome and writes "sync.result" under the session's context (not
// the request's), so a cancelled sync still reports; a failed write is ignored.
void sendSyncResult(Session& s, const std::string& request_id, const protocol::SyncStart& req,
                    const snapshot::ApplyResult& applied, std::chrono::nanoseconds elapsed,
                    const std::exception_ptr& failure);

}  // namespace zorv::agent
