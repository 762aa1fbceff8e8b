#include "core/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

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
  return keepUnsynced();
}

const std::string& TempFile::keepUnsynced() {
  fd_.close(path_);
  kept_ = true;
  return path_;
}

TempDirectory::TempDirectory(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw errnoError("mkdtemp", tmpl);
  path_ = tmpl;
}

TempDirectory::~TempDirectory() {
  if (kept_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

DirectBuffer::DirectBuffer(std::size_t size) : size_(size) {
  // aligned_alloc takes whole multiples of the alignment, and at least one.
  const std::size_t room = (std::max<std::size_t>(size, 1) + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  data_.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, room)));
  if (!data_) throw std::bad_alloc();
}

DirectWriter::DirectWriter(int fd, std::string name, std::size_t block)
    : fd_(fd), name_(std::move(name)), block_((std::max(block, kDirectAlign) / kDirectAlign) * kDirectAlign) {
  flags_ = ::fcntl(fd_, F_GETFL);
  direct_ = flags_ >= 0 && ::fcntl(fd_, F_SETFL, flags_ | O_DIRECT) == 0;
}

DirectWriter::~DirectWriter() {
  stopSyncing();
  endDirect();
}

void DirectWriter::syncBehind() { sync_behind_ = true; }

void DirectWriter::landed() {
  if (!sync_behind_) return;
  if (!syncer_.joinable()) {
    syncer_ = std::thread([this] {
      std::unique_lock lock(sync_mu_);
      for (;;) {
        sync_cv_.wait(lock, [&] { return sync_due_ || sync_stop_; });
        if (sync_stop_) return;
        sync_due_ = false;
        lock.unlock();
        // Blocks that land meanwhile wait for the next round.
        int err = ::fdatasync(fd_) == 0 ? 0 : errno;
        lock.lock();
        if (err != 0 && sync_errno_ == 0) sync_errno_ = err;
      }
    });
  }
  std::lock_guard lock(sync_mu_);
  sync_due_ = true;
  sync_cv_.notify_one();
}

void DirectWriter::stopSyncing() {
  if (!syncer_.joinable()) return;
  {
    std::lock_guard lock(sync_mu_);
    sync_stop_ = true;
    sync_cv_.notify_one();
  }
  syncer_.join();
}

void DirectWriter::endDirect() {
  if (!direct_) return;
  direct_ = false;
  ::fcntl(fd_, F_SETFL, flags_);
}

void DirectWriter::writeAt(const char* data, std::size_t n, bool direct) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd_, data, n, static_cast<off_t>(at_));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && direct && errno == EINVAL) {
      // The file system takes no direct transfers after all.
      endDirect();
      direct = false;
      continue;
    }
    if (k < 0) throw errnoError("write", name_);
    data += k;
    n -= static_cast<std::size_t>(k);
    at_ += static_cast<std::size_t>(k);
    if (direct) landed();
    // A short direct write leaves an unaligned rest.
    if (direct && n > 0 && (at_ % kDirectAlign != 0 || n % kDirectAlign != 0)) {
      endDirect();
      direct = false;
    }
  }
}

void DirectWriter::write(std::string_view data) {
  if (!direct_) {
    writeAt(data.data(), data.size(), false);
    return;
  }
  while (!data.empty()) {
    if (have_ == 0 && data.size() >= block_ && reinterpret_cast<std::uintptr_t>(data.data()) % kDirectAlign == 0) {
      // Whole blocks in aligned memory go out as they are.
      const std::size_t n = data.size() / block_ * block_;
      writeAt(data.data(), n, true);
      data.remove_prefix(n);
      if (!direct_) {
        writeAt(data.data(), data.size(), false);
        return;
      }
      continue;
    }
    if (!buf_) {
      try {
        buf_.emplace(block_);
      } catch (const std::bad_alloc&) {
        endDirect();
        writeAt(data.data(), data.size(), false);
        return;
      }
    }
    std::size_t k = std::min(data.size(), block_ - have_);
    std::memcpy(buf_->data() + have_, data.data(), k);
    have_ += k;
    data.remove_prefix(k);
    if (have_ < block_) break;
    have_ = 0;
    writeAt(buf_->data(), block_, direct_);
    if (!direct_) {
      writeAt(data.data(), data.size(), false);
      return;
    }
  }
}

void DirectWriter::finish() {
  if (have_ > 0) {
    const std::size_t head = direct_ ? have_ / kDirectAlign * kDirectAlign : 0;
    const std::size_t rest = have_ - head;
    have_ = 0;
    if (head > 0) writeAt(buf_->data(), head, direct_);
    endDirect();
    writeAt(buf_->data() + head, rest, false);
  }
  endDirect();
  buf_.reset();
  stopSyncing();
  if (sync_errno_ != 0) {
    errno = sync_errno_;
    throw errnoError("sync", name_);
  }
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
