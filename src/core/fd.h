// Owned file descriptors, pipes and temporary files, and writes that survive
// a vanished reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv {

// Owns one file descriptor and closes it when it goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (a failure is of no interest) and owns fd.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor where a failed close matters (a file written to).
  // Throws PathError "close <name>: <reason>"; the descriptor is gone either way.
  void close(const std::string& name);

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Opens a pipe with O_CLOEXEC plus extra_flags (O_NONBLOCK). Throws
// PathError "pipe <what>: <reason>".
Pipe makePipe(const std::string& what, int extra_flags = 0);

// Writes all of data, across short writes and interruptions. Throws
// PathError "write <name>: <reason>".
void writeAll(int fd, std::string_view data, const std::string& name);

// A new file of this program's alone (mode 0600), created as
// dir/prefix + random + suffix. Closed, and removed unless kept, when it goes.
class TempFile {
 public:
  // Throws PathError "create <dir/prefixXXXXXXsuffix>: <reason>".
  TempFile(const std::string& dir, const std::string& prefix, const std::string& suffix = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Throws PathError "write <path>: <reason>".
  void write(std::string_view data) { writeAll(fd_.get(), data, path_); }
  // Flushes to stable storage and closes; the file stays. Returns its path.
  // Throws PathError "sync <path>: ..." or "close <path>: ...".
  const std::string& keep();

 private:
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// write(2) that turns a vanished reader into EPIPE instead of a SIGPIPE that
// would end the whole program. A SIGPIPE pending from elsewhere is left alone.
// Returns what write(2) returns, with errno set the same way.
ssize_t writeNoSigpipe(int fd, const void* data, std::size_t size);

}  // namespace zorv
