#include "core/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/fs.h"

namespace zorv {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close(const std::string& name) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw errnoError("close", name);
}

Pipe makePipe(const std::string& what, int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) throw errnoError("pipe", what);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("write", name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

TempFile::TempFile(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX" + suffix;
  fd_.reset(::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd_) throw errnoError("create", tmpl);
  path_ = tmpl;
}

TempFile::~TempFile() {
  fd_.reset();
  if (!kept_) ::unlink(path_.c_str());
}

const std::string& TempFile::keep() {
  if (::fsync(fd_.get()) != 0) throw errnoError("sync", path_);
  fd_.close(path_);
  kept_ = true;
  return path_;
}

ssize_t writeNoSigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // Consume the signal this write raised before unblocking.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace zorv
