#include "cli/daemon_client.h"

#include <algorithm>

#include "cli/daemon_check.h"
#include "cli/errors.h"
#include "core/io.h"
#include "core/text.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"
#include "protocol/sync.h"

namespace zorv::cli {

std::unique_ptr<ControlResponse> v12ControlRequest(const Context& ctx, std::string_view method, std::string_view path,
                                                   const Json* body) {
  static const net::HttpClient kHttp;
  auto rt = fleetstate::loadRuntime();
  fleetstate::requireLoopbackControlUrl(rt.control_url);
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = rt.control_url + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + rt.control_token);
  std::string encoded;
  if (body) {
    // A script read from standard input may make this tens of MB.
    appendJson(encoded, *body);
    req.body = encoded;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return kHttp.open(ctx, req);
}

ReplyError localResponseError(ControlResponse& res) {
  std::string body;
  try {
    body = readUpTo(res, kMaxControlErrorBody);
  } catch (...) {
  }
  try {
    Json j = parseFirstJson(body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      return ReplyError(j["error"].get<std::string>());
    }
  } catch (...) {
  }
  return ReplyError("parent control request failed: " + res.statusLine());
}

void v12ControlJSON(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                    Json* result) {
  Context limited = ctx.withTimeout(kControlJSONTimeout);
  auto res = v12ControlRequest(limited, method, path, body);
  if (res->status() < 200 || res->status() > 299) throw localResponseError(*res);
  if (!result) return;
  *result = parseFirstJson(readAll(*res));
}

std::unique_ptr<ControlResponse> v12ControlStream(const Context& ctx, std::string_view path, const Json& body) {
  // No daemon, or a killed one: say so and how to start it, not how the connection failed.
  requireParentDaemon();
  auto res = v12ControlRequest(ctx, "POST", path, &body);
  if (res->status() < 200 || res->status() > 299) throw localResponseError(*res);
  return res;
}

std::unique_ptr<ControlResponse> v12Operation(const Context& ctx, const std::string& client, const std::string& type,
                                              const Json& payload, const std::vector<std::string>& terminal_types) {
  Json op = Json::object();
  op["client"] = client;
  op["type"] = type;
  op["payload"] = payload;
  op["terminal_types"] = terminal_types;
  return v12ControlStream(ctx, "/v12/control/operation", op);
}

fleetapi::MachineAccess v12ParentAPI() {
  return fleetapi::machineAccess(fleetstate::kRoleParent, fleetapi::DaemonFirst::kWhenRuntimeReadable);
}

void scanProtocolStream(Reader& stream, const EventHandler& handler) {
  std::string buf;
  buf.reserve(kStreamStartBuffer);
  std::size_t start = 0;
  bool eof = false;
  std::vector<char> chunk(kStreamStartBuffer);
  for (;;) {
    auto nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      if (eof) {
        if (start == buf.size()) throw UnexpectedEndOfFile();
        nl = buf.size();  // a last line without its newline
      } else {
        if (buf.size() - start >= kMaxStreamLine) {
          // A full buffer is a last line without its newline when the
          // stream ends here; any further byte makes the line too long.
          char probe;
          if (stream.read(&probe, 1) != 0) throw Error("token too long");
          eof = true;
          continue;
        }
        if (start > 0) {
          buf.erase(0, start);
          start = 0;
        }
        std::size_t room = std::min(chunk.size(), kMaxStreamLine - buf.size());
        std::size_t n = stream.read(chunk.data(), room);
        if (n == 0) {
          eof = true;
        } else {
          buf.append(chunk.data(), n);
        }
        continue;
      }
    }
    std::string line = buf.substr(start, nl - start);
    start = std::min(nl + 1, buf.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();

    protocol::Envelope e;
    try {
      e = protocol::decodeEnvelope(line);
    } catch (...) {
      throw wrap("decode remote event", std::current_exception());
    }
    bool done = handler(e, line);
    if (e.type == "error") throw ReplyError(protocol::decodePayload<protocol::Error>(e).message);
    if (e.type == "exec.result") {
      auto r = protocol::decodePayload<protocol::ExecResult>(e);
      if (!r.error.empty()) throw Error(r.error);
      if (r.exit_code != 0) throw RemoteExitError(r.exit_code);
    }
    if (e.type == "sync.result") {
      auto r = protocol::decodePayload<protocol::SyncResult>(e);
      if (!r.error.empty()) throw Error(r.error);
    }
    if (done) return;
    if (eof && start >= buf.size()) throw UnexpectedEndOfFile();
  }
}

namespace {

// Whether the daemon that the runtime file names answers now, whatever it
// says.
bool daemonAnswers() {
  try {
    v12ControlRequest(Context().withTimeout(kControlJSONTimeout), "GET", fleetapi::kDaemonHealthPath, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void scanDaemonStream(const Context& ctx, Reader& stream, const std::string& again, const EventHandler& handler) {
  try {
    scanProtocolStream(stream, handler);
  } catch (...) {
    auto err = std::current_exception();
    if (ctx.done()) throw;
    // Only the daemon ends such a stream early: cleanly when it stops, broken
    // when it is killed. A stopping daemon first ends what waits on its relay
    // connection with that connection's error, and by then it takes no new
    // connection.
    const bool ended = is<UnexpectedEndOfFile>(err) || is<net::TransportError>(err) ||
                       (is<ReplyError>(err) && !daemonAnswers());
    if (!ended) throw;
    std::string step = parentDaemonRunning() ? "run `" + again + "` again"
                                             : "start it with `zorv parent run`, then run `" + again + "` again";
    throw DaemonStreamEnded("the connection to the parent daemon ended (the daemon stopped or restarted); " + step, err);
  }
}

}  // namespace zorv::cli
