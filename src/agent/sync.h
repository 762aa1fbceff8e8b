// The client side of a repository sync: download the snapshot artifact the
// parent uploaded and stage it beside the workspace as it arrives, check its
// size and digest, only then install it transactionally, acknowledge it at
// the relay and report the result.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <semaphore>
#include <string>

#include "core/context.h"
#include "fleetapi/transfer.h"
#include "protocol/sync.h"
#include "snapshot/apply.h"

namespace zorv::agent {

class SessionLink;

// A killed run of an older agent kept its download in a temporary file of
// this name in the agent's artifact folder; the agent's start removes it.
inline constexpr std::string_view kSnapshotDownloadPrefix = "zorv-download-";
inline constexpr std::string_view kSnapshotDownloadSuffix = ".tar.gz";
// The answer to a sync while one runs, with what to do about it.
inline constexpr std::string_view kAnotherSyncRunning =
    "another sync is already running; wait for it to finish, then run `zorv sync` again";
// Bytes read per read while what is left of the archive is checked.
inline constexpr std::size_t kSnapshotCopyBuffer = 1 << 16;
// How often an apply reports how many of its files are staged, so a long
// apply is not silent.
inline constexpr std::chrono::milliseconds kApplyProgressInterval{500};

// The syncs of one session, one at a time.
class SyncHandler {
 public:
  explicit SyncHandler(SessionLink& session) : session_(session) {}
  SyncHandler(const SyncHandler&) = delete;
  SyncHandler& operator=(const SyncHandler&) = delete;

  // "sync.start", on the read loop; returns at once. A second sync while one
  // runs is answered with a "sync.result" error, a request id that is
  // already running with an "error"; otherwise a task of the session
  // downloads, applies and acknowledges the snapshot and writes exactly one
  // "sync.result".
  void startSync(const std::string& request_id, const protocol::SyncStart& req);

 private:
  SessionLink& session_;
  // Taken on the read loop, given back by the sync's task.
  std::binary_semaphore slot_{1};
};

// The request's artifact as it arrives, read straight into the apply. The
// archive is checked (size and digest) only once it has been read to its
// end, so the apply installs nothing before finish() returned.
class SnapshotDownload {
 public:
  // Starts the download. Throws "snapshot URL points to a different origin"
  // (or the URL parser's error), the relay client's errors, "download
  // snapshot: <cause>" or "snapshot compressed size is invalid".
  SnapshotDownload(SessionLink& s, const Context& ctx, const std::string& request_id, const protocol::SyncStart& req);
  // Ends the download if it still runs.
  ~SnapshotDownload();
  SnapshotDownload(const SnapshotDownload&) = delete;
  SnapshotDownload& operator=(const SnapshotDownload&) = delete;

  // Up to n bytes of the archive, of at most one byte more than announced in
  // all, so a longer artifact shows without being read to its end; 0 at the
  // end. Throws "save snapshot download: <cause>".
  std::size_t read(char* buf, std::size_t n);
  // Reads what is left, then checks the archive. Throws read()'s failure,
  // "snapshot size is %d bytes; expected %d" or "snapshot archive checksum
  // does not match"; once it returned, the archive is the one announced.
  void finish();
  // Whether finish() returned, and whether it was called at all.
  bool finished() const { return finished_; }
  bool checked() const { return checked_; }
  // When read() last handed over bytes.
  std::chrono::steady_clock::time_point lastByteAt() const { return last_byte_; }

 private:
  const protocol::SyncStart& req_;
  fleetapi::ArtifactDownload download_;
  std::int64_t limit_ = 0;
  std::int64_t copied_ = 0;
  bool finished_ = false;
  bool checked_ = false;
  std::chrono::steady_clock::time_point last_byte_ = std::chrono::steady_clock::now();
};

// Logs the outcome and writes "sync.result" under the session's context (not
// the request's), so a cancelled sync still reports; a failed write is ignored.
void sendSyncResult(SessionLink& s, const std::string& request_id, const protocol::SyncStart& req,
                    const snapshot::ApplyResult& applied, std::chrono::nanoseconds elapsed,
                    const std::exception_ptr& failure);

}  // namespace zorv::agent
