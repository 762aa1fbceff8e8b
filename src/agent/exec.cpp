// Remote commands: "exec.start" is admitted on the read loop (durable
// outcome, slot, registration, workspace, process start, "exec.ready") and a
// task of the session waits for the command and reports "exec.result".
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/outcomes.h"
#include "agent/session.h"
#include "core/duration.h"
#include "core/fs.h"
#include "core/scope.h"
#include "core/text.h"
#include "fleetstate/profile.h"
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

// The result of a command refused before it started.
remoteexec::Result refusal(std::exception_ptr err) {
  remoteexec::Result r;
  r.exit_code = -1;
  r.err = std::move(err);
  return r;
}

}  // namespace

std::pair<std::string, std::string> Session::workspacePaths(const protocol::WorkspaceRef& ws) {
  if (ws.id.empty()) return {agent_.fleetHome(), ""};
  std::string dir = fleetstate::clientRepoDestination(agent_.fleetHome(), ws.parent_id, ws.slug, ws.id);
  std::string state_path = fleetstate::managedStatePath(agent_.fleetProfile().device_id, ws.parent_id, ws.id);
  return {dir, state_path};
}

std::string Session::syncedWorkspace(const protocol::WorkspaceRef& ws) {
  auto [dir, statePath] = workspacePaths(ws);
  if (statePath.empty()) return dir;
  struct stat st;
  if (::lstat(statePath.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw errorf("workspace {} has not been synced on this child; run `zorv sync` first", quote(ws.name));
    }
    throw wrap("inspect workspace sync state", std::make_exception_ptr(errnoError("lstat", statePath)));
  }
  return dir;
}

void Session::startExec(const std::string& request_id, const protocol::ExecStart& req) {
  protocol::Envelope route = outcome_route;
  route.request_id = request_id;
  CommandOutcomeStore* outcomes = agent_.outcomes();
  if (outcomes && !route.session_id.empty()) {
    try {
      outcomes->reserve(route);
    } catch (...) {
      sendError(request_id, wrap("retain command outcome before execution", std::current_exception()).what());
      return;
    }
  }

  CommandSlots& slots = *agent_.commandSlots();
  if (!slots.tryAcquire()) {
    sendExecResult(request_id, req,
                   refusal(std::make_exception_ptr(
                       errorf("maximum of {} concurrent commands reached", slots.capacity()))));
    return;
  }

  std::optional<Context> registered = register_(request_id);
  if (!registered) {
    // The reservation stays without a result: the identity is not run again.
    slots.release();
    sendError(request_id, "request id is already running");
    return;
  }
  const Context rctx = *registered;
  auto refuse = [&](std::exception_ptr err) {
    unregister(request_id);
    rctx.cancel();
    slots.release();
    sendExecResult(request_id, req, refusal(std::move(err)));
  };

  if (req.timeout_ms < 0) {
    refuse(std::make_exception_ptr(Error(std::string(kNegativeTimeout))));
    return;
  }
  std::string dir;
  try {
    dir = syncedWorkspace(req.workspace);
  } catch (...) {
    refuse(std::current_exception());
    return;
  }

  const std::chrono::nanoseconds timeout =
      req.timeout_ms > 0 ? saturatingMillis(req.timeout_ms) : std::chrono::nanoseconds::zero();
  agent_.logger().info("remote command started", {{"request_id", request_id},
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

  // Output goes out at once under the request context; a piece that cannot
  // be written (the request was cancelled) is dropped.
  std::weak_ptr<Session> weak = weak_from_this();
  // Output waits until "exec.ready" has gone out, so the parent never sees a
  // chunk before the acknowledgement.
  std::promise<void> ready_sent;
  std::shared_future<void> ready = ready_sent.get_future().share();
  ScopeExit announce([&] { ready_sent.set_value(); });
  auto output = [weak, request_id, rctx, ready](std::string_view stream, std::string chunk) {
    ready.wait();
    auto self = weak.lock();
    if (!self) return;
    try {
      self->peer_->writeMessage(rctx, "exec.output", request_id,
                                protocol::ExecOutput{std::string(stream), Bytes{std::move(chunk)}});
    } catch (...) {
    }
  };
  std::shared_ptr<remoteexec::Process> proc;
  try {
    proc = remoteexec::start(opts, output);
  } catch (...) {
    refuse(std::current_exception());
    return;
  }
  // An agent that is killed now leaves the reservation open; the one that
  // starts next finishes it and stops this group if it is still running.
  if (outcomes && !route.session_id.empty()) {
    auto stat = remoteexec::readProcStat(proc->pid());
    try {
      outcomes->recordProcess(route, proc->pid(), stat ? stat->start_ticks : 0);
    } catch (...) {
      agent_.logger().warn("command process group could not be retained",
                           {{"request_id", request_id}, {"error", std::current_exception()}});
    }
  }
  // A failed feed of stdin_data stops the command like a cancel; a failed
  // "exec.stdin" is answered.
  auto input = std::make_shared<CommandInput>(
      proc, [weak, request_id, rctx](const CommandInput::Piece& p, const char* step, std::exception_ptr err) {
        if (p.feed) {
          rctx.cancel();
          return;
        }
        if (auto self = weak.lock()) self->sendError(request_id, wrap(step, err).what());
      });
  // The command reads exactly stdin_data, then the end of its input; any
  // "exec.stdin" data queues behind it.
  if (req.stdin_script) input->push({req.stdin_data.data, true, true});
  {
    std::lock_guard lock(exec_mu);
    exec_processes[request_id] = input;
  }
  try {
    peer_->writeMessage(rctx, "exec.ready", request_id, protocol::ExecReady{proc->pid()});
  } catch (...) {
  }

  auto self = shared_from_this();
  go([self, request_id, req, proc, input, rctx, timeout] {
    self->waitExec(request_id, req, proc, input, rctx, timeout);
  });
}

void Session::waitExec(const std::string& request_id, const protocol::ExecStart& req,
                       const std::shared_ptr<remoteexec::Process>& proc, const std::shared_ptr<CommandInput>& input,
                       const Context& rctx, std::chrono::nanoseconds timeout) {
  remoteexec::Result result = proc->wait(rctx, timeout);
  proc->closeStdin();
  input->finish();

  retainCommandEvidence(result);
  sendExecResult(request_id, req, result);

  {
    std::lock_guard lock(exec_mu);
    exec_processes.erase(request_id);
  }
  rctx.cancel();
  unregister(request_id);
  agent_.commandSlots()->release();
}

void Session::retainCommandEvidence(const remoteexec::Result& result) {
  if (!result.cancelled || result.termination_verified) return;
  std::exception_ptr save_err;
  {
    // terminationMu before the job manager's lock, as the claim cleanup does.
    std::lock_guard lock(termination_mu);
    termination_failed = true;
    unverified_pids.insert(unverified_pids.end(), result.remaining_pids.begin(), result.remaining_pids.end());
    CommandCleanupEvidence evidence;
    evidence.duration = result.duration;
    evidence.timed_out = result.timed_out;
    evidence.process_tree = result.process_tree;
    evidence.remaining_pids = result.remaining_pids;
    auto [id, err] = agent_.jobs().retainCommandCleanup(evidence);
    if (!id.empty()) {
      command_cleanup_ids.push_back(id);
    } else {
      cleanup_identity_missing = true;
    }
    save_err = err;
  }
  if (save_err) agent_.logger().error("command cleanup evidence could not be saved", {{"error", save_err}});
}

void Session::sendExecResult(const std::string& request_id, const protocol::ExecStart& req,
                             const remoteexec::Result& result) {
  protocol::ExecResult out;
  out.exit_code = result.exit_code;
  out.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration).count();
  out.cancelled = result.cancelled;
  out.timed_out = result.timed_out;
  out.error = messageOf(result.err);

  protocol::Envelope route = outcome_route;
  route.request_id = request_id;
  CommandOutcomeStore* outcomes = agent_.outcomes();
  if (outcomes && !route.session_id.empty()) {
    try {
      outcomes->complete(route, out);
    } catch (...) {
      agent_.logger().error("command outcome could not be retained",
                            {{"request_id", request_id}, {"error", std::current_exception()}});
    }
  }
  agent_.logger().info("remote command finished", {{"request_id", request_id},
                                                    {"workspace_id", req.workspace.id},
                                                    {"workspace_name", req.workspace.name},
                                                    {"shell", result.shell},
                                                    {"runtime", result.runtime},
                                                    {"executable", result.executable},
                                                    {"exit_code", out.exit_code},
                                                    {"duration", result.duration},
                                                    {"cancelled", out.cancelled},
                                                    {"timed_out", out.timed_out},
                                                    {"error", out.error}});
  // Under the session's context, so a cancelled command still reports; a
  // lost write is made good by the retained receipt.
  try {
    peer_->writeMessage(ctx_, "exec.result", request_id, out);
  } catch (...) {
  }
}

void Session::writeExecStdin(const std::string& request_id, const protocol::ExecStdin& req) {
  std::shared_ptr<CommandInput> input;
  {
    std::lock_guard lock(exec_mu);
    auto it = exec_processes.find(request_id);
    if (it != exec_processes.end()) input = it->second;
  }
  if (!input) {
    sendError(request_id, "stdin target is not running");
    return;
  }
  if (req.data.empty() && !req.eof) return;
  if (!input->push({req.data.data, req.eof, false})) {
    sendError(request_id, "write command stdin: too much command input is waiting");
  }
}

}  // namespace zorv::agent
