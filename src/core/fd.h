// Owned file descriptors, pipes and temporary files, and writes that survive
// a vanished reader.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
  // Closes and keeps the file without flushing it, for one that is read back
  // at once and goes with its directory. Throws PathError "close <path>: ...".
  const std::string& keepUnsynced();

 private:
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// A new directory of this program's alone (mode 0700), created as
// dir/prefix + random. Removed with its content, unless kept, when it goes.
class TempDirectory {
 public:
  // Throws PathError "mkdtemp <dir/prefixXXXXXX>: <reason>".
  TempDirectory(const std::string& dir, const std::string& prefix);
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The directory stays (its owner is now someone else). Returns its path.
  const std::string& keep() noexcept {
    kept_ = true;
    return path_;
  }

 private:
  std::string path_;
  bool kept_ = false;
};

// Alignment of direct transfers: offsets, lengths and memory.
inline constexpr std::size_t kDirectAlign = 4096;
// Bytes gathered before a direct write.
inline constexpr std::size_t kDirectBlockBytes = 8 << 20;

// Memory aligned for direct transfers, of a fixed size. Throws
// std::bad_alloc when it cannot be had.
class DirectBuffer {
 public:
  explicit DirectBuffer(std::size_t size);
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_;
};

// Writes a file that is synced once written past the page cache, where the
// file system allows it: bytes bound for the disk anyway are not first
// copied into fresh cache pages, which can cost more than the disk itself.
// Pieces are gathered into one aligned block and written a block at a time;
// the last partial block goes through the cache. Whole blocks handed over
// in a DirectBuffer skip the gathering copy. Where the file system refuses
// direct transfers, the writes are ordinary ones.
class DirectWriter {
 public:
  // fd is open for writing, empty; it stays the caller's, who syncs and
  // closes it after finish. name names it in errors.
  DirectWriter(int fd, std::string name, std::size_t block = kDirectBlockBytes);
  ~DirectWriter();
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // For a file the caller syncs once written: from now on, what lands on
  // the disk directly is synced in the background while the writing goes
  // on, so the final sync finds little left to wait for.
  void syncBehind();
  // Throws PathError "write <name>: <reason>".
  void write(std::string_view data);
  // Writes what is still gathered and gives the descriptor back with its
  // flags as they were. Throws as write, or PathError "sync <name>: <reason>"
  // when a background sync failed (the file's own sync may no longer report
  // that failure).
  void finish();

 private:
  void writeAt(const char* data, std::size_t n, bool direct);
  void endDirect();
  void landed();
  void stopSyncing();
  int fd_;
  std::string name_;
  std::size_t block_;
  int flags_ = 0;
  bool direct_ = false;
  std::optional<DirectBuffer> buf_;
  std::size_t have_ = 0;
  std::size_t at_ = 0;  // file offset of buf_'s first byte

  // The background sync: one thread, woken when a direct block landed.
  bool sync_behind_ = false;
  std::thread syncer_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool sync_due_ = false;
  bool sync_stop_ = false;
  int sync_errno_ = 0;
};

// write(2) that turns a vanished reader into EPIPE instead of a SIGPIPE that
// would end the whole program. A SIGPIPE pending from elsewhere is left alone.
// Returns what write(2) returns, with errno set the same way.
ssize_t writeNoSigpipe(int fd, const void* data, std::size_t size);

}  // namespace zorv
