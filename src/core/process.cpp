#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/text.h"

extern char** environ;

namespace zorv {

namespace {

using Clock = std::chrono::steady_clock;

// When the program has no pidfd to wait on, its end is noticed this often.
constexpr std::chrono::milliseconds kExitPollInterval{50};

// Throws when path is not an executable regular file.
void checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw errnoError("stat", path);
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    throw PathError("exec", path, std::make_error_code(std::errc::permission_denied));
  }
}

std::optional<std::string> findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr || name.empty()) return std::nullopt;
  std::string_view rest(env);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A relative entry would run whatever the current directory holds.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 0 chdir, 1 exec or descriptor setup
  int err;
};

[[noreturn]] void childFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// What the child needs, all prepared before it starts: it shares this
// process's memory until exec, so it only makes system calls.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int fds[3];
  int errpipe;
  bool new_session;
  bool own_group;
  bool die_with_parent;
  pid_t starter;
};

// Room for the child's few frames before exec.
constexpr std::size_t kChildStackBytes = 64 * 1024;

// Runs in the child on its own stack; never returns.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
  const auto& s = *static_cast<const ChildSetup*>(arg);
  if (s.new_session) ::setsid();
  if (s.own_group) ::setpgid(0, 0);
  if (s.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The starter may have gone before the request took hold.
    if (::getppid() != s.starter) ::_exit(127);
  }
  // A handler of this program must never run in the child, whose memory is
  // still the parent's; the ones it ignores or handles must not reach the
  // program as ignored either: stopping relies on SIGINT, pipes on SIGPIPE.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                   (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    bool reset =
        sig == SIGINT || sig == SIGQUIT || sig == SIGPIPE || sig == SIGCHLD || sig == SIGTERM || sig == SIGHUP;
    if (handled || reset) ::sigaction(sig, &dfl, nullptr);
  }
  // Move the stream descriptors above 2 first so dup2 cannot clobber one
  // that is still needed.
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(s.fds[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) childFail(s.errpipe, 1);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) childFail(s.errpipe, 1);
  }
  // Nothing else crosses exec: mark every other descriptor close-on-exec.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s.dir != nullptr && ::chdir(s.dir) != 0) childFail(s.errpipe, 0);
  ::execve(s.path, s.argv, s.envp);
  childFail(s.errpipe, 1);
}

// Immortal: detached tasks may use them while the program exits.
std::mutex& trackedMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<pid_t>& tracked() {
  static auto* pids = new std::set<pid_t>();
  return *pids;
}

}  // namespace

void untrackChild(pid_t pid) {
  std::lock_guard lock(trackedMu());
  tracked().erase(pid);
}

bool isTrackedChild(pid_t pid) {
  std::lock_guard lock(trackedMu());
  return tracked().count(pid) > 0;
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    checkExecutable(name);
    return name;
  }
  if (auto found = findOnPath(name)) return *found;
  throw Error("exec: " + quote(name) + ": executable file not found in $PATH");
}

pid_t spawnProcess(const SpawnOptions& opts) {
  const std::string& program = opts.argv.at(0);
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = findOnPath(program);
    if (!found) throw PathError("fork/exec", program, std::make_error_code(std::errc::no_such_file_or_directory));
    path = *found;
  }
  // Everything the child needs is prepared before it starts: other threads
  // may hold locks, so it only makes system calls.
  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* child_env = opts.env ? envp.data() : environ;
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  const bool new_session = opts.new_session;
  const bool own_group = opts.own_group && !new_session;
  const bool die_with_parent = opts.die_with_parent;
  const pid_t starter = ::getpid();

  UniqueFd null_fd;
  if (opts.stdin_fd < 0 || opts.stdout_fd < 0 || opts.stderr_fd < 0) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) throw errnoError("open", "/dev/null");
  }
  const int fds[3] = {opts.stdin_fd < 0 ? null_fd.get() : opts.stdin_fd,
                      opts.stdout_fd < 0 ? null_fd.get() : opts.stdout_fd,
                      opts.stderr_fd < 0 ? null_fd.get() : opts.stderr_fd};

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) throw errnoError("fork/exec", program);
  UniqueFd err_read(errpipe[0]), err_write(errpipe[1]);

  ChildSetup setup{.path = path.c_str(),
                   .argv = argv.data(),
                   .envp = child_env,
                   .dir = dir,
                   .fds = {fds[0], fds[1], fds[2]},
                   .errpipe = errpipe[1],
                   .new_session = new_session,
                   .own_group = own_group,
                   .die_with_parent = die_with_parent,
                   .starter = starter};
  // The child borrows this process's memory until it execs, so starting a
  // program costs no copy of a large, many-threaded parent; it runs on a
  // stack of its own. The stack comes from the allocator, which keeps its
  // pages: unmapping them after each start made every core this process
  // ran on flush its TLB.
  auto stack = std::make_unique_for_overwrite<char[]>(kChildStackBytes);

  // No signal handler may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);

  pid_t pid;
  int fork_errno;
  {
    // Tracked before anyone can ask: a child nobody tracks counts as an
    // adopted orphan.
    std::lock_guard lock(trackedMu());
    pid = ::clone(childMain, stack.get() + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    fork_errno = errno;
    if (pid > 0) tracked().insert(pid);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  stack.reset();
  err_write.reset();
  null_fd.reset();
  if (pid < 0) throw PathError("fork/exec", program, std::error_code(fork_errno, std::generic_category()));
  // Also set here, so the group exists before this returns whatever the
  // child's progress; EACCES after its exec is harmless.
  if (own_group) ::setpgid(pid, pid);

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(err_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // exec closed the pipe: the program runs

  waitProcess(pid);
  std::error_code code(got == sizeof failure ? failure.err : EIO, std::generic_category());
  if (failure.stage == 0) throw PathError("chdir", opts.dir, code);
  throw PathError("fork/exec", program, code);
}

int waitProcess(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  untrackChild(pid);
  return r == pid ? status : -1;
}

std::optional<int> waitProcessFor(pid_t pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  // Through syscall(): this glibc's header declares pidfd_open without C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      untrackChild(pid);
      return r == pid ? status : -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto wait = pidfd ? std::min<std::chrono::milliseconds>(left, std::chrono::hours(1)) : std::min(left, kExitPollInterval);
    int wait_ms = static_cast<int>(wait.count());
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, pidfd ? 1 : 0, wait_ms);
  }
}

int waitExitThenReap(pid_t pid, const std::function<void()>& before_reap) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  before_reap();
  return waitProcess(pid);
}

int terminateProcess(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  if (auto status = waitProcessFor(pid, grace)) return *status;
  ::kill(pid, SIGKILL);
  return waitProcess(pid);
}

std::vector<int> listPids() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    int pid = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

std::optional<ProcStat> readProcStat(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  try {
    text = readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name in parentheses may hold blanks and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = splitFields(std::string_view(text).substr(close + 1));
  // fields[0] is field 3 of the file (state); start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  auto number = [](std::string_view f, auto& out) {
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && p == f.data() + f.size();
  };
  ProcStat st;
  st.state = fields[0][0];
  if (!number(fields[1], st.ppid) || !number(fields[2], st.pgrp)) return std::nullopt;
  if (!number(fields[19], st.start_ticks)) return std::nullopt;
  return st;
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "wait status " + std::to_string(status);
}

bool RunResult::succeeded() const {
  return !timed_out && !canceled && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunResult runProcess(const Context& ctx, const RunOptions& opts) {
  const std::string& program = opts.argv.at(0);
  Pipe out = makePipe(program);
  Pipe err;
  if (!opts.merge_stderr) err = makePipe(program);
  Pipe in;
  if (opts.input) {
    in = makePipe(program);
    // Only this end: a write never blocks the loop that also drains output.
    ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
  }
  Pipe wake = makePipe(program, O_NONBLOCK);

  SpawnOptions spawn{opts.argv, opts.env, opts.dir, in.read.get(), out.write.get(),
                     opts.merge_stderr ? out.write.get() : err.write.get(), true};
  pid_t pid = spawnProcess(spawn);
  out.write.reset();
  err.write.reset();
  in.read.reset();

  RunResult result;
  std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
  if (pending.empty()) in.write.reset();

  auto reg = ctx.onCancel([fd = wake.write.get()] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  });
  // Through syscall(): this glibc's header declares pidfd_open without C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::optional<Clock::time_point> limit_end;
  if (opts.time_limit.count() > 0) limit_end = Clock::now() + opts.time_limit;
  std::optional<Clock::time_point> grace_end;
  bool exited = false, killed = false;
  auto start_grace = [&] {
    if (opts.pipe_grace && !grace_end) grace_end = Clock::now() + *opts.pipe_grace;
  };
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &result.status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (r != pid) result.status = -1;  // reaped elsewhere: the status is lost
      untrackChild(pid);
      exited = true;
      pidfd.reset();
      start_grace();
    }
  };
  auto stop_group = [&] {
    // Never after the reap: the pid may belong to someone else by then.
    if (exited || killed) return;
    ::kill(-pid, SIGKILL);
    killed = true;
    start_grace();
  };

  char buf[65536];
  while (out.read || err.read || !exited) {
    pollfd fds[5];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1, wake_i = -1;
    if (out.read) fds[out_i = n++] = {out.read.get(), POLLIN, 0};
    if (err.read) fds[err_i = n++] = {err.read.get(), POLLIN, 0};
    if (in.write) fds[in_i = n++] = {in.write.get(), POLLOUT, 0};
    if (!exited && pidfd) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    if (!killed) fds[wake_i = n++] = {wake.read.get(), POLLIN, 0};
    auto now = Clock::now();
    std::optional<Clock::time_point> until;
    if (grace_end) until = grace_end;
    if (limit_end && !killed && (!until || *limit_end < *until)) until = limit_end;
    int timeout = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now) + std::chrono::milliseconds(1);
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (!exited && !pidfd) {
      int poll_ms = static_cast<int>(kExitPollInterval.count());
      timeout = timeout < 0 ? poll_ms : std::min(timeout, poll_ms);
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) {
      auto failure = errnoError("poll", program);
      stop_group();
      reap(0);
      throw failure;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (r > 0) {
      if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = writeNoSigpipe(in.write.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // A reader that went away ends the input; its output still counts.
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in.write.reset();
      }
      drain(out_i, out.read, result.out);
      drain(err_i, err.read, result.err);
      if (wake_i >= 0 && fds[wake_i].revents) {
        result.canceled = !exited;
        stop_group();
      }
    }
    if (limit_end && !killed && !exited && Clock::now() >= *limit_end) {
      result.timed_out = true;
      stop_group();
    }
    if (pid_i >= 0 || !pidfd) reap(WNOHANG);
    if (grace_end && Clock::now() >= *grace_end) {
      // Pipes held open by something the program started do not keep us waiting.
      out.read.reset();
      err.read.reset();
      if (!exited) {
        stop_group();
        reap(0);
      }
    }
  }
  return result;
}

}  // namespace zorv
