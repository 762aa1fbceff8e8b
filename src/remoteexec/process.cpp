#include "remoteexec/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/reaper.h"
#include "core/scope.h"

extern char** environ;

namespace zorv::remoteexec {

namespace {

using Clock = std::chrono::steady_clock;

// Size of one read from an output pipe.
constexpr size_t kOutputChunk = 32 * 1024;
// After the command has exited, how long output still coming through its
// pipes is read: it is written by descendants that hold them, which must not
// keep the command's outcome waiting.
constexpr std::chrono::milliseconds kOutputDrainLimit{1000};
// Without a pidfd to wait on, how often the command's exit is looked for.
constexpr std::chrono::milliseconds kExitPollInterval{50};

// Immortal: tasks may read them while the program exits.
std::mutex& settingsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
Settings& settingsValue() {
  static auto* value = new Settings();
  return *value;
}

// The one outcome of waiting for the operating-system process.
struct Outcome {
  enum Kind { kExited, kSignaled, kFailed } kind = kFailed;
  int status = 0;
  std::exception_ptr err;
};

Outcome failed(const std::string& message) {
  return Outcome{Outcome::kFailed, 0, std::make_exception_ptr(Error(message))};
}

// The write end of a standard-input pipe. It is closed when the last user
// lets go, so a write in progress never finds its descriptor number reused;
// closing wakes such a write through the wake pipe.
struct StdinPipe {
  UniqueFd fd;
  Pipe wake;
  std::atomic<bool> closing{false};
};

std::string displayName(const BuiltCommand& cmd) {
  if (!cmd.runtime.empty()) return cmd.runtime;
  if (!cmd.shell.empty()) return cmd.shell;
  auto slash = cmd.path.rfind('/');
  return slash == std::string::npos ? cmd.path : cmd.path.substr(slash + 1);
}

// "pipe: too many open files".
std::exception_ptr pipeError() {
  std::string m = std::generic_category().message(errno);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return std::make_exception_ptr(Error("pipe: " + m));
}

// A pipe, or the failure in the wording above.
Pipe openPipe(int extra_flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) std::rethrow_exception(pipeError());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// This program's environment with the entries set over it; nothing (this
// program's own) when there are none.
std::optional<std::vector<std::string>> commandEnvironment(const std::vector<std::string>& set) {
  if (set.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace

Settings currentSettings() {
  std::lock_guard lock(settingsMu());
  return settingsValue();
}

void setSettings(const Settings& s) {
  std::lock_guard lock(settingsMu());
  settingsValue() = s;
}

struct Process::State : std::enable_shared_from_this<Process::State> {
  pid_t pid = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;  // the single-slot done channel
  bool exited = false;    // the waiter saw the exit; the zombie pins the group id
  bool finished = false;  // the owner is done signalling the group
  bool reaped = false;
  // Listings in progress that rely on the pid and group id naming this
  // command: reaping waits for them, without a lock held across their reads.
  int pins = 0;

  // Written when the owner lets go, so the pump ends.
  Pipe stop;
  // Written when the wait starts stopping the command: output that is still
  // awaited is then only drained.
  Pipe cut;
  bool await_output = false;
  // The inodes of the output pipes, by which their holders are found.
  std::vector<std::uint64_t> pipes;
  // The leader as started: its start tells its own processes from older ones.
  ProcessInfo leader;
  // The pump let go of output pipes that something still held open.
  bool pipes_held = false;

  std::mutex stdin_mu;
  std::shared_ptr<StdinPipe> stdin_pipe;
  std::mutex stdin_write_mu;

  // Reaping is held back until the owner is finished, so the group id
  // cannot be reused by an unrelated process while signals still go to it.
  void reapLocked() {
    if (reaped || !exited || !finished || pins > 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    untrackChild(pid);
    reaped = true;
  }

  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    reapLocked();
  }

  // Waits for the outcome until ctx ends (when given) or until passes.
  std::optional<Outcome> take(const Context* ctx, std::optional<Clock::time_point> until) {
    CancelRegistration reg;
    if (ctx != nullptr) {
      // A callback already running when take returns must not outlive the state.
      reg = ctx->onCancel([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu);
          self->cv.notify_all();
        }
      });
    }
    std::unique_lock lock(mu);
    auto ready = [&] { return outcome.has_value() || (ctx != nullptr && ctx->done()); };
    if (until) {
      cv.wait_until(lock, *until, ready);
    } else {
      cv.wait(lock, ready);
    }
    if (!outcome) return std::nullopt;
    auto o = std::move(*outcome);
    outcome.reset();
    return o;
  }
};

namespace {

// The command's exit, seen without reaping it: the zombie keeps the pid and
// the group id ours until the owner is done signalling them. With WNOHANG,
// nothing while it runs.
struct Exit {
  Outcome outcome;
  bool reapable = false;
};
std::optional<Exit> lookForExit(pid_t pid, int flags) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Exit{Outcome{Outcome::kFailed, 0, std::make_exception_ptr(errnoError("wait", std::to_string(pid)))}};
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return Exit{Outcome{Outcome::kExited, info.si_status, nullptr}, true};
  return Exit{Outcome{Outcome::kSignaled, info.si_status, nullptr}, true};
}

// Forwards every read of the command's standard output and standard error
// and watches for its exit: one task per command rather than one per stream
// and one for the exit, as a client starts many commands at a time. The
// outcome comes with the exit, once the pipes hold nothing more the command
// wrote; a descendant that keeps them open is read only while its output
// keeps coming, up to kOutputDrainLimit. When the owner lets go before the
// exit, the task ends at once and leaves the process to the reaper.
void pumpOutput(std::shared_ptr<Process::State> s, UniqueFd out_fd, UniqueFd err_fd, OutputFunc output) {
  struct Stream {
    UniqueFd fd;
    std::string_view name;
    const char* pipe_name;
  } streams[2] = {{std::move(out_fd), "stdout", "|0"}, {std::move(err_fd), "stderr", "|1"}};
  // Through syscall(): this glibc's header declares pidfd_open without C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0)));
  std::optional<Exit> ended;
  Clock::time_point drain_end;
  // While set, output after the exit is read until its last holder closes it.
  bool hold = s->await_output;
  bool stopping = false;
  std::exception_ptr read_error;
  bool left_open = false;
  std::string buf(kOutputChunk, '\0');
  while (!stopping) {
    bool open = streams[0].fd || streams[1].fd;
    if (ended && (!open || (!hold && Clock::now() >= drain_end))) break;
    pollfd fds[5];
    Stream* polled[2];
    nfds_t n = 0;
    for (auto& st : streams) {
      if (!st.fd) continue;
      fds[n] = {st.fd.get(), POLLIN, 0};
      polled[n++] = &st;
    }
    const nfds_t stream_count = n;
    const nfds_t stop_i = n;
    fds[n++] = {s->stop.read.get(), POLLIN, 0};
    nfds_t pid_i = 0;
    if (!ended && pidfd) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    nfds_t cut_i = 0;
    if (hold) fds[cut_i = n++] = {s->cut.read.get(), POLLIN, 0};
    // Once the command has exited, only what is already there is read,
    // unless its output is awaited.
    int timeout = ended ? (hold ? -1 : 0) : (pidfd ? -1 : static_cast<int>(kExitPollInterval.count()));
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing can be watched any more: give the output up and wait for the exit alone.
      if (!read_error) read_error = std::make_exception_ptr(errnoError("poll", "|0"));
      for (auto& st : streams) st.fd.reset();
      if (!ended) ended = lookForExit(s->pid, 0);
      break;
    }
    for (nfds_t i = 0; i < stream_count; ++i) {
      Stream& st = *polled[i];
      if (fds[i].revents == 0) {
        // Empty after the exit: what comes later is not the command's.
        if (ended && !hold) {
          st.fd.reset();
          left_open = true;
        }
        continue;
      }
      ssize_t got = ::read(st.fd.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        if (!read_error) read_error = std::make_exception_ptr(errnoError("read", st.pipe_name));
        st.fd.reset();
        continue;
      }
      if (got == 0) {
        st.fd.reset();
        continue;
      }
      if (output) {
        try {
          output(st.name, std::string(buf.data(), static_cast<size_t>(got)));
        } catch (...) {
          // the writer never fails: a callback's trouble must not break the pipe
        }
      }
    }
    if (fds[stop_i].revents != 0) stopping = true;
    if (hold && fds[cut_i].revents != 0) {
      hold = false;
      drain_end = Clock::now() + kOutputDrainLimit;
    }
    if (!ended && (!pidfd || fds[pid_i].revents != 0)) {
      ended = lookForExit(s->pid, WNOHANG);
      if (ended) drain_end = Clock::now() + kOutputDrainLimit;
    }
  }
  // A descendant that writes from now on finds no reader.
  for (auto& st : streams) {
    if (st.fd) left_open = true;
    st.fd.reset();
  }

  std::lock_guard lock(s->mu);
  s->pipes_held = left_open;
  if (!ended) {
    // The owner let go of a process that still runs.
    s->reaped = true;
    reapWhenEnded(s->pid);
    return;
  }
  Outcome o = std::move(ended->outcome);
  if (o.kind == Outcome::kExited && o.status == 0 && read_error) o = Outcome{Outcome::kFailed, 0, read_error};
  s->exited = ended->reapable;
  if (!ended->reapable) {  // nothing left to reap
    s->reaped = true;
    untrackChild(s->pid);
  }
  s->outcome = std::move(o);
  s->reapLocked();
  s->cv.notify_all();
}

}  // namespace

Process::~Process() {
  if (!state_) return;
  state_->finish();
  if (pump_.joinable()) {
    char byte = 0;
    ssize_t ignored = ::write(state_->stop.write.get(), &byte, 1);
    (void)ignored;
    pump_.join();
  }
}

void Process::writeStdin(std::string_view data) {
  std::lock_guard write_lock(state_->stdin_write_mu);
  std::shared_ptr<StdinPipe> pipe;
  {
    std::lock_guard lock(state_->stdin_mu);
    pipe = state_->stdin_pipe;
  }
  if (!pipe) throw Error("command stdin is not open");
  size_t done = 0;
  while (done < data.size()) {
    if (pipe->closing) throw Error("write |1: file already closed");
    ssize_t n = writeNoSigpipe(pipe->fd.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw errnoError("write", "|1");
    // The pipe is full: wait for the reader or for CloseStdin.
    pollfd fds[2] = {{pipe->fd.get(), POLLOUT, 0}, {pipe->wake.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw errnoError("write", "|1");
  }
}

void Process::closeStdin() {
  std::shared_ptr<StdinPipe> pipe;
  {
    std::lock_guard lock(state_->stdin_mu);
    pipe.swap(state_->stdin_pipe);
  }
  if (!pipe) return;
  pipe->closing = true;
  char byte = 0;
  ssize_t ignored = ::write(pipe->wake.write.get(), &byte, 1);
  (void)ignored;
  // The descriptor closes here, or as soon as a waiting write lets go.
}

int Process::pid() const { return state_ ? state_->pid : 0; }

std::vector<ProcessInfo> Process::inspectTree() const {
  if (pid() <= 0) return {};
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return {};
    ++state_->pins;
  }
  // Until the leader is reaped its pid and group id name only this
  // command's processes. No lock is held while /proc is read: a process
  // stuck in the kernel can block those reads for good.
  ScopeExit unpin([&] {
    std::lock_guard lock(state_->mu);
    --state_->pins;
    state_->reapLocked();
  });
  return inspectCommandTree(pid(), pid(), {}, state_->leader.creation_time);
}

namespace {

// Adds the processes of more that the tree does not hold yet, keeping it sorted by pid.
void mergeTree(std::vector<ProcessInfo>& tree, const std::vector<ProcessInfo>& more) {
  std::map<int, ProcessInfo> by_pid;
  for (const auto& p : tree) by_pid.emplace(p.pid, p);
  for (const auto& p : more) by_pid.emplace(p.pid, p);
  tree.clear();
  for (auto& [pid, p] : by_pid) tree.push_back(std::move(p));
}

}  // namespace

bool Process::pipesHeld() const {
  std::lock_guard lock(state_->mu);
  return state_->pipes_held;
}

void Process::noteLeft(Result& r, const std::vector<ProcessInfo>& found) const {
  std::vector<ProcessInfo> left;
  for (const auto& p : found) {
    if (p.pid != r.pid) left.push_back(p);
  }
  TreeCheck check = verifyProcessTreeTerminated(left);
  if (check.verified) return;
  r.process_tree = {state_->leader};
  mergeTree(r.process_tree, left);
  r.remaining_pids = check.remaining;
}

std::vector<ProcessInfo> Process::leftTree() const {
  std::vector<std::uint64_t> pipes;
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return {};
    if (state_->pipes_held) pipes = state_->pipes;
  }
  return inspectCommandTree(pid(), pid(), pipes, state_->leader.creation_time);
}

Result Process::wait(const Context& ctx, std::chrono::nanoseconds limit) {
  Result r;
  r.shell = shell_;
  r.runtime = runtime_;
  r.executable = executable_;
  r.pid = pid();
  Settings settings = currentSettings();

  Context wctx = limit > std::chrono::nanoseconds::zero() ? ctx.withTimeout(limit) : ctx;
  std::optional<Outcome> outcome = state_->take(&wctx, std::nullopt);
  bool exited = true;
  if (!outcome) {
    r.cancelled = true;
    r.timed_out = is<DeadlineExceeded>(wctx.err());
    // Output still awaited is only drained from now on.
    char byte = 0;
    ssize_t ignored = ::write(state_->cut.write.get(), &byte, 1);
    (void)ignored;
    r.process_tree = inspectCommandTree(r.pid, r.pid, state_->pipes, state_->leader.creation_time);

    ::kill(-r.pid, SIGINT);
    const auto interrupt_end = Clock::now() + settings.interrupt_grace;
    outcome = state_->take(nullptr, interrupt_end);
    if (!outcome) {
      killProcessTree(r.pid, r.process_tree);
      outcome = state_->take(nullptr, Clock::now() + settings.kill_grace);
      if (!outcome) {
        exited = false;
        outcome = failed("process did not exit after forced process-tree termination");
      }
    }
    // What forked off or left the tree since it was recorded counts too.
    mergeTree(r.process_tree, inspectCommandTree(r.pid, r.pid, state_->pipes, state_->leader.creation_time));
    // The rest of the tree (output holders, what ignores SIGINT) gets what
    // is left of the grace, then SIGKILL and the time a kill takes.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(interrupt_end - Clock::now());
    TreeCheck check = awaitTreeGone(r.process_tree, std::max(rest, std::chrono::milliseconds::zero()),
                                    settings.recheck_delay);
    if (!check.verified) {
      killProcessTree(r.pid, r.process_tree);
      check = awaitTreeGone(r.process_tree, settings.kill_grace, settings.recheck_delay);
    }
    r.termination_verified = check.verified;
    r.remaining_pids = check.remaining;
    if (r.timed_out) r.err = std::make_exception_ptr(DeadlineExceeded());
  }

  // The outcome is the pump's last word: no output is delivered after it. A
  // process that did not exit keeps its pump until the owner lets go.
  if (exited && pump_.joinable()) pump_.join();
  // A command that ended by itself may leave processes running. When its
  // output reached its end and this program adopted no orphan, only a
  // process that joined its group can remain, which a signal to the group
  // tells once the leader is reaped: the walk of every process is left out,
  // which is the common case.
  bool check_group = false;
  if (!r.cancelled) {
    if (pipesHeld() || mayHaveAdopted()) {
      // Found while its zombie still pins the group id, before finish reaps it.
      noteLeft(r, leftTree());
    } else {
      check_group = true;
    }
  }
  closeStdin();
  r.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startedAt_);
  switch (outcome->kind) {
    case Outcome::kExited:
      r.exit_code = outcome->status;
      break;
    case Outcome::kSignaled:
      r.exit_code = -1;
      break;
    case Outcome::kFailed:
      if (!r.err) r.err = outcome->err;
      break;
  }
  state_->finish();
  if (check_group && groupExists(r.pid)) noteLeft(r, inspectGroup(r.pid, state_->leader.creation_time));
  return r;
}

std::shared_ptr<Process> start(const Options& opts, OutputFunc output) {
  BuiltCommand cmd = buildCommand(opts);
  std::string dir = resolveWorkingDirectory(opts.workspace, opts.cwd, opts.allow_absolute_cwd);
  locateRelativeProgram(cmd, opts, dir);
  std::string name = displayName(cmd);

  Pipe out, err, in, stop, cut;
  auto pipe = std::make_shared<StdinPipe>();
  try {
    out = openPipe();
    err = openPipe();
    stop = openPipe(O_NONBLOCK);
    cut = openPipe(O_NONBLOCK);
  } catch (const std::exception&) {
    throw wrap("start " + name, std::current_exception());
  }
  if (opts.use_stdin) {
    try {
      in = openPipe();
      pipe->wake = openPipe(O_NONBLOCK);
    } catch (const std::exception&) {
      throw wrap("open command stdin", std::current_exception());
    }
    // Non-blocking, so a write to a command that does not read can be
    // ended by CloseStdin.
    ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    pipe->fd = std::move(in.write);
  }

  pid_t pid;
  try {
    pid = spawnProcess(SpawnOptions{cmd.argv, commandEnvironment(opts.env), dir, in.read.get(), out.write.get(),
                                    err.write.get(), true});
  } catch (const std::exception&) {
    throw wrap("start " + name, std::current_exception());
  }
  auto started = Clock::now();
  out.write.reset();
  err.write.reset();
  in.read.reset();

  auto proc = std::shared_ptr<Process>(new Process());
  proc->state_ = std::make_shared<Process::State>();
  proc->state_->pid = pid;
  proc->state_->stop = std::move(stop);
  proc->state_->cut = std::move(cut);
  proc->state_->await_output = opts.await_output;
  proc->state_->leader = processIdentity(pid);
  for (const auto* fd : {&out.read, &err.read}) {
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0) proc->state_->pipes.push_back(static_cast<std::uint64_t>(st.st_ino));
  }
  if (opts.use_stdin) proc->state_->stdin_pipe = std::move(pipe);
  proc->shell_ = cmd.shell;
  proc->runtime_ = cmd.runtime;
  proc->executable_ = cmd.path;
  proc->startedAt_ = started;

  auto s = proc->state_;
  try {
    proc->pump_ = std::thread(pumpOutput, s, std::move(out.read), std::move(err.read), std::move(output));
  } catch (const std::system_error&) {
    // Without its task the process cannot be looked after: end it.
    ::kill(-pid, SIGKILL);
    out.read.reset();
    err.read.reset();
    waitProcess(pid);
    s->reaped = true;
    throw StartedThenStopped("start " + name + ": " + messageOf(std::current_exception()) +
                                 "; its process was stopped at once, but the command may have run; outcome "
                                 "remains unknown, never replay automatically",
                             std::current_exception(), Clock::now() - started);
  }
  return proc;
}

Result run(const Context& ctx, const Options& opts, OutputFunc output) {
  std::shared_ptr<Process> proc;
  try {
    proc = start(opts, std::move(output));
  } catch (const std::exception&) {
    Result r;
    r.err = std::current_exception();
    return r;
  }
  if (opts.use_stdin) proc->closeStdin();
  return proc->wait(ctx, opts.timeout);
}

}  // namespace zorv::remoteexec
