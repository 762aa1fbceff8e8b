#include "snapshot/workdirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"

namespace zorv::snapshot {

namespace {

// Longest workspace name used as a tag: with the longest prefix, the "-"
// and the random part the folder's name stays within a name's 255 bytes.
constexpr size_t kMaxPlainTag = 200;
constexpr size_t kRandomPart = 6;
// A wait for a lock looks again after these pauses, doubling from the first.
constexpr auto kFirstLockPause = std::chrono::milliseconds(2);
constexpr auto kLongestLockPause = std::chrono::milliseconds(100);

constexpr std::string_view kSyncNote = "sync\n";
constexpr std::string_view kRecoveryNote = "recovery\n";

// Opens a lock or gate file beside a workspace, made when missing.
UniqueFd openLockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw errnoError("open", path);
  return fd;
}

// Whether the lock was taken; false while another open file holds it.
bool tryLock(int fd, const std::string& path, FileLock kind) {
  try {
    lockFile(fd, path, kind);
    return true;
  } catch (const PathError& e) {
    if (e.code() == std::errc::operation_would_block) return false;
    throw;
  }
}

// Calls attempt until it gives a value or deadline passes (nullopt).
template <class T, class F>
std::optional<T> retryUntil(Context::Clock::time_point deadline, const Context& ctx, F attempt) {
  auto pause = std::chrono::duration_cast<Context::Clock::duration>(kFirstLockPause);
  for (;;) {
    if (std::optional<T> got = attempt()) return got;
    const auto now = Context::Clock::now();
    if (now >= deadline) return std::nullopt;
    if (!sleepFor(ctx, std::min<Context::Clock::duration>(pause, deadline - now))) ctx.throwIfDone();
    pause = std::min<Context::Clock::duration>(pause * 2, kLongestLockPause);
  }
}

std::string lockPath(const std::string& dir, const std::string& tag) {
  return joinPath(dir, std::string(kLockPrefix) + tag);
}

bool isRandomPart(std::string_view s) {
  return s.size() == kRandomPart && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

std::string workspaceTag(const std::string& dest) {
  std::string name = baseName(dest);
  if (name.empty() || name.size() > kMaxPlainTag || name == "." || name == "..") return sha256Hex(name);
  return name;
}

std::string workFolderPrefix(std::string_view prefix, const std::string& dest) {
  return std::string(prefix) + workspaceTag(dest) + "-";
}

std::optional<std::string> workFolderTag(std::string_view name, std::string_view prefix) {
  if (!startsWith(name, prefix) || name.size() < prefix.size() + kRandomPart) return std::nullopt;
  if (!isRandomPart(name.substr(name.size() - kRandomPart))) return std::nullopt;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - kRandomPart);
  if (rest.empty()) return std::string();
  if (rest.size() < 2 || rest.back() != '-') return std::nullopt;
  return std::string(rest.substr(0, rest.size() - 1));
}

std::optional<WorkspaceLock> WorkspaceLock::tryTake(const std::string& dir, const std::string& tag,
                                                   LockHolder holder) {
  const std::string path = lockPath(dir, tag);
  UniqueFd fd = openLockFile(path);
  if (!tryLock(fd.get(), path, FileLock::kExclusive)) return std::nullopt;
  // Only the holder writes the note, so a process that finds the lock held
  // can say what holds it. It only names the holder: a lock taken where it
  // cannot be written (a full disk, for the recovery that frees space)
  // holds without it.
  const std::string_view note = holder == LockHolder::kSync ? kSyncNote : kRecoveryNote;
  if (::pwrite(fd.get(), note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()) ||
      ::ftruncate(fd.get(), static_cast<off_t>(note.size())) != 0) {
    if (::ftruncate(fd.get(), 0) != 0) {
      // A note cut short names no holder.
    }
  }
  return WorkspaceLock(std::move(fd));
}

std::optional<WorkspaceLock> WorkspaceLock::take(const std::string& dir, const std::string& tag, LockHolder holder,
                                                 Context::Clock::time_point deadline, const Context& ctx) {
  return retryUntil<WorkspaceLock>(deadline, ctx, [&] { return tryTake(dir, tag, holder); });
}

std::optional<LockHolder> WorkspaceLock::holder(const std::string& dir, const std::string& tag) {
  const std::string path = lockPath(dir, tag);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buf[16];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  const std::string_view note(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (note == kSyncNote) return LockHolder::kSync;
  if (note == kRecoveryNote) return LockHolder::kRecovery;
  return std::nullopt;
}

bool WorkspaceLock::everTaken(const std::string& dir, const std::string& tag) {
  struct stat st {};
  return ::lstat(lockPath(dir, tag).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
  if (this != &other) {
    letGo();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void WorkspaceLock::letGo() noexcept {
  if (!fd_) return;
  if (::ftruncate(fd_.get(), 0) != 0) {
    // A note left behind is overwritten by the next holder.
  }
  fd_.reset();
}

std::optional<WorkspaceLock> tryLockWorkspace(const std::string& dest, LockHolder holder) {
  return WorkspaceLock::tryTake(dirName(dest), workspaceTag(dest), holder);
}

TreeHold TreeHold::change(const std::string& dest) {
  const std::string path = joinPath(dirName(dest), std::string(kGatePrefix) + workspaceTag(dest));
  UniqueFd fd = openLockFile(path);
  lockFile(fd.get(), path, FileLock::kExclusive, true);
  return TreeHold(std::move(fd));
}

std::optional<TreeHold> TreeHold::enter(const std::string& dest, Context::Clock::time_point deadline,
                                        const Context& ctx) {
  const std::string path = joinPath(dirName(dest), std::string(kGatePrefix) + workspaceTag(dest));
  UniqueFd fd = openLockFile(path);
  if (!retryUntil<bool>(deadline, ctx, [&]() -> std::optional<bool> {
        if (tryLock(fd.get(), path, FileLock::kShared)) return true;
        return std::nullopt;
      })) {
    return std::nullopt;
  }
  return TreeHold(std::move(fd));
}

TreeHold& TreeHold::operator=(TreeHold&& other) noexcept {
  if (this != &other) {
    letGo();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void TreeHold::letGo() noexcept {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace zorv::snapshot
