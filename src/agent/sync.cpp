#include "agent/sync.h"

#include <filesystem>
#include <limits>
#include <vector>

#include "agent/agent.h"
#include "agent/session_link.h"
#include "agent/workspace.h"
#include "core/alloc.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "fleetstate/profile.h"

namespace zorv::agent {

namespace {

namespace fs = std::filesystem;

std::int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The workspace directory and managed state file a sync applies to. A
// reference without an id would mean the home directory itself, which a
// snapshot (and its removals) must never be installed into.
std::pair<std::string, std::string> syncDestination(SessionLink& s, const protocol::WorkspaceRef& ws) {
  if (ws.id.empty()) throw Error("sync requires a workspace id; a snapshot is never applied to the home directory");
  return workspacePaths(s.agent(), ws);
}

// files and total_files are left out when zero: the phase alone starts it.
void sendProgress(SessionLink& s, const Context& ctx, const std::string& request_id, const char* phase, int files = 0,
                  int total_files = 0) {
  try {
    protocol::SyncProgress p;
    p.phase = phase;
    p.files = files;
    p.total_files = total_files;
    s.peer().writeMessage(ctx, "sync.progress", request_id, p);
  } catch (...) {
  }
}

// Stages the archive as it downloads and installs it once the download has
// been checked; a failure before that leaves the workspace as it was, and a
// bad download is reported as such whatever the staging made of its bytes.
// Says "applying" once the archive checks out, then how many files of the
// total the request announced are staged, every kApplyProgressInterval and
// once all are.
void applyArchive(SessionLink& s, const Context& ctx, const std::string& request_id, const protocol::SyncStart& req,
                  SnapshotDownload& download, const std::string& dir, const std::string& state_path,
                  const snapshot::WorkspaceLock& lock, int64_t max_bytes, snapshot::ApplyResult& applied,
                  std::chrono::nanoseconds& verifying) {
  snapshot::ApplyOptions options;
  options.destination = dir;
  options.lock = &lock;
  options.state_path = state_path;
  options.max_bytes = max_bytes;
  options.owner = workspaceOwner(req.workspace);
  auto last = std::chrono::steady_clock::now();
  const int total = static_cast<int>(req.changed_files);
  int staged_so_far = 0;
  auto report = [&](int staged) {
    auto now = std::chrono::steady_clock::now();
    if (staged != total && now - last < kApplyProgressInterval) return;
    last = now;
    sendProgress(s, ctx, request_id, "applying", staged, total);
  };
  options.progress = [&](int staged) {
    staged_so_far = staged;
    if (download.finished()) report(staged);
  };
  options.staged = [&] {
    const auto started = std::chrono::steady_clock::now();
    download.finish();
    verifying = std::chrono::steady_clock::now() - started;
    sendProgress(s, ctx, request_id, "applying");
    for (const auto& hold = s.agent().options().sync_apply_hold; !hold.empty() && fs::exists(hold);) {
      if (!sleepFor(s.ctx(), std::chrono::milliseconds(20))) break;
    }
    if (staged_so_far > 0 || total == 0) report(staged_so_far);
  };
  try {
    applied = snapshot::apply([&download](char* buf, size_t n) { return download.read(buf, n); },
                              std::move(options));
  } catch (...) {
    if (!download.checked()) download.finish();
    throw;
  }
}

// An admitted sync's slot and request registration, given back once.
class Admission {
 public:
  Admission(SessionLink& s, std::binary_semaphore& slot, std::string request_id)
      : s_(s), slot_(slot), request_id_(std::move(request_id)) {}
  ~Admission() { release(); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  void release() {
    if (!held_) return;
    held_ = false;
    s_.unregister(request_id_);
    slot_.release();
  }

 private:
  SessionLink& s_;
  std::binary_semaphore& slot_;
  std::string request_id_;
  bool held_ = true;
};

void runSync(SessionLink& s, const std::string& request_id, const protocol::SyncStart& req, const Context& ctx,
             Admission& admission) {
  const auto start = std::chrono::steady_clock::now();
  snapshot::ApplyResult applied;
  std::exception_ptr failure;
  std::chrono::nanoseconds downloading{0}, verifying{0};
  try {
    auto [dir, statePath] = syncDestination(s, req.workspace);
    // Held until the apply is done, so no other agent applies here or
    // takes this sync's folders for leftovers; a sync that died here
    // first: the next one builds on what its state file says.
    const snapshot::WorkspaceLock lock = lockForSync(s.agent(), dir, statePath);
    s.agent().logger().info("sync started", {{"request_id", request_id},
                                             {"workspace_id", req.workspace.id},
                                             {"workspace_name", req.workspace.name},
                                             {"destination", dir},
                                             {"full", req.full},
                                             {"tracked_only", req.tracked_only},
                                             {"base_snapshot_id", req.base_snapshot_id},
                                             {"snapshot_id", req.snapshot_id},
                                             {"compressed_bytes", req.compressed_size},
                                             {"changed_files", req.changed_files},
                                             {"removed_files", req.removed_files},
                                             {"total_files", req.total_files},
                                             {"tracked_files", req.tracked_files},
                                             {"untracked_files", req.untracked_files},
                                             {"explicit_files", req.explicit_files},
                                             {"force_init", true},
                                             {"adopt_existing", true}});
    sendProgress(s, ctx, request_id, "downloading");
    const auto download_started = std::chrono::steady_clock::now();
    auto last_byte = download_started;
    {
      SnapshotDownload download(s, ctx, request_id, req);
      applyArchive(s, ctx, request_id, req, download, dir, statePath, lock, s.agent().options().max_snapshot_bytes,
                   applied, verifying);
      last_byte = download.lastByteAt();
    }
    // Staging ran while the archive arrived; checking and installing came after.
    downloading = last_byte - download_started;
    s.agent().logger().debug("sync phases", {{"request_id", request_id},
                                             {"download_ms", wholeMillis(downloading)},
                                             {"verify_ms", wholeMillis(verifying)},
                                             {"extract_ms", wholeMillis(applied.extracting)},
                                             {"install_ms", wholeMillis(applied.installing)}});
    if (applied.backup_left) {
      s.agent().logger().warn("backup folder of the finished sync could not be removed; the workspace's next sync, "
                               "or the agent's next start, tries again",
                               {{"request_id", request_id}, {"error", applied.backup_left}});
    }
    if (applied.snapshot_id != req.snapshot_id) {
      throw errorf("applied snapshot id {} does not match requested id {}", quote(applied.snapshot_id),
                   quote(req.snapshot_id));
    }
    // Acknowledged before the result, so the parent may rely on the relay
    // having released the artifact once it reads success.
    s.agent().ackFleetArtifact(ctx, req.snapshot_path);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Free before the result is written: the parent's full-snapshot retry may
  // follow the moment it reads a needs_full result.
  admission.release();
  sendSyncResult(s, request_id, req, applied, elapsed, failure);
}

}  // namespace

void SyncHandler::startSync(const std::string& request_id, const protocol::SyncStart& req) {
  if (!slot_.try_acquire()) {
    sendSyncResult(session_, request_id, req, {}, std::chrono::nanoseconds(0),
                   std::make_exception_ptr(Error(std::string(kAnotherSyncRunning))));
    return;
  }
  auto ctx = session_.register_(request_id);
  if (!ctx) {
    slot_.release();
    session_.sendError(request_id, "request id is already running");
    return;
  }
  // The session waits for its tasks before it goes away, so the handler
  // outlives the task.
  session_.go([this, request_id, req, ctx = *ctx] {
    {
      Admission admission(session_, slot_, request_id);
      try {
        runSync(session_, request_id, req, ctx, admission);
      } catch (...) {
        // runSync reports its own failures; nothing may escape into the group.
      }
    }
    ctx.cancel();
    releaseFreeMemory();
  });
}

SnapshotDownload::SnapshotDownload(SessionLink& s, const Context& ctx, const std::string& request_id,
                                   const protocol::SyncStart& req)
    : req_(req) {
  const state::AgentProfile profile = s.agent().profileSnapshot();
  resolveSnapshotURL(profile.server_url, req.snapshot_path);
  fleetapi::Client client = fleetapi::New(profile.server_url, profile.secret);
  client.progress = [&s, &ctx, request_id](const fleetapi::TransferProgress& p) {
    try {
      s.peer().writeMessage(ctx, "transfer.progress", request_id, p);
    } catch (...) {
    }
  };
  try {
    download_ = client.downloadArtifact(ctx, req.snapshot_path);
  } catch (...) {
    throw wrap("download snapshot", std::current_exception());
  }
  if (req.compressed_size <= 0) throw Error("snapshot compressed size is invalid");
  limit_ = req.compressed_size == std::numeric_limits<std::int64_t>::max() ? req.compressed_size
                                                                          : req.compressed_size + 1;
}

SnapshotDownload::~SnapshotDownload() {
  if (download_.body) download_.body->close();
}

std::size_t SnapshotDownload::read(char* buf, std::size_t n) {
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit_ - copied_, static_cast<std::int64_t>(n)));
  if (want == 0) return 0;
  std::size_t got = 0;
  try {
    got = download_.body->read(buf, want);
  } catch (...) {
    throw wrap("save snapshot download", std::current_exception());
  }
  copied_ += static_cast<std::int64_t>(got);
  if (got > 0) last_byte_ = std::chrono::steady_clock::now();
  return got;
}

void SnapshotDownload::finish() {
  checked_ = true;
  std::vector<char> buf(kSnapshotCopyBuffer);
  while (read(buf.data(), buf.size()) > 0) {
  }
  // Read to the stream's end (or one byte past the announced size), so the
  // stream's digest, taken as it handed the bytes over, is the archive's.
  const std::string sha256 = download_.body->sha256();
  download_.body->close();
  if (copied_ != req_.compressed_size) {
    throw errorf("snapshot size is {} bytes; expected {}", copied_, req_.compressed_size);
  }
  if (sha256 != req_.archive_sha256) throw Error("snapshot archive checksum does not match");
  finished_ = true;
}

void sendSyncResult(SessionLink& s, const std::string& request_id, const protocol::SyncStart& req,
                    const snapshot::ApplyResult& applied, std::chrono::nanoseconds elapsed,
                    const std::exception_ptr& failure) {
  protocol::SyncResult r;
  r.workspace = req.workspace;
  r.snapshot_id = req.snapshot_id;
  r.full = applied.full;
  r.tracked_only = req.tracked_only;
  r.files = applied.files;
  r.removed = applied.removed;
  r.total_files = applied.total_files;
  r.tracked_files = req.tracked_files;
  r.untracked_files = req.untracked_files;
  r.explicit_files = req.explicit_files;
  r.bytes = applied.bytes;
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (failure) {
    r.needs_full = is<snapshot::ErrFullSnapshotRequired>(failure);
    r.error = messageOf(failure);
  }
  r.destination = req.destination;

  const Logger& log = s.agent().logger();
  if (failure) {
    log.error("sync failed", {{"request_id", request_id},
                              {"workspace_id", req.workspace.id},
                              {"workspace_name", req.workspace.name},
                              {"snapshot_id", req.snapshot_id},
                              {"full", req.full},
                              {"tracked_only", req.tracked_only},
                              {"base_snapshot_id", req.base_snapshot_id},
                              {"needs_full", r.needs_full},
                              {"duration", elapsed},
                              {"error", r.error}});
  } else {
    log.info("sync completed", {{"request_id", request_id},
                                {"workspace_id", req.workspace.id},
                                {"workspace_name", req.workspace.name},
                                {"snapshot_id", req.snapshot_id},
                                {"full", applied.full},
                                {"tracked_only", req.tracked_only},
                                {"files", applied.files},
                                {"removed", applied.removed},
                                {"total_files", applied.total_files},
                                {"bytes", applied.bytes},
                                {"duration", elapsed},
                                {"tracked_files", req.tracked_files},
                                {"untracked_files", req.untracked_files},
                                {"explicit_files", req.explicit_files}});
  }
  try {
    s.peer().writeMessage(s.ctx(), "sync.result", request_id, r);
  } catch (...) {
  }
}

}  // namespace zorv::agent
