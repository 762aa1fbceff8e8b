#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/fs.h"

extern char** environ;

namespace zorv::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes to a pipe whose reader may be gone without dying of SIGPIPE: the
// signal is blocked for this thread and a pending one is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace

CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::string>& input, StandardError standard_error) {
  CommandResult result;
  int out_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.failure = std::make_exception_ptr(errno_error("pipe", path));
    return result;
  }
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  Fd in_read, in_write;
  if (input) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      result.failure = std::make_exception_ptr(errno_error("pipe", path));
      return result;
    }
    in_read.fd = in_pipe[0];
    in_write.fd = in_pipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  if (standard_error == StandardError::kDiscarded) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = path.find('/') == std::string::npos
               ? posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ)
               : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.failure = std::make_exception_ptr(PathError("fork/exec", path, std::error_code(rc, std::generic_category())));
    return result;
  }
  out_write.reset();
  in_read.reset();

  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (input && pending.empty()) in_write.reset();
  char buf[8192];
  while (out_read.fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {out_read.fd, POLLIN, 0};
    if (in_write.fd >= 0) fds[count++] = {in_write.fd, POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write_no_sigpipe(in_write.fd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in_write.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out_read.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        out_read.reset();
      }
    }
  }
  in_write.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.failure = std::make_exception_ptr(errno_error("wait", path));
      return result;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.failure = std::make_exception_ptr(
        ExitError("exit status " + std::to_string(WEXITSTATUS(status)), WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    result.failure = std::make_exception_ptr(ExitError("signal: " + name, -1));
  }
  return result;
}

}  // namespace zorv::platform
