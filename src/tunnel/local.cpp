#include "tunnel/local.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/reaper.h"
#include "core/scope.h"
#include "net/http_client.h"
#include "platform/application.h"
#include "protocol/websocket.h"
#include "tunnel/files.h"

namespace zorv::tunnel {

namespace {

struct ErrorReply {
  std::string error;
};
void from_json(const Json& j, ErrorReply& v) { JsonReader(j, "error reply").get("error", v.error); }

// Whether a process with that identifier exists (one of another user counts).
bool processLives(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the supervisor rt runs a program other than exe and has no tunnel
// that runs or is being started. Anything that cannot be told counts as busy.
bool idleOtherProgram(const Runtime& rt, const std::string& exe) {
  try {
    std::error_code ec;
    std::string mine = std::filesystem::weakly_canonical(exe, ec).string();
    if (platform::processPath(static_cast<pid_t>(rt.pid)) == (ec ? exe : mine)) return false;
    std::vector<Record> list = localList(Context::background().withTimeout(kProbeTimeout), rt);
    return std::all_of(list.begin(), list.end(),
                       [](const Record& r) { return r.state == kStateStopped && r.pid == 0; });
  } catch (const std::exception&) {
    return false;
  }
}

// Asks the idle supervisor rt to end and waits until it has given up its
// lock. Returns false when it did not end within limit.
bool retireSupervisor(const Context& ctx, const Runtime& rt, const std::string& dir,
                      std::chrono::nanoseconds limit, std::chrono::nanoseconds poll) {
  auto deadline = Context::Clock::now() + limit;
  try {
    Json body{{"preserve_autostart", true}};
    localCall(ctx.withDeadline(deadline), rt, "/prepare-install", &body, nullptr);
  } catch (const std::exception&) {
    return false;
  }
  std::string lock_path = joinPath(dir, kLockFileName);
  for (;;) {
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    try {
      if (!fd) return true;  // no lock file: nobody holds it
      lockFile(fd.get(), lock_path);
      return true;
    } catch (const std::exception&) {
      // Still held while it shuts down.
    }
    if (Context::Clock::now() >= deadline) return false;
    if (ctx.waitFor(poll)) ctx.throwIfDone();
  }
}

}  // namespace

void localCall(const Context& ctx, const Runtime& rt, std::string_view path, const Json* body, Json* out) {
  if (!isSupervisorURL(rt.url)) throw Error("invalid tunnel supervisor runtime");
  std::string payload;
  net::HttpRequest req;
  req.method = body ? "POST" : "GET";
  req.url = rt.url + std::string(path);
  req.headers = {{"Authorization", "Bearer " + rt.token}, {"Content-Type", "application/json"}};
  try {
    std::string program = platform::startableProgram();
    // A header value cannot carry control characters.
    bool plain = std::none_of(program.begin(), program.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (plain) req.headers.emplace_back(std::string(kProgramHeader), program);
  } catch (const std::exception&) {
    // Then the supervisor has only its own file to start from.
  }
  if (body) {
    payload = dumpJson(*body);
    req.body = payload;
  }
  req.timeout = kLocalCallTimeout;
  static const net::HttpClient kClient;
  net::HttpReply reply = kClient.fetch(ctx, req, out ? kLocalReplyLimit : 0, kLocalErrorLimit);
  if (reply.status >= 300) {
    ErrorReply err;
    try {
      fromJsonValue(parseFirstJson(reply.body), err, "error reply");
    } catch (const std::exception&) {
      err.error.clear();
    }
    if (err.error.empty()) throw Error("tunnel supervisor HTTP " + std::to_string(reply.status));
    throw Error(err.error);
  }
  if (out) *out = parseFirstJson(reply.body);
}

std::vector<Record> localList(const Context& ctx, const Runtime& rt) {
  Json reply;
  localCall(ctx, rt, "/list", nullptr, &reply);
  std::vector<Record> list;
  fromJsonValue(reply, list, "tunnel list");
  return list;
}

bool probeSupervisor(Runtime& rt) {
  Runtime found;
  try {
    found = loadRuntime();
  } catch (const std::exception&) {
    return false;
  }
  // A dead supervisor's port may belong to anyone by now: it gets no token.
  if (!processLives(found.pid)) return false;
  Json health;
  try {
    localCall(Context::background().withTimeout(kProbeTimeout), found, "/health", nullptr, &health);
  } catch (const std::exception&) {
    return false;
  }
  if (health != Json{{"ok", true}}) return false;
  rt = std::move(found);
  return true;
}

Runtime ensureSupervisor(const Context& ctx, const EnsureOptions& options) {
  Runtime rt;
  std::string exe = options.exe.empty() ? platform::runningExecutable() : options.exe;
  std::string dir = supervisorDir();
  if (probeSupervisor(rt)) {
    // An idle supervisor of another copy of the program gives way: what made
    // a start fail there (its cloudflared, its environment) may be fixed here.
    if (!idleOtherProgram(rt, exe) || !retireSupervisor(ctx, rt, dir, options.start_timeout, options.poll)) return rt;
  }
  privateDir(dir);
  std::string log_path = joinPath(dir, kLogFileName);
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) throw errnoError("open", log_path);
  try {
    startDetachedSupervisor(exe, log_fd);
  } catch (...) {
    ::close(log_fd);
    throw;
  }
  ::close(log_fd);
  auto deadline = Context::Clock::now() + options.start_timeout;
  for (;;) {
    if (probeSupervisor(rt)) return rt;
    if (Context::Clock::now() >= deadline) {
      throw Error("tunnel supervisor did not start; inspect public-tunnels-v12/supervisor.log");
    }
    if (ctx.waitFor(std::min<Context::Clock::duration>(options.poll, deadline - Context::Clock::now()))) {
      ctx.throwIfDone();
    }
  }
}

void startDetachedSupervisor(const std::string& exe, int log_fd) {
  SpawnOptions opts;
  opts.argv = {exe, "--log-format", "json", "tunnel", "supervise"};
  opts.stdout_fd = log_fd;
  opts.stderr_fd = log_fd;
  // A session of its own: no terminal, and no signal meant for the command reaches it.
  opts.new_session = true;
  spawnDetached(opts);
}

void attach(const Context& ctx, const Runtime& rt, const std::string& attachment,
            const std::function<void(const Record&)>& on_record) {
  if (!isSupervisorURL(rt.url)) throw Error("invalid tunnel supervisor runtime");
  protocol::DialOptions options;
  options.headers = {{"Authorization", "Bearer " + rt.token}, {"X-ZORV-Attachment", attachment}};
  options.read_limit = kAttachMessageLimit;
  std::string url = "ws:" + rt.url.substr(std::string_view("http:").size()) + "/attach";
  std::shared_ptr<protocol::Connection> conn = protocol::dial(ctx, url, options);
  // Dropped on every way out, without a closing handshake.
  ScopeExit drop([&] { conn->closeNow(); });
  for (;;) {
    std::string message;
    try {
      message = conn->readMessage(ctx);
    } catch (const std::exception&) {
      if (ctx.done()) return;
      throw;
    }
    auto record = decodeJson<Record>(message, "tunnel record");
    on_record(record);
    if (record.state == kStateStopped) {
      if (!record.error.empty()) throw Error(record.error);
      return;
    }
  }
}

void stopBackground(const Context& ctx, bool preserve_autostart) {
  Runtime rt;
  try {
    rt = loadRuntime();
  } catch (...) {
    if (isNotExist(std::current_exception())) return;
    throw;
  }
  Json body{{"preserve_autostart", preserve_autostart}};
  localCall(ctx, rt, "/stop-background", &body, nullptr);
}

}  // namespace zorv::tunnel
