#include "remoteexec/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/fs.h"
#include "remoteexec/tree.h"

extern char** environ;

namespace zorv::remoteexec::detail {

namespace {

// Immortal: detached tasks may use them while the program exits.
std::mutex& registry_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<pid_t>& registry() {
  static auto* pids = new std::set<pid_t>();
  return *pids;
}

void track_child(pid_t pid) {
  std::lock_guard lock(registry_mu());
  registry().insert(pid);
}

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 0 chdir, 1 exec or descriptor setup
  int err;
};

[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

void untrack_child(pid_t pid) {
  std::lock_guard lock(registry_mu());
  registry().erase(pid);
}

bool is_tracked_child(pid_t pid) {
  std::lock_guard lock(registry_mu());
  return registry().count(pid) > 0;
}

pid_t spawn(const SpawnRequest& req) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(req.argv.size() + 1);
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* path = req.argv.at(0).c_str();
  const char* dir = req.dir.empty() ? nullptr : req.dir.c_str();

  int null_fd = -1;
  if (req.stdin_fd < 0 || req.stdout_fd < 0 || req.stderr_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw errno_error("open", "/dev/null");
  }
  int fds[3] = {req.stdin_fd < 0 ? null_fd : req.stdin_fd, req.stdout_fd < 0 ? null_fd : req.stdout_fd,
                req.stderr_fd < 0 ? null_fd : req.stderr_fd};

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    auto err = errno_error("fork/exec", path);
    close_quietly(null_fd);
    throw err;
  }

  // Keep SIGCHLD-like signals from running handlers in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Signals this program ignores or handles must not be inherited as
    // ignored: the stop path relies on SIGINT, and pipes on SIGPIPE.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    // Move the stream descriptors above 2 first so dup2 cannot clobber one
    // that is still needed.
    int high[3];
    for (int i = 0; i < 3; ++i) {
      high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (high[i] < 0) child_fail(errpipe[1], 1);
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(high[i], i) < 0) child_fail(errpipe[1], 1);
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
    if (dir != nullptr && ::chdir(dir) != 0) child_fail(errpipe[1], 0);
    ::execve(path, argv.data(), environ);
    child_fail(errpipe[1], 1);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errpipe[1]);
  close_quietly(null_fd);
  if (pid < 0) {
    ::close(errpipe[0]);
    throw PathError("fork/exec", path, std::error_code(fork_errno, std::generic_category()));
  }
  track_child(pid);
  // Also set here, so the group exists before this returns whatever the
  // child's progress; EACCES after its exec is harmless.
  ::setpgid(pid, pid);

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(errpipe[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(errpipe[0]);
  if (got == 0) return pid;  // exec closed the pipe: the program runs

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  untrack_child(pid);
  std::error_code code(got == sizeof failure ? failure.err : EIO, std::generic_category());
  if (failure.stage == 0) throw PathError("chdir", req.dir, code);
  throw PathError("fork/exec", path, code);
}

std::optional<std::string> capture_stdout(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = -1;
  try {
    pid = spawn(SpawnRequest{argv, "", -1, out[1], -1});
  } catch (const std::exception&) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  ::close(out[1]);

  std::string data;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // the next round sees the deadline
    if (r < 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  untrack_child(pid);
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return data;
}

int reap_orphans_once() {
  static auto* mu = new std::mutex();
  static auto* seen = new std::set<pid_t>();  // zombies found on the previous pass
  std::lock_guard lock(*mu);
  std::set<pid_t> now;
  int reaped = 0;
  pid_t self = ::getpid();
  for (int pid : list_pids()) {
    auto st = read_proc_stat(pid);
    if (!st || st->ppid != self || st->state != 'Z') continue;
    if (is_tracked_child(static_cast<pid_t>(pid))) continue;
    // A zombie gets one pass of grace, so code that started it with its
    // own fork can still collect it first.
    if (seen->count(static_cast<pid_t>(pid)) == 0) {
      now.insert(static_cast<pid_t>(pid));
      continue;
    }
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) > 0) ++reaped;
  }
  *seen = std::move(now);
  return reaped;
}

}  // namespace zorv::remoteexec::detail
