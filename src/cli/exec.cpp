#include "cli/exec.h"

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/repo_context.h"
#include "cli/signals.h"
#include "core/duration.h"
#include "core/text.h"

namespace zorv::cli {

namespace {

// Fires once after a bound unless stopped first; firing records the cause
// and cancels the context it guards.
class AckTimer {
 public:
  AckTimer(Context guarded, std::chrono::nanoseconds bound) : guarded_(std::move(guarded)) {
    thread_ = std::thread([this, bound] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, bound, [this] { return stopped_; })) return;
      fired_ = true;
      lock.unlock();
      guarded_.cancel();
    });
  }
  ~AckTimer() {
    stop();
    thread_.join();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  Context guarded_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::string lostOutcomeMessage(const std::string& request_id, const std::string& cause) {
  return "exec outcome unknown (request_id=" + request_id + "): " + cause +
         "; do not replay automatically; query `zorv operation status " + request_id +
         "` for a retained receipt, then verify intended state through separately authorized work";
}

std::string readStdin(std::istream& in) {
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxExecStdin) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    data.append(buf, static_cast<std::size_t>(n));
    if (in.bad()) throw Error("read stdin: input/output error");
    if (n == 0 || in.eof()) break;
  }
  // Cutting the script short and running the rest would run something else.
  if (data.size() > kMaxExecStdin) throw Error("stdin exceeds the 32 MiB limit");
  return data;
}

}  // namespace

void execAcknowledged(const Context& parent, const std::string& client, const protocol::ExecStart& payload,
                      std::chrono::nanoseconds ack_bound, const EventHandler& handler) {
  Context base = parent;
  if (payload.timeout_ms > 0) {
    std::chrono::nanoseconds timeout = saturatingMillis(payload.timeout_ms);
    base = parent.with_timeout(
        std::chrono::duration_cast<Context::Clock::duration>(saturatingAdd(timeout, kExecDeadlineSlack)));
    if (timeout < ack_bound) ack_bound = timeout;
  }
  Context ctx = base.child();
  std::string request_id(kUnavailableRequestID);
  bool result_seen = false;
  std::exception_ptr failure;
  {
    AckTimer timer(ctx, ack_bound);
    try {
      auto res = v12Operation(ctx, client, "exec.start", to_json_value(payload), {"exec.result"});
      if (std::string id = res->header("X-ZORV-Request-ID"); !id.empty()) request_id = id;
      scanProtocolStream(*res, [&](const protocol::Envelope& e, const std::string& line) {
        if (!e.request_id.empty()) request_id = e.request_id;
        if (e.type == "error" || e.type == "exec.ready" || e.type == "exec.output" || e.type == "exec.result") {
          timer.stop();
        }
        if (e.type == "exec.result") {
          try {
            protocol::DecodePayload<protocol::ExecResult>(e);
            result_seen = true;
          } catch (...) {
          }
        }
        bool done = handler(e, line);
        return done || result_seen;
      });
    } catch (...) {
      failure = std::current_exception();
    }
    timer.stop();
    if (result_seen) {
      if (failure) std::rethrow_exception(failure);
      return;
    }
    std::exception_ptr cause;
    if (timer.fired()) {
      cause = std::make_exception_ptr(Error(std::string(kExecAckTimeoutMessage)));
    } else if (ctx.done()) {
      // An interrupt (Ctrl-C) names the request like every other loss.
      bool interrupted = parent.done() && !is<DeadlineExceeded>(parent.err());
      cause = interrupted ? std::make_exception_ptr(Error("interrupted")) : ctx.err();
    } else if (failure) {
      cause = failure;
    } else {
      cause = std::make_exception_ptr(Error("unexpected EOF"));
    }
    throw Error(lostOutcomeMessage(request_id, message_of(cause)), cause);
  }
}

EventHandler execTextHandler(std::ostream& out, std::ostream& err) {
  return [&out, &err](const protocol::Envelope& e, const std::string&) -> bool {
    if (e.type == "exec.output") {
      auto o = protocol::DecodePayload<protocol::ExecOutput>(e);
      std::ostream& dest = o.stream == "stderr" ? err : out;
      dest.write(o.data.data.data(), static_cast<std::streamsize>(o.data.data.size()));
      dest.flush();
      dest.clear();  // write failures are not the command's concern
      return false;
    }
    if (e.type == "exec.result") {
      auto r = protocol::DecodePayload<protocol::ExecResult>(e);
      if (!r.error.empty()) throw Error(r.error);
      if (r.exit_code != 0) throw remoteExitError(r.exit_code);
      return true;
    }
    if (e.type == "error") {
      std::string message;
      try {
        message = protocol::DecodePayload<protocol::Error>(e).message;
      } catch (...) {
      }
      throw Error(message);
    }
    return false;
  };
}

EventHandler execJSONHandler(std::ostream& out) {
  return [&out](const protocol::Envelope& e, const std::string& line) -> bool {
    out << line << '\n';
    out.flush();
    if (!out) throw Error("write output: stream failed");
    if (e.type == "exec.result") {
      std::int64_t code = 0;
      try {
        code = protocol::DecodePayload<protocol::ExecResult>(e).exit_code;
      } catch (...) {
      }
      if (code != 0) throw remoteExitError(code);
      return true;
    }
    return e.type == "error";
  };
}

std::unique_ptr<Command> newV12ExecCommand() {
  auto cmd = std::make_unique<Command>("exec <client> [-- <command>]",
                                       "Run a command with the claimed client account privileges");
  cmd->flags().add_string("shell", "auto", "shell: auto, powershell, cmd, or sh");
  cmd->flags().add_string("runtime", "", "stdin runtime: node or python");
  cmd->flags().add_string("cwd", "", "remote working directory; relative paths use the inferred repository or client home");
  cmd->flags().add_duration("timeout", kExecDefaultTimeout, "command timeout; 0 disables");
  cmd->flags().add_bool("stdin", false, "execute script content read from stdin");
  cmd->set_run([](CommandContext& c) {
    bool use_stdin = c.flags.get_bool("stdin");
    if (c.args.empty()) throw Error("client is required");
    if (c.args.size() == 1 && !use_stdin) throw Error("command is required unless --stdin is used");
    const std::string& runtime = c.flags.get_string("runtime");
    if (!runtime.empty() && c.flags.changed("shell")) {
      throw Error("--runtime and explicit --shell are mutually exclusive");
    }
    protocol::ExecStart payload;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      if (i > 1) payload.command += ' ';
      payload.command += c.args[i];
    }
    payload.shell = c.flags.get_string("shell");
    payload.runtime = runtime;
    payload.stdin_script = use_stdin;
    payload.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.flags.get_duration("timeout")).count();
    const std::string& cwd = c.flags.get_string("cwd");
    payload.allow_absolute_cwd = isRemoteAbsolutePath(cwd);
    if (use_stdin) payload.stdin_data.data = readStdin(c.in);
    RepoContext context = inferV12RepoContext(cwd);
    payload.workspace = std::move(context.workspace);
    payload.cwd = std::move(context.cwd);
    EventHandler handler = c.global.json ? execJSONHandler(c.out) : execTextHandler(c.out, c.err);
    // Ctrl-C ends the wait, so the lost-outcome message names the request.
    SignalContext signals(Context::background());
    execAcknowledged(signals.context(), c.args[0], payload, kExecAcknowledgeBound, handler);
  });
  return cmd;
}

}  // namespace zorv::cli
