#include "snapshot/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"

namespace zorv::snapshot {

namespace {

// Open directory descriptors kept at once; well below the usual limit of 1024.
constexpr size_t kMaxCachedDirs = 256;

int64_t nanoseconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

NodeInfo infoOf(const struct stat& st) {
  NodeInfo info;
  info.mode = st.st_mode & 07777;
  info.facts = statFacts(st);
  if (S_ISREG(st.st_mode)) {
    info.kind = NodeKind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = NodeKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = NodeKind::kSymlink;
  } else {
    info.kind = NodeKind::kOther;
  }
  return info;
}

}  // namespace

StatFacts statFacts(const struct stat& st) {
  StatFacts f;
  f.size = static_cast<int64_t>(st.st_size);
  f.mtime_ns = nanoseconds(st.st_mtim);
  f.ctime_ns = nanoseconds(st.st_ctim);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

namespace {

std::string keyOf(const std::string& root, const std::string& rel) { return root + '\0' + rel; }

}  // namespace

SymlinkInPath::SymlinkInPath(std::string link)
    : Error(quote(link) + " is a symbolic link, not a directory"), link_(std::move(link)) {}

NodeInfo describeOpen(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw errnoError("stat", name);
  return infoOf(st);
}

HashedFile hashFile(FileOps& ops, const std::string& root, const std::string& rel) {
  const std::string name = joinPath(root, rel);
  UniqueFd fd(ops.openRead(root, rel));
  HashedFile out;
  out.opened = describeOpen(fd.get(), name);
  Sha256 digest;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("read", name);
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    out.size += n;
  }
  fd.close(name);
  out.sha256 = digest.finishHex();
  return out;
}

std::pair<std::string, std::string> splitParent(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

int depth(const std::string& path) {
  if (path.empty()) return 0;
  std::string clean = std::filesystem::path(path).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return static_cast<int>(std::count(clean.begin(), clean.end(), '/')) + 1;
}

void cleanupEmptyParents(FileOps& ops, const std::string& root, const std::string& dir,
                         const std::function<void(const std::string&)>& removed) {
  // dir is relative to root, so everything removed lies strictly inside it.
  std::string current = dir;
  while (!current.empty() && current != ".") {
    try {
      ops.rmdir(root, current);
    } catch (...) {
      return;
    }
    if (removed) removed(current);
    current = splitParent(current).first;
  }
}

void makeDirectories(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", path, std::error_code(ENOTDIR, std::generic_category()));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirectories(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw errnoError("mkdir", path);
}

LocalFileOps::LocalFileOps() = default;

LocalFileOps::~LocalFileOps() {
  for (auto& [key, fd] : dirs_) ::close(fd);
}

int LocalFileOps::rootFd(const std::string& root) {
  std::string key = keyOf(root, "");
  auto it = dirs_.find(key);
  if (it != dirs_.end()) return it->second;
  // The root itself may be reached through links: it is the caller's choice.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return -1;  // not there yet: nothing beneath it either
    throw errnoError("open", root);
  }
  dirs_.emplace(key, fd);
  return fd;
}

void LocalFileOps::trim() {
  if (dirs_.size() <= kMaxCachedDirs) return;
  for (auto& [key, fd] : dirs_) ::close(fd);
  dirs_.clear();
}

int LocalFileOps::dirFd(const std::string& root, const std::string& rel, bool create, uint32_t mode) {
  int fd = rootFd(root);
  if (fd < 0) {
    if (create) throw errnoError("open", root);
    return -1;
  }
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string prefix = rel.substr(0, slash);
    std::string name = rel.substr(start, slash - start);
    start = slash + 1;
    std::string key = keyOf(root, prefix);
    if (auto it = dirs_.find(key); it != dirs_.end()) {
      fd = it->second;
      continue;
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) throw errnoError("mkdir", joinPath(root, prefix));
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int saved = errno;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw SymlinkInPath(prefix);
        if (!S_ISDIR(st.st_mode)) saved = ENOTDIR;
      }
      if (saved == ENOENT || saved == ENOTDIR) {
        if (create) throw PathError("mkdir", joinPath(root, prefix), std::error_code(saved, std::generic_category()));
        errno = saved;
        return -1;
      }
      throw PathError("open", joinPath(root, prefix), std::error_code(saved, std::generic_category()));
    }
    dirs_.emplace(key, next);
    fd = next;
  }
  return fd;
}

void LocalFileOps::forget(const std::string& root, const std::string& rel) {
  std::string key = keyOf(root, rel);
  if (auto it = dirs_.find(key); it != dirs_.end()) {
    ::close(it->second);
    dirs_.erase(it);
  }
  std::string below = rel.empty() ? key : key + "/";
  for (auto it = dirs_.lower_bound(below); it != dirs_.end() && it->first.compare(0, below.size(), below) == 0;) {
    ::close(it->second);
    it = dirs_.erase(it);
  }
}

NodeInfo LocalFileOps::lstat(const std::string& root, const std::string& rel) {
  trim();
  struct stat st {};
  if (rel.empty()) {
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      throw errnoError("lstat", root);
    }
    return infoOf(st);
  }
  auto [parent, name] = splitParent(rel);
  int pfd = dirFd(root, parent, false, 0);
  if (pfd < 0) return {};
  if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw errnoError("lstat", joinPath(root, rel));
  }
  return infoOf(st);
}

void LocalFileOps::mkdirAll(const std::string& root, const std::string& rel, uint32_t mode) {
  trim();
  dirFd(root, rel, true, mode);
}

namespace {
int parentOrThrow(int fd, const char* op, const std::string& root, const std::string& rel) {
  if (fd < 0) throw errnoError(op, joinPath(root, rel));
  return fd;
}
}  // namespace

void LocalFileOps::move(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                        const std::string& to_rel, unsigned flags) {
  trim();
  auto [from_parent, from_name] = splitParent(from_rel);
  auto [to_parent, to_name] = splitParent(to_rel);
  int from_fd = parentOrThrow(dirFd(from_root, from_parent, false, 0), "rename", from_root, from_rel);
  int to_fd = parentOrThrow(dirFd(to_root, to_parent, false, 0), "rename", to_root, to_rel);
  if (::renameat2(from_fd, from_name.c_str(), to_fd, to_name.c_str(), flags) != 0) {
    int saved = errno;
    throw PathError("rename", joinPath(from_root, from_rel) + " " + joinPath(to_root, to_rel),
                    std::error_code(saved, std::generic_category()));
  }
  forget(from_root, from_rel);
  forget(to_root, to_rel);
}

void LocalFileOps::rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                          const std::string& to_rel) {
  move(from_root, from_rel, to_root, to_rel, 0);
}

void LocalFileOps::renameNoReplace(const std::string& from_root, const std::string& from_rel,
                                   const std::string& to_root, const std::string& to_rel) {
  move(from_root, from_rel, to_root, to_rel, RENAME_NOREPLACE);
}

void LocalFileOps::unlink(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = splitParent(rel);
  int fd = parentOrThrow(dirFd(root, parent, false, 0), "remove", root, rel);
  if (::unlinkat(fd, name.c_str(), 0) != 0) throw errnoError("remove", joinPath(root, rel));
}

void LocalFileOps::rmdir(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = splitParent(rel);
  int fd = parentOrThrow(dirFd(root, parent, false, 0), "remove", root, rel);
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) throw errnoError("remove", joinPath(root, rel));
  forget(root, rel);
}

void LocalFileOps::setDirectoryMode(const std::string& root, const std::string& rel, uint32_t mode) {
  trim();
  auto [parent, name] = splitParent(rel);
  int pfd = parentOrThrow(dirFd(root, parent, false, 0), "chmod", root, rel);
  // A path descriptor opens a directory that its own mode keeps from being
  // read; with O_NOFOLLOW and O_DIRECTORY it is never a link's target.
  UniqueFd fd(::openat(pfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw errnoError("chmod", joinPath(root, rel));
  // fchmod takes no path descriptor; its name in /proc reaches the
  // directory it holds, whatever stands at rel by now.
  const std::string held = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(held.c_str(), mode) != 0) throw errnoError("chmod", joinPath(root, rel));
}

std::vector<std::string> LocalFileOps::list(const std::string& root, const std::string& rel) {
  trim();
  int fd = parentOrThrow(dirFd(root, rel, false, 0), "open", root, rel);
  // A fresh descriptor: the directory stream owns it and moves its offset.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) throw errnoError("open", joinPath(root, rel));
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    auto err = errnoError("open", joinPath(root, rel));
    ::close(own);
    throw err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) throw PathError("readdir", joinPath(root, rel), std::error_code(saved, std::generic_category()));
  return names;
}

int LocalFileOps::create(const std::string& root, const std::string& rel, uint32_t mode) {
  trim();
  auto [parent, name] = splitParent(rel);
  int pfd = parentOrThrow(dirFd(root, parent, false, 0), "open", root, rel);
  int fd = ::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw errnoError("open", joinPath(root, rel));
  return fd;
}

int LocalFileOps::openRead(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = splitParent(rel);
  int pfd = parentOrThrow(dirFd(root, parent, false, 0), "open", root, rel);
  // Non-blocking: a FIFO put in a file's place must not stall the caller.
  int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw errnoError("open", joinPath(root, rel));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = errnoError("stat", joinPath(root, rel));
    ::close(fd);
    throw err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("open " + joinPath(root, rel) + ": not a regular file");
  }
  return fd;
}

void LocalFileOps::symlink(const std::string& target, const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = splitParent(rel);
  int pfd = parentOrThrow(dirFd(root, parent, false, 0), "symlink", root, rel);
  if (::symlinkat(target.c_str(), pfd, name.c_str()) != 0) throw errnoError("symlink", joinPath(root, rel));
}

std::string LocalFileOps::readlink(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = splitParent(rel);
  int pfd = parentOrThrow(dirFd(root, parent, false, 0), "readlink", root, rel);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(pfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) throw errnoError("readlink", joinPath(root, rel));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

uint64_t LocalFileOps::freeBytes(const std::string& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) throw errnoError("statvfs", root);
  uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (block != 0 && st.f_bavail > std::numeric_limits<uint64_t>::max() / block) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(st.f_bavail) * block;
}

int64_t LocalFileOps::changeStampNow(const std::string& root) {
  trim();
  int fd = rootFd(root);
  if (fd < 0) throw errnoError("open", root);
  // Setting the times to now moves the ctime to now as this file system
  // stamps it, whatever its clock and granularity.
  if (::futimens(fd, nullptr) != 0) throw errnoError("touch", root);
  return describeOpen(fd, root).facts.ctime_ns;
}

std::unique_ptr<FileOps> LocalFileOps::forThread() { return std::make_unique<LocalFileOps>(); }

}  // namespace zorv::snapshot
