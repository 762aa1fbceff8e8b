// `zorv control start|inspect|stop` and what every desktop command shares:
// acknowledged control-session operations and a desktop operation bounded
// in time inside a given or a temporary control session.
#include "cli/control.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/control_plan.h"
#include "cli/output.h"
#include "cli/session.h"
#include "core/fs.h"
#include "core/text.h"

namespace zorv::cli {

namespace {

constexpr std::string_view kAckTimedOut =
    "desktop control acknowledgement timed out; outcome unknown; re-discover and inspect before retrying";
constexpr std::string_view kOperationTimedOut =
    "desktop operation timed out; outcome unknown; inspect before repeating input";

bool deadlineExpired(const std::exception_ptr& err, const Context& ctx) {
  if (is<DeadlineExceeded>(err)) return true;
  // A transport failure caused by the deadline may not carry it.
  return ctx.done() && is<DeadlineExceeded>(ctx.err());
}

std::int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::chrono::nanoseconds temporarySessionStopTimeout() {
  std::chrono::nanoseconds budget = kTemporarySessionStopTimeout;
  const char* raw = std::getenv(kDesktopTestTimingsEnv);
  if (!raw || !*raw) return budget;
  try {
    parseDurationSettings(raw, {{"stop", &budget}});
  } catch (const std::exception&) {
    throw Error("invalid desktop test timings " + quote(raw));
  }
  return budget;
}

}  // namespace

protocol::WorkspaceRef emptyWorkspace() { return protocol::WorkspaceRef{}; }

protocol::ControlSessionRecord v12ControlSessionRecord(const Context& ctx, const std::string& client,
                                                       const std::string& type, const Json& payload) {
  Context ack = ctx.withTimeout(kControlAckTimeout);
  try {
    auto stream = v12Operation(ack, client, type, payload, {"control.session.record"});
    std::optional<protocol::ControlSessionRecord> record;
    scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
      if (e.type != "control.session.record") return false;
      record = protocol::decodePayload<protocol::ControlSessionRecord>(e);
      return true;
    });
    ack.cancel();
    bool contradictory = record->id.empty() || (type == "control.session.start" && !record->active) ||
                         (type == "control.session.stop" && record->active);
    if (type != "control.session.start" && payload.value("session_id", "") != record->id) {
      throw Error("desktop control acknowledgement belongs to another session; outcome unknown; inspect before retrying");
    }
    if (contradictory) {
      throw Error("desktop control acknowledgement is incomplete or contradictory; outcome unknown; inspect before retrying");
    }
    return *record;
  } catch (...) {
    auto err = std::current_exception();
    bool deadline = deadlineExpired(err, ack);
    ack.cancel();
    if (deadline) throw wrap(std::string(kAckTimedOut), std::make_exception_ptr(DeadlineExceeded()));
    throw;
  }
}

void withV12ControlSessionWithin(CommandContext& c, const std::string& client, const std::string& session,
                                 const std::vector<std::string>& capabilities,
                                 const std::function<void(const std::string& session_id)>& operation,
                                 std::chrono::nanoseconds bound) {
  ScopedCommandDeadline scoped(c, bound);
  const Context op_ctx = c.ctx;
  auto left = *op_ctx.deadline() - Context::Clock::now();
  auto ttl = std::clamp<std::chrono::nanoseconds>(left + kTemporarySessionGrace, kMinControlTTL, kMaxControlTTL);

  std::exception_ptr result;
  if (!session.empty()) {
    try {
      operation(session);
    } catch (...) {
      result = std::current_exception();
    }
  } else {
    const auto stop_budget = temporarySessionStopTimeout();
    protocol::ControlSessionStart start;
    start.workspace = emptyWorkspace();
    start.capabilities = capabilities;
    start.ttl_ms = wholeMillis(ttl);
    // A failed start is reported as it is: there is nothing to inspect.
    auto record = v12ControlSessionRecord(op_ctx, client, "control.session.start", toJsonValue(start));
    std::exception_ptr op_err;
    try {
      operation(record.id);
    } catch (...) {
      op_err = std::current_exception();
    }
    // Its own budget: neither the operation's deadline nor an interrupt of
    // the command may keep the session from being stopped.
    std::exception_ptr stop_err;
    try {
      protocol::ControlSessionRequest stop{emptyWorkspace(), record.id};
      v12ControlSessionRecord(Context().withTimeout(stop_budget), client, "control.session.stop",
                              toJsonValue(stop));
    } catch (...) {
      stop_err = std::make_exception_ptr(wrap("stop temporary desktop control session", std::current_exception()));
    }
    if (op_err && stop_err) {
      result = joinErrors({op_err, stop_err});
    } else {
      result = op_err ? op_err : stop_err;
    }
  }
  if (!result) return;
  if (deadlineExpired(result, op_ctx)) throw wrap(std::string(kOperationTimedOut), result);
  std::rethrow_exception(result);
}

std::string readControlText(std::istream& in) {
  std::string text = readInputBounded(in, kMaxControlText);
  if (text.size() > kMaxControlText) throw Error("text exceeds the 1 MiB limit");
  return text;
}

ScopedCommandDeadline::ScopedCommandDeadline(CommandContext& c, std::chrono::nanoseconds timeout)
    : c_(c), previous_(c.ctx) {
  c_.ctx = previous_.withTimeout(timeout);
}

ScopedCommandDeadline::~ScopedCommandDeadline() {
  c_.ctx.cancel();
  c_.ctx = previous_;
}

void checkScreenTimeout(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxScreenTimeout) {
    throw Error("screen --timeout must be positive and at most 1m");
  }
}

void validateCaptureDestination(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error("screenshot destination " + quote(path) + " already exists; choose a new path");
  }
  if (errno == ENOENT) return;
  throw errnoError("stat", path);
}

EventHandler printV12Single(CommandContext& c, const std::string& terminal_type) {
  return [&c, terminal_type](const protocol::Envelope& e, const std::string& line) {
    const bool final = e.type == terminal_type || e.type == "error";
    if (c.global.json) {
      writeLine(c.out, line);
      return final;
    }
    if (e.type == "error") throw Error(protocol::errorMessageOf(e));
    if (e.type != terminal_type) return false;
    writeIndentedSortedJSON(c.out, e.payload.value_or(Json()));
    return true;
  };
}

void runV12Single(CommandContext& c, const std::string& client, const std::string& type, const Json& payload,
                  const std::string& terminal_type) {
  auto stream = v12Operation(c.ctx, client, type, payload, {terminal_type});
  scanProtocolStream(*stream, printV12Single(c, terminal_type));
}

namespace {

enum class SessionStep { kStarted, kChanged };

void printRecord(CommandContext& c, const protocol::ControlSessionRecord& r, SessionStep step) {
  if (c.global.json) {
    writeJSONValue(c.out, r);
    return;
  }
  if (step == SessionStep::kStarted) {
    std::string caps;
    for (const auto& cap : r.capabilities.value_or(std::vector<std::string>{})) caps += (caps.empty() ? "" : ",") + cap;
    c.out << fmt::format("Control session {} grants {} until {}.\n", escapeForTerminal(r.id), escapeForTerminal(caps),
                         localRFC3339(r.expires_at));
  } else {
    c.out << fmt::format("Control session {} active={} reason={}.\n", escapeForTerminal(r.id),
                         r.active ? "true" : "false", escapeForTerminal(r.stop_reason));
  }
  flushOutput(c.out);
}

std::unique_ptr<Command> newControlStartCommand() {
  auto cmd = std::make_unique<Command>("start <client>", "Start a desktop control session");
  cmd->setArgs(exactArgs(1));
  cmd->flags()
      .addStringSlice("capability", {}, "required capabilities: screen, input, clipboard, or ui")
      .required();
  cmd->flags().addDuration("ttl", kDefaultControlTTL, "session lifetime");
  cmd->setRun([](CommandContext& c) {
    auto ttl = c.flags.getDuration("ttl");
    if (ttl < kMinControlTTL || ttl > kMaxControlTTL) {
      throw Error("control session TTL must be between 5 seconds and 1 hour");
    }
    protocol::ControlSessionStart start;
    start.workspace = emptyWorkspace();
    start.capabilities = c.flags.getStrings("capability");
    start.ttl_ms = wholeMillis(ttl);
    auto record = v12ControlSessionRecord(c.ctx, c.args[0], "control.session.start", toJsonValue(start));
    printRecord(c, record, SessionStep::kStarted);
  });
  return cmd;
}

std::unique_ptr<Command> newControlRequestCommand(const std::string& name, const std::string& type,
                                                 const std::string& short_help) {
  auto cmd = std::make_unique<Command>(name + " <client> <session-id>", short_help);
  cmd->setArgs(exactArgs(2));
  cmd->setRun([type](CommandContext& c) {
    protocol::ControlSessionRequest req{emptyWorkspace(), c.args[1]};
    auto record = v12ControlSessionRecord(c.ctx, c.args[0], type, toJsonValue(req));
    printRecord(c, record, SessionStep::kChanged);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newControlCommand() {
  auto cmd = std::make_unique<Command>("control", "Manage capability-scoped desktop control sessions");
  cmd->add(newControlStartCommand());
  cmd->add(newControlRequestCommand("inspect", "control.session.inspect", "Show whether a control session is active"));
  cmd->add(newControlRequestCommand("stop", "control.session.stop", "End a control session before its lifetime"));
  cmd->add(newControlRunCommand());
  return cmd;
}

}  // namespace zorv::cli
