#include "cli/exec.h"

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/commands.h"
#include "cli/daemon_check.h"
#include "cli/errors.h"
#include "cli/operation.h"
#include "cli/output.h"
#include "cli/repo_context.h"
#include "cli/unreached.h"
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

// A request that provably never reached the client: the cause and, when
// known, the next step; the outcome is not unknown.
[[noreturn]] void throwNotReached(const std::string& client, const std::exception_ptr& cause) {
  std::string message = "exec did not reach client " + quote(client) + ": " + messageOf(cause);
  if (std::string step = nextStepFor(client); !step.empty()) message += "; " + step;
  throw Error(message, cause);
}

// Whether the relay never admitted the request: it keeps a receipt of every
// exec it handed to a client, so "not_found" right after the send proves the
// client never got it. Any doubt answers false.
bool neverAdmitted(const std::string& request_id) {
  try {
    fleetapi::MachineAccess api = v12ParentAPI();
    Context ctx = Context().withTimeout(kOperationStatusTimeout);
    return readOperationStatus(ctx, api.client, request_id, api.profile.device_id).status == "not_found";
  } catch (...) {
    return false;
  }
}

std::string readStdin(std::istream& in) {
  std::string data = readInputBounded(in, kMaxExecStdin);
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
    base = parent.withTimeout(saturatingAdd(timeout, kExecDeadlineSlack));
    if (timeout < ack_bound) ack_bound = timeout;
  }
  Context ctx = base.child();
  // No enrollment or no daemon: nothing can be sent.
  requireParentDaemon();
  std::string request_id(kUnavailableRequestID);
  bool result_seen = false;
  // Whether the client answered anything; an "error" before that may come
  // from the relay refusing to route the request.
  bool client_answered = false;
  bool error_first = false;
  std::exception_ptr failure;
  {
    AckTimer timer(ctx, ack_bound);
    std::unique_ptr<ControlResponse> res;
    try {
      res = v12Operation(ctx, client, "exec.start", toJsonValue(payload), {"exec.result"});
    } catch (...) {
      // The daemon answers a refusal before it sends anything; a broken
      // connection or a cancelled wait leaves that open.
      auto err = std::current_exception();
      timer.stop();
      if (!is<net::TransportError>(err) && !ctx.done()) throwNotReached(client, err);
      failure = err;
    }
    try {
      if (!res) std::rethrow_exception(failure);
      if (std::string id = res->header("X-ZORV-Request-ID"); !id.empty()) request_id = id;
      scanProtocolStream(*res, [&](const protocol::Envelope& e, const std::string& line) {
        if (!e.request_id.empty()) request_id = e.request_id;
        if (e.type == "error" && !client_answered) error_first = true;
        if (e.type == "exec.ready" || e.type == "exec.output" || e.type == "exec.result") client_answered = true;
        if (e.type == "error" || e.type == "exec.ready" || e.type == "exec.output" || e.type == "exec.result") {
          timer.stop();
        }
        if (e.type == "exec.result") {
          try {
            protocol::decodePayload<protocol::ExecResult>(e);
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
    if (error_first && !timer.fired() && request_id != kUnavailableRequestID && neverAdmitted(request_id)) {
      throwNotReached(client, cause);
    }
    throw Error(lostOutcomeMessage(request_id, messageOf(cause)), cause);
  }
}

EventHandler execTextHandler(std::ostream& out, std::ostream& err, std::chrono::nanoseconds timeout) {
  return [&out, &err, timeout](const protocol::Envelope& e, const std::string&) -> bool {
    if (e.type == "exec.output") {
      auto o = protocol::decodePayload<protocol::ExecOutput>(e);
      std::ostream& dest = o.stream == "stderr" ? err : out;
      dest.write(o.data.data.data(), static_cast<std::streamsize>(o.data.data.size()));
      dest.flush();
      dest.clear();  // write failures are not the command's concern
      return false;
    }
    if (e.type == "exec.result") {
      auto r = protocol::decodePayload<protocol::ExecResult>(e);
      // The runner's own words for it are "context deadline exceeded".
      if (r.timed_out && timeout > 0ns) throw Error("remote command timed out after " + formatDuration(timeout));
      if (!r.error.empty()) throw Error(r.error);
      if (r.exit_code != 0) throw RemoteExitError(r.exit_code);
      return true;
    }
    if (e.type == "error") throw Error(protocol::errorMessageOf(e));
    return false;
  };
}

EventHandler execJSONHandler(std::ostream& out) {
  return [&out](const protocol::Envelope& e, const std::string& line) -> bool {
    writeLine(out, line);
    if (e.type == "exec.result") {
      std::int64_t code = 0;
      try {
        code = protocol::decodePayload<protocol::ExecResult>(e).exit_code;
      } catch (...) {
      }
      if (code != 0) throw RemoteExitError(code);
      return true;
    }
    return e.type == "error";
  };
}

std::unique_ptr<Command> newV12ExecCommand() {
  auto cmd = std::make_unique<Command>("exec <client> [-- <command>]",
                                       "Run a command with the claimed client account privileges");
  cmd->setLong(
      "Run one command on a claimed client, in its copy of the worktree you stand in (see `zorv sync`); the remote "
      "exit code is the exit status.\n\n"
      "As with ssh, the words after `--` are joined with spaces and the client's shell runs the line (--shell; auto "
      "is sh): quote for the remote shell what it must see as one word. `zorv exec box -- sh -c 'echo one; echo "
      "two'` runs `sh -c echo one` and then `echo two`; write `zorv exec box -- \"sh -c 'echo one; echo two'\"`.\n\n"
      "Standard input is read and sent only with --stdin, and is then the script that runs (by the shell, or by "
      "--runtime node or python) in place of a command; without --stdin the command gets no input.");
  cmd->setExample(
      "  # in a worktree synced with `zorv sync box`; the exit code is the remote one\n"
      "  zorv exec box -- make test\n"
      "  zorv exec box --cwd src --timeout 10m -- npm ci\n"
      "  zorv exec box --shell sh -- 'ls -l | wc -l'\n"
      "  echo 'print(6*7)' | zorv exec box --runtime python --stdin\n");
  cmd->flags().addString("shell", "auto", "shell: auto, powershell, cmd, or sh");
  cmd->flags().addString("runtime", "", "stdin runtime: node or python");
  cmd->flags().addString("cwd", "", "remote working directory; relative paths use the inferred repository or client home");
  cmd->flags().addDuration("timeout", kExecDefaultTimeout, "command timeout; 0 disables");
  cmd->flags().addBool("stdin", false, "execute script content read from stdin");
  // Ctrl-C ends the wait, so the lost-outcome message names the request.
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    bool use_stdin = c.flags.getBool("stdin");
    if (c.args.empty()) throw Error("client is required");
    if (c.args.size() == 1 && !use_stdin) throw Error("command is required unless --stdin is used");
    const std::string& runtime = c.flags.getString("runtime");
    if (!runtime.empty() && c.flags.changed("shell")) {
      throw Error("--runtime and explicit --shell are mutually exclusive");
    }
    protocol::ExecStart payload;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      if (i > 1) payload.command += ' ';
      payload.command += c.args[i];
    }
    payload.shell = c.flags.getString("shell");
    payload.runtime = runtime;
    payload.stdin_script = use_stdin;
    payload.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.flags.getDuration("timeout")).count();
    const std::string& cwd = c.flags.getString("cwd");
    payload.allow_absolute_cwd = isRemoteAbsolutePath(cwd);
    if (use_stdin) payload.stdin_data.data = readStdin(c.in);
    RepoContext context = inferV12RepoContext(cwd);
    payload.workspace = std::move(context.workspace);
    payload.cwd = std::move(context.cwd);
    EventHandler handler = c.global.json ? execJSONHandler(c.out)
                                         : execTextHandler(c.out, c.err, std::chrono::milliseconds(payload.timeout_ms));
    execAcknowledged(c.ctx, c.args[0], payload, kExecAcknowledgeBound, handler);
  });
  return cmd;
}

}  // namespace zorv::cli
