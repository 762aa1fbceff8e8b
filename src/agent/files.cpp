#include "agent/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/agent.h"
#include "agent/evidence.h"
#include "agent/session_link.h"
#include "agent/workspace.h"
#include "core/alloc.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "npmbridge/npmbridge.h"
#include "remoteexec/tree.h"
#include "remoteexec/process.h"
#include "snapshot/pathrules.h"
#include "state/state.h"

namespace zorv::agent {

namespace fs = std::filesystem;

namespace {

// A relay client of this agent whose progress goes out as
// "transfer.progress" for the request; a failed write is ignored.
fleetapi::Client relayClient(SessionLink& s, const Context& ctx, const std::string& request_id) {
  const state::AgentProfile profile = s.agent().profileSnapshot();
  fleetapi::Client client = fleetapi::New(profile.server_url, profile.secret);
  client.progress = [&s, ctx, request_id](const fleetapi::TransferProgress& p) {
    try {
      s.peer().writeMessage(ctx, "transfer.progress", request_id, p);
    } catch (...) {
    }
  };
  return client;
}

// Every symbolic link of path resolved; the path must exist.
std::string resolveLinks(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) throw wrap("resolve requested file", std::make_exception_ptr(PathError("lstat", path, ec)));
  return resolved.string();
}

// Opens a resolved path that must be one regular file within the retrieval
// limit, lets go of the hold on its tree once it is open, and describes it.
DescribedFile openResolved(const std::string& resolved, snapshot::TreeHold hold = {}) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) throw errnoError("stat", resolved);
  const Error not_regular("requested path must be one regular file; directories are not allowed");
  if (!S_ISREG(st.st_mode)) throw not_regular;
  if (st.st_size > kRetrievalLimit) {
    throw errorf("requested file is {} bytes; maximum is {}", static_cast<std::int64_t>(st.st_size), kRetrievalLimit);
  }
  // Non-blocking, so a file swapped for a pipe since the check cannot hang
  // the open; the descriptor is checked again below.
  FileReader file(resolved, O_NONBLOCK);
  int fd = file.fd();
  if (::fstat(fd, &st) != 0) throw errnoError("stat", resolved);
  if (!S_ISREG(st.st_mode)) throw not_regular;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // What is read now is this file, whatever a sync moves meanwhile.
  hold = {};
  protocol::FileMeta meta = describeOpenFile(file, baseName(resolved));
  return DescribedFile{std::move(file), std::move(meta)};
}

void checkPortable(const std::string& path) {
  try {
    snapshot::validatePath(path, snapshot::kWindowsTarget);
  } catch (...) {
    throw wrap("invalid exact file path", std::current_exception());
  }
}

void writeOrIgnore(SessionLink& s, const Context& ctx, const std::string& type, const std::string& request_id,
                   const Json& payload) {
  try {
    s.peer().writeMessage(ctx, type, request_id, payload);
  } catch (...) {
  }
}

void runRead(SessionLink& s, const Context& ctx, const std::string& request_id, const protocol::FileRead& req,
             const std::string& session_id) {
  DescribedFile opened;
  try {
    if (req.temporary) {
      opened = s.agent().artifacts().open(req.path);
    } else if (req.workspace.id.empty()) {
      // A file of a workspace is read in one whole version of it, however
      // its path was given.
      opened = secureMachineFile(s.agent().fleetHome(), req.path, [&](const std::string& full) {
        EnteredWorkspace entered = enterWorkspaceHolding(s.agent(), full, ctx);
        entered.checkInTime();
        return std::move(entered.hold);
      });
    } else {
      EnteredWorkspace entered = enterWorkspace(s.agent(), req.workspace, ctx);
      entered.checkInTime();
      opened = secureWorkspaceFile(entered.dir, req.path, std::move(entered.hold));
    }
    const std::int64_t limit = protocol::fileReadLimit(req);
    if (opened.meta.size > limit) throw errorf("file is {} bytes; request limit is {}", opened.meta.size, limit);
    fleetapi::Client client = relayClient(s, ctx, request_id);
    const std::string client_id = s.agent().profileSnapshot().device_id;
    std::string id = client.uploadArtifact(ctx, session_id, request_id, client_id, std::string(kRetrievedFileKind),
                                           opened.file, opened.meta.size, opened.meta.sha256);
    opened.meta.id = id;
    opened.meta.path = std::string(kArtifactPathPrefix) + id;
  } catch (...) {
    s.sendError(request_id, std::current_exception());
    return;
  }
  try {
    s.peer().writeMessage(ctx, "file.meta", request_id, opened.meta);
  } catch (...) {
    return;  // the connection is gone; nothing more can reach the parent
  }
  s.agent().logger().info("exact file staged for retrieval", {{"request_id", request_id},
                                                              {"session_id", session_id},
                                                              {"workspace_id", req.workspace.id},
                                                              {"temporary", req.temporary},
                                                              {"artifact_id", opened.meta.id},
                                                              {"bytes", opened.meta.size},
                                                              {"sha256", opened.meta.sha256}});
  writeOrIgnore(s, ctx, "file.result", request_id,
                toJsonValue(protocol::FileResult{opened.meta.size, opened.meta.sha256, ""}));
}

// The push directory: removed when the push ends unless kept; a directory
// that cannot be removed waits in the session's list for the release.
class PushDirectory {
 public:
  PushDirectory(SessionLink& s, FileHandler& files, std::string request_id)
      : s_(s),
        files_(files),
        request_id_(std::move(request_id)),
        // Removed by this class, which defers what it cannot remove.
        path_(TempDirectory(s.agent().artifacts().dir(), std::string(kPushDirPrefix)).keep()) {}
  ~PushDirectory() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      {
        std::lock_guard lock(files_.push_mu);
        files_.push_dirs.push_back(path_);
      }
      s_.agent().logger().warn("temporary delivery cleanup deferred until release", {{"request_id", request_id_}});
    }
  }
  PushDirectory(const PushDirectory&) = delete;
  PushDirectory& operator=(const PushDirectory&) = delete;

  const std::string& path() const { return path_; }
  void keep() {
    std::lock_guard lock(files_.push_mu);
    files_.push_dirs.push_back(path_);
    kept_ = true;
  }

 private:
  SessionLink& s_;
  FileHandler& files_;
  std::string request_id_;
  std::string path_;
  bool kept_ = false;
};

// One command slot, given back when it goes.
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<CommandSlots> slots) : slots_(std::move(slots)) {}
  ~SlotHold() {
    if (held_) slots_->release();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  void acquire(const Context& ctx) {
    slots_->acquire(ctx);
    held_ = true;
  }

 private:
  std::shared_ptr<CommandSlots> slots_;
  bool held_ = false;
};

}  // namespace

DescribedFile secureMachineFile(const std::string& home, const std::string& path, const EnterTree& enter) {
  std::string trimmed(trimSpace(path));
  if (trimmed.empty()) throw Error("one exact file path is required");
  std::string full;
  if (startsWith(trimmed, "/")) {
    full = cleanPath(trimmed);
  } else {
    checkPortable(trimmed);
    full = joinPath(home, trimmed);
  }
  snapshot::TreeHold hold = enter ? enter(full) : snapshot::TreeHold();
  return openResolved(resolveLinks(full), std::move(hold));
}

DescribedFile secureWorkspaceFile(const std::string& workspace, const std::string& path, snapshot::TreeHold hold) {
  checkPortable(path);
  const std::string root = state::canonicalPath(workspace);
  const std::string resolved = resolveLinks(joinPath(root, path));
  if (resolved != root && !startsWith(resolved, root == "/" ? root : root + "/")) {
    throw Error("requested file escapes the workspace");
  }
  return openResolved(resolved, std::move(hold));
}

void FileHandler::startRegistered(const std::string& request_id, const char* duplicate,
                                  std::function<void(const Context&)> body) {
  auto ctx = session_.register_(request_id);
  if (!ctx) {
    session_.sendError(request_id, duplicate);
    return;
  }
  session_.go([this, request_id, ctx = *ctx, body = std::move(body)] {
    try {
      body(ctx);
    } catch (...) {
      // bodies report their own failures
    }
    ctx.cancel();
    session_.unregister(request_id);
    releaseFreeMemory();
  });
}

void FileHandler::readFile(const std::string& request_id, const protocol::FileRead& req,
                           const std::string& session_id) {
  startRegistered(request_id, "request id is already running", [this, request_id, req, session_id](const Context& ctx) {
    runRead(session_, ctx, request_id, req, session_id);
  });
}

protocol::PushResult FileHandler::savePush(const Context& ctx, const std::string& request_id,
                                           const protocol::PushStart& req) {
  if (req.size < 0 || req.size > protocol::kPushMaxBytes) throw Error("push exceeds 16 GiB limit");
  bool portable = req.name.find_first_of("/\\") == std::string::npos;
  if (portable) {
    try {
      snapshot::validatePath(req.name, snapshot::kWindowsTarget);
    } catch (...) {
      portable = false;
    }
  }
  if (!portable) throw Error("push requires a portable single filename");

  fleetapi::Client client = relayClient(session_, ctx, request_id);
  fleetapi::ArtifactDownload download = client.downloadArtifact(ctx, req.artifact_path);
  ScopeExit close_download([&] {
    if (download.body) download.body->close();
  });
  if (download.content_length != req.size) throw Error("push size does not match allocation");

  PushDirectory dir(session_, *this, request_id);
  const std::string path = joinPath(dir.path(), req.name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw errnoError("open", path);

  // One byte more than announced is read, so a longer stream shows up
  // without being read to its end.
  const std::int64_t limit = req.size + 1;
  std::int64_t written = 0;
  DirectBuffer buf(kPushCopyBuffer);
  // The file is synced before it counts as stored: it goes to the disk
  // directly rather than through the page cache first.
  DirectWriter out(fd.get(), path);
  out.syncBehind();
  while (written < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - written, buf.size()));
    std::size_t n = download.body->read(buf.data(), want);
    if (n == 0) break;
    out.write(std::string_view(buf.data(), n));
    written += static_cast<std::int64_t>(n);
  }
  out.finish();
  if (::fsync(fd.get()) != 0) throw errnoError("sync", path);
  fd.close(path);
  // A copy that ended at the stream's end took every byte the stream
  // verified, so the stream's digest is the digest of the file.
  if (written != req.size || download.body->sha256() != req.sha256) throw Error("pushed file integrity mismatch");

  SlotHold slot(session_.agent().commandSlots());
  if (req.npm_cache) {
    slot.acquire(ctx);
    auto argv = npmbridge::args(req.npm, {"cache", "add", path, "--offline", "--ignore-scripts", "--loglevel=error",
                                          "--logs-max=0"});
    remoteexec::Result r = remoteexec::run(
        ctx,
        remoteexec::Options{.argv = argv,
                            .workspace = session_.agent().fleetHome(),
                            .timeout = kNpmImportTimeout,
                            .env = remoteexec::sessionMark(session_.claimSession())},
        nullptr);
    if (r.cancelled && !r.termination_verified) session_.evidence().recordUnverified(r.remaining_pids);
    if (r.err || r.exit_code != 0 || r.cancelled) {
      throw Error("client npm cache import failed; npm output suppressed");
    }
  }
  try {
    client.acknowledgeArtifact(ctx, req.artifact_path);
  } catch (...) {
    throw wrap("acknowledge delivered file", std::current_exception());
  }
  protocol::PushResult result;
  result.name = req.name;
  result.path = req.npm_cache ? "" : path;
  result.size = written;
  result.sha256 = req.sha256;
  result.created_at = Time::now();
  result.cached = req.npm_cache;
  if (!req.npm_cache) dir.keep();
  session_.agent().logger().info("temporary file delivered",
                                 {{"request_id", request_id},
                                  {"client_id", session_.agent().profileSnapshot().device_id},
                                  {"bytes", written},
                                  {"npm_cached", req.npm_cache}});
  return result;
}

void FileHandler::receivePush(const std::string& request_id, const protocol::PushStart& req) {
  startRegistered(request_id, "request already running", [this, request_id, req](const Context& ctx) {
    protocol::PushResult result;
    try {
      result = savePush(ctx, request_id, req);
    } catch (...) {
      session_.sendError(request_id, std::current_exception());
      return;
    }
    writeOrIgnore(session_, ctx, "push.result", request_id, toJsonValue(result));
  });
}

void FileHandler::probeNPM(const std::string& request_id, const protocol::NPMProbe& req) {
  startRegistered(request_id, "request already running", [this, request_id, req](const Context& ctx) {
    SlotHold slot(session_.agent().commandSlots());
    try {
      slot.acquire(ctx);
    } catch (...) {
      return;  // cancelled while waiting: no reply at all
    }
    const std::vector<std::string> integrities = req.integrities.value_or(std::vector<std::string>{});
    std::vector<std::string> missing;
    try {
      missing = npmbridge::missingCache(ctx, session_.agent().fleetHome(), req.npm, integrities,
                                          remoteexec::sessionMark(session_.claimSession()));
    } catch (...) {
      auto err = std::current_exception();
      if (const auto* cleanup = as<npmbridge::CleanupError>(err)) {
        session_.evidence().recordUnverified(cleanup->remaining_pids);
      }
      session_.sendError(request_id, err);
      return;
    }
    session_.agent().logger().info("client dependency cache inspected",
                                   {{"request_id", request_id},
                                    {"client_id", session_.agent().profileSnapshot().device_id},
                                    {"packages", static_cast<std::int64_t>(integrities.size())},
                                    {"missing", static_cast<std::int64_t>(missing.size())}});
    protocol::NPMProbeResult result;
    if (!missing.empty()) result.missing = std::move(missing);
    writeOrIgnore(session_, ctx, "npm.probe.result", request_id, toJsonValue(result));
  });
}

bool FileHandler::cleanupPushDirectories() {
  std::lock_guard lock(push_mu);
  std::vector<std::string> kept;
  for (const auto& dir : push_dirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      session_.agent().logger().warn("temporary push cleanup failed",
                                     {{"error", "remove " + dir + ": " + ec.message()}});
      kept.push_back(dir);
    }
  }
  push_dirs = std::move(kept);
  return push_dirs.empty();
}

}  // namespace zorv::agent
