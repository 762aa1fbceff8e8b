#include "agent/exec.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/evidence.h"
#include "agent/outcomes.h"
#include "agent/session_link.h"
#include "agent/workspace.h"
#include "core/duration.h"
#include "core/fs.h"
#include "core/scope.h"
#include "core/text.h"
#include "protocol/exec.h"
#include "remoteexec/process.h"

namespace zorv::agent {

// The input side of one running command. Its pipe is written by a thread of
// its own, piece by piece in arrival order, so a command that stops reading
// holds up neither the connection's read loop nor a later "cancel".
class CommandInput {
 public:
  struct Piece {
    std::string data;
    bool eof = false;
    bool feed = false;  // the start payload's stdin_data, not an "exec.stdin"
  };
  // failed gets the piece, the step ("write command stdin" or "close command
  // stdin") and the failure.
  using Failed = std::function<void(const Piece&, const char* step, std::exception_ptr)>;

  CommandInput(std::shared_ptr<remoteexec::Process> proc, Failed failed)
      : proc_(std::move(proc)), failed_(std::move(failed)) {}
  ~CommandInput() { finish(); }
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // Queues a piece; false (nothing queued) when more than
  // kMaxQueuedCommandInput bytes of "exec.stdin" data would wait (the start
  // payload's own input always goes in). Never blocks on the pipe.
  bool push(Piece p) {
    std::unique_lock lock(mu_);
    if (finished_) {
      // The input is closed already, so writing cannot block.
      lock.unlock();
      apply(p);
      return true;
    }
    if (!p.feed && queued_ + p.data.size() > kMaxQueuedCommandInput) return false;
    queued_ += p.data.size();
    queue_.push_back(std::move(p));
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    cv_.notify_one();
    return true;
  }

  // Once the command's input is closed: lets the writer fail what is still
  // queued and waits for it.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || finished_; });
      if (queue_.empty()) return;
      Piece p = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= p.data.size();
      lock.unlock();
      apply(p);
      lock.lock();
    }
  }

  void apply(const Piece& p) {
    if (!p.data.empty()) {
      try {
        proc_->writeStdin(p.data);
      } catch (...) {
        failed_(p, "write command stdin", std::current_exception());
        return;
      }
    }
    if (p.eof) {
      try {
        proc_->closeStdin();
      } catch (...) {
        failed_(p, "close command stdin", std::current_exception());
      }
    }
  }

  std::shared_ptr<remoteexec::Process> proc_;
  Failed failed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::size_t queued_ = 0;
  bool finished_ = false;
  std::thread writer_;
};

namespace {

// How long a command may wait at its workspace's gate: its sender stops
// waiting for the first answer after the acknowledgement bound, or the
// command's shorter timeout, and a refusal must reach it before then.
std::chrono::nanoseconds gateWaitOf(const protocol::ExecStart& req) {
  std::chrono::nanoseconds bound = protocol::kExecAcknowledgeBound;
  if (req.timeout_ms > 0) bound = std::min(bound, saturatingMillis(req.timeout_ms));
  return bound * 2 / 3;
}

}  // namespace

void ExecHandler::startExec(const std::string& request_id, const protocol::ExecStart& req) {
  protocol::Envelope route = outcome_route;
  route.request_id = request_id;
  CommandOutcomeStore* outcomes = session_.agent().outcomes();
  if (outcomes && !route.session_id.empty()) {
    try {
      outcomes->reserve(route);
    } catch (...) {
      session_.sendError(request_id, wrap("retain command outcome before execution", std::current_exception()).what());
      return;
    }
  }

  CommandSlots& slots = *session_.agent().commandSlots();
  if (!slots.tryAcquire()) {
    sendExecResult(request_id, req,
                   protocol::refusedResult(fmt::format("maximum of {} concurrent commands reached", slots.capacity())));
    return;
  }

  std::optional<Context> registered = session_.register_(request_id);
  if (!registered) {
    // The reservation stays without a result: the identity is not run again.
    slots.release();
    session_.sendError(request_id, "request id is already running");
    return;
  }
  // The workspace may first need a rollback, which takes as long as the
  // sync it undoes: not on the read loop.
  session_.go([this, request_id, req, rctx = *registered, arrived = Context::Clock::now()] {
    runExec(request_id, req, rctx, arrived);
  });
}

void ExecHandler::runExec(const std::string& request_id, const protocol::ExecStart& req, const Context& rctx,
                          Context::Clock::time_point arrived) {
  protocol::Envelope route = outcome_route;
  route.request_id = request_id;
  CommandOutcomeStore* outcomes = session_.agent().outcomes();
  auto answer = [&](const protocol::ExecResult& result) {
    session_.unregister(request_id);
    rctx.cancel();
    session_.agent().commandSlots()->release();
    sendExecResult(request_id, req, result);
  };
  auto refuse = [&](std::exception_ptr err) { answer(protocol::refusedResult(messageOf(err))); };

  // Held until the command has started: no install or rollback changes the
  // tree meanwhile.
  EnteredWorkspace entered;
  try {
    entered = enterWorkspace(session_.agent(), req.workspace, rctx, gateWaitOf(req), arrived);
  } catch (...) {
    refuse(std::current_exception());
    return;
  }
  const std::string& dir = entered.dir;

  const std::chrono::nanoseconds timeout =
      req.timeout_ms > 0 ? saturatingMillis(req.timeout_ms) : std::chrono::nanoseconds::zero();
  session_.agent().logger().info("remote command started", {{"request_id", request_id},
                                                            {"workspace_id", req.workspace.id},
                                                            {"workspace_name", req.workspace.name},
                                                            {"workspace", dir},
                                                            {"shell", req.shell},
                                                            {"runtime", req.runtime},
                                                            {"stdin", req.stdin_script},
                                                            {"cwd", req.cwd},
                                                            {"timeout", timeout}});

  remoteexec::Options opts;
  opts.command = req.command;
  opts.shell = req.shell;
  opts.runtime = req.runtime;
  opts.use_stdin = req.stdin_script;
  opts.workspace = dir;
  opts.cwd = req.cwd;
  opts.allow_absolute_cwd = req.allow_absolute_cwd;
  // As over a remote shell, the outcome waits for every holder of the
  // output, within the command's time limit.
  opts.await_output = true;
  // What the command starts, however far from it, is known as the claim's.
  opts.env = remoteexec::sessionMark(outcome_route.session_id);

  // Output goes out under the request context; a piece that cannot be
  // written (the request was cancelled) is dropped. It waits until
  // "exec.ready" has gone out, so the parent never sees a chunk before the
  // acknowledgement.
  std::promise<void> ready_sent;
  std::shared_future<void> ready = ready_sent.get_future().share();
  ScopeExit announce([&] { ready_sent.set_value(); });
  auto output = [this, request_id, rctx, ready](std::string_view stream, std::string chunk) {
    ready.wait();
    try {
      session_.peer().writeMessage(rctx, "exec.output", request_id,
                                protocol::ExecOutput{std::string(stream), Bytes{std::move(chunk)}});
    } catch (...) {
    }
  };
  std::shared_ptr<remoteexec::Process> proc;
  try {
    entered.checkInTime();
    proc = remoteexec::start(opts, output);
  } catch (const remoteexec::StartedThenStopped& e) {
    answer(protocol::ranResult(-1, e.ran(), false, false, e.what()));
    return;
  } catch (...) {
    refuse(std::current_exception());
    return;
  }
  entered.hold = {};
  // An agent that is killed now leaves the reservation open; the one that
  // starts next finishes it and stops this group if it is still running.
  if (outcomes && !route.session_id.empty()) {
    auto leader = remoteexec::processIdentity(proc->pid());
    try {
      outcomes->recordProcess(route, proc->pid(), leader.start_ticks, leader.boot_id);
    } catch (...) {
      session_.agent().logger().warn("command process group could not be retained",
                                     {{"request_id", request_id}, {"error", std::current_exception()}});
    }
  }
  // A failed feed of stdin_data stops the command like a cancel; a failed
  // "exec.stdin" is answered.
  auto input = std::make_shared<CommandInput>(
      proc, [this, request_id, rctx](const CommandInput::Piece& p, const char* step, std::exception_ptr err) {
        if (p.feed) {
          rctx.cancel();
          return;
        }
        session_.sendError(request_id, wrap(step, err).what());
      });
  // The command reads exactly stdin_data, then the end of its input; any
  // "exec.stdin" data queues behind it.
  if (req.stdin_script) input->push({.data = req.stdin_data.data, .eof = true, .feed = true});
  {
    std::lock_guard lock(mu_);
    running_[request_id] = input;
  }
  try {
    session_.peer().writeMessage(rctx, "exec.ready", request_id, protocol::ExecReady{proc->pid()});
  } catch (...) {
  }

  session_.go([this, request_id, req, proc, input, rctx, timeout] {
    waitExec(request_id, req, proc, input, rctx, timeout);
  });
}

void ExecHandler::waitExec(const std::string& request_id, const protocol::ExecStart& req,
                           const std::shared_ptr<remoteexec::Process>& proc, const std::shared_ptr<CommandInput>& input,
                           const Context& rctx, std::chrono::nanoseconds timeout) {
  remoteexec::Result result = proc->wait(rctx, timeout);
  proc->closeStdin();
  input->finish();

  session_.evidence().retainCommand(result, session_.agent().jobs(), session_.agent().logger());
  // What left the command's group and was adopted is known only here: on
  // disk before the end is answered, a later run of the agent ends it too.
  session_.agent().jobs().retainAdopted(outcome_route.session_id);
  sendExecResult(request_id, req,
                 protocol::ranResult(result.exit_code, result.duration, result.cancelled, result.timed_out,
                                     messageOf(result.err)),
                 &result);

  {
    std::lock_guard lock(mu_);
    running_.erase(request_id);
  }
  rctx.cancel();
  session_.unregister(request_id);
  session_.agent().commandSlots()->release();
}

void ExecHandler::sendExecResult(const std::string& request_id, const protocol::ExecStart& req,
                                 const protocol::ExecResult& out, const remoteexec::Result* ran) {
  const remoteexec::Result none;
  const remoteexec::Result& result = ran ? *ran : none;
  const std::chrono::milliseconds duration(out.duration_ms);
  protocol::Envelope route = outcome_route;
  route.request_id = request_id;
  CommandOutcomeStore* outcomes = session_.agent().outcomes();
  if (outcomes && !route.session_id.empty()) {
    try {
      outcomes->complete(route, out);
    } catch (...) {
      session_.agent().logger().error("command outcome could not be retained",
                                      {{"request_id", request_id}, {"error", std::current_exception()}});
    }
  }
  session_.agent().logger().info("remote command finished", {{"request_id", request_id},
                                                             {"workspace_id", req.workspace.id},
                                                             {"workspace_name", req.workspace.name},
                                                             {"shell", result.shell},
                                                             {"runtime", result.runtime},
                                                             {"executable", result.executable},
                                                             {"exit_code", out.exit_code},
                                                             {"duration", std::chrono::nanoseconds(duration)},
                                                             {"cancelled", out.cancelled},
                                                             {"timed_out", out.timed_out},
                                                             {"error", out.error}});
  // Under the session's context, so a cancelled command still reports; a
  // lost write is made good by the retained receipt.
  try {
    session_.peer().writeMessage(session_.ctx(), "exec.result", request_id, out);
  } catch (...) {
  }
}

void ExecHandler::writeExecStdin(const std::string& request_id, const protocol::ExecStdin& req) {
  std::shared_ptr<CommandInput> input;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(request_id);
    if (it != running_.end()) input = it->second;
  }
  if (!input) {
    session_.sendError(request_id, "stdin target is not running");
    return;
  }
  if (req.data.empty() && !req.eof) return;
  if (!input->push({.data = req.data.data, .eof = req.eof})) {
    session_.sendError(request_id, "write command stdin: too much command input is waiting");
  }
}

void ExecHandler::startJob(const std::string& request_id, const protocol::JobStart& req) {
  // Not on the read loop, as for a command.
  session_.go([this, request_id, req] { runJobStart(request_id, req); });
}

void ExecHandler::runJobStart(const std::string& request_id, const protocol::JobStart& req) {
  try {
    // Held until the job has started, as for a command.
    EnteredWorkspace entered = enterWorkspace(session_.agent(), req.workspace, session_.ctx());
    protocol::JobRecord record;
    try {
      entered.checkInTime();
      record = session_.agent().jobs().start(entered.dir, req);
    } catch (...) {
      session_.agent().logger().error("remote job start failed",
                                      {{"request_id", request_id},
                                       {"workspace_id", req.workspace.id},
                                       {"workspace_name", req.workspace.name},
                                       {"cwd", req.cwd},
                                       {"argv_count", req.argv ? req.argv->size() : 0},
                                       {"error", std::current_exception()}});
      throw;
    }
    entered.hold = {};
    session_.reply("job.record", request_id, toJsonValue(record));
  } catch (...) {
    session_.sendError(request_id, std::current_exception());
  }
}

void ExecHandler::inspectJob(const std::string& request_id, const protocol::JobRequest& req) {
  try {
    session_.reply("job.record", request_id, toJsonValue(session_.agent().jobs().inspect(req.job_id)));
  } catch (...) {
    session_.sendError(request_id, std::current_exception());
  }
}

void ExecHandler::runRegistered(const std::string& request_id, std::function<void(const Context&)> body) {
  auto ctx = session_.register_(request_id);
  if (!ctx) {
    session_.sendError(request_id, "request id is already running");
    return;
  }
  session_.go([this, request_id, ctx = *ctx, body = std::move(body)] {
    try {
      body(ctx);
    } catch (...) {
      session_.sendError(request_id, std::current_exception());
    }
    ctx.cancel();
    session_.unregister(request_id);
  });
}

void ExecHandler::stopJob(const std::string& request_id, const protocol::JobRequest& req) {
  runRegistered(request_id, [this, request_id, req](const Context& ctx) {
    auto record = session_.agent().jobs().stop(ctx, req.job_id);
    session_.reply("job.record", request_id, toJsonValue(record));
  });
}

void ExecHandler::logsJob(const std::string& request_id, const protocol::JobLogs& req) {
  runRegistered(request_id, [this, request_id, req](const Context& ctx) {
    try {
      session_.agent().jobs().streamLogs(ctx, req.job_id, req.follow, [&](const protocol::JobLog& chunk) {
        session_.peer().writeMessage(ctx, "job.log", request_id, chunk);
      });
    } catch (...) {
      if (!is<Canceled>(std::current_exception())) throw;
    }
    session_.reply("job.logs_done", request_id, toJsonValue(protocol::JobLogsDone{req.job_id}));
  });
}

}  // namespace zorv::agent
