#include "snapshot/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/fs.h"
#include "core/text.h"

namespace zorv::snapshot {

namespace {

// Open directory descriptors kept at once; well below the usual limit of 1024.
constexpr size_t kMaxCachedDirs = 256;

int64_t nanoseconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

NodeInfo info_of(const struct stat& st) {
  NodeInfo info;
  info.mode = st.st_mode & 07777;
  info.facts.size = static_cast<int64_t>(st.st_size);
  info.facts.mtime_ns = nanoseconds(st.st_mtim);
  info.facts.ctime_ns = nanoseconds(st.st_ctim);
  info.facts.inode = static_cast<uint64_t>(st.st_ino);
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

std::string key_of(const std::string& root, const std::string& rel) { return root + '\0' + rel; }

}  // namespace

SymlinkInPath::SymlinkInPath(std::string link)
    : Error(quote(link) + " is a symbolic link, not a directory"), link_(std::move(link)) {}

NodeInfo describeOpen(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw errno_error("stat", name);
  return info_of(st);
}

std::pair<std::string, std::string> split_parent(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join_path(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  if (!root.empty() && root.back() == '/') return root + rel;
  return root + "/" + rel;
}

void make_directories(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", path, std::error_code(ENOTDIR, std::generic_category()));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_directories(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw errno_error("mkdir", path);
}

LocalFileOps::LocalFileOps() = default;

LocalFileOps::~LocalFileOps() {
  for (auto& [key, fd] : dirs_) ::close(fd);
}

int LocalFileOps::root_fd(const std::string& root) {
  std::string key = key_of(root, "");
  auto it = dirs_.find(key);
  if (it != dirs_.end()) return it->second;
  // The root itself may be reached through links: it is the caller's choice.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return -1;  // not there yet: nothing beneath it either
    throw errno_error("open", root);
  }
  dirs_.emplace(key, fd);
  return fd;
}

void LocalFileOps::trim() {
  if (dirs_.size() <= kMaxCachedDirs) return;
  for (auto& [key, fd] : dirs_) ::close(fd);
  dirs_.clear();
}

int LocalFileOps::dir_fd(const std::string& root, const std::string& rel, bool create, uint32_t mode) {
  int fd = root_fd(root);
  if (fd < 0) {
    if (create) throw errno_error("open", root);
    return -1;
  }
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string prefix = rel.substr(0, slash);
    std::string name = rel.substr(start, slash - start);
    start = slash + 1;
    std::string key = key_of(root, prefix);
    if (auto it = dirs_.find(key); it != dirs_.end()) {
      fd = it->second;
      continue;
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) throw errno_error("mkdir", join_path(root, prefix));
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
        if (create) throw PathError("mkdir", join_path(root, prefix), std::error_code(saved, std::generic_category()));
        errno = saved;
        return -1;
      }
      throw PathError("open", join_path(root, prefix), std::error_code(saved, std::generic_category()));
    }
    dirs_.emplace(key, next);
    fd = next;
  }
  return fd;
}

void LocalFileOps::forget(const std::string& root, const std::string& rel) {
  std::string key = key_of(root, rel);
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
      throw errno_error("lstat", root);
    }
    return info_of(st);
  }
  auto [parent, name] = split_parent(rel);
  int pfd = dir_fd(root, parent, false, 0);
  if (pfd < 0) return {};
  if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw errno_error("lstat", join_path(root, rel));
  }
  return info_of(st);
}

void LocalFileOps::mkdir_all(const std::string& root, const std::string& rel, uint32_t mode) {
  trim();
  dir_fd(root, rel, true, mode);
}

namespace {
int parent_or_throw(int fd, const char* op, const std::string& root, const std::string& rel) {
  if (fd < 0) throw errno_error(op, join_path(root, rel));
  return fd;
}
}  // namespace

void LocalFileOps::rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                          const std::string& to_rel) {
  trim();
  auto [from_parent, from_name] = split_parent(from_rel);
  auto [to_parent, to_name] = split_parent(to_rel);
  int from_fd = parent_or_throw(dir_fd(from_root, from_parent, false, 0), "rename", from_root, from_rel);
  int to_fd = parent_or_throw(dir_fd(to_root, to_parent, false, 0), "rename", to_root, to_rel);
  if (::renameat(from_fd, from_name.c_str(), to_fd, to_name.c_str()) != 0) {
    int saved = errno;
    throw PathError("rename", join_path(from_root, from_rel) + " " + join_path(to_root, to_rel),
                    std::error_code(saved, std::generic_category()));
  }
  forget(from_root, from_rel);
  forget(to_root, to_rel);
}

void LocalFileOps::unlink(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = split_parent(rel);
  int fd = parent_or_throw(dir_fd(root, parent, false, 0), "remove", root, rel);
  if (::unlinkat(fd, name.c_str(), 0) != 0) throw errno_error("remove", join_path(root, rel));
}

void LocalFileOps::rmdir(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = split_parent(rel);
  int fd = parent_or_throw(dir_fd(root, parent, false, 0), "remove", root, rel);
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) throw errno_error("remove", join_path(root, rel));
  forget(root, rel);
}

std::vector<std::string> LocalFileOps::list(const std::string& root, const std::string& rel) {
  trim();
  int fd = parent_or_throw(dir_fd(root, rel, false, 0), "open", root, rel);
  // A fresh descriptor: the directory stream owns it and moves its offset.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) throw errno_error("open", join_path(root, rel));
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    auto err = errno_error("open", join_path(root, rel));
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
  if (saved != 0) throw PathError("readdir", join_path(root, rel), std::error_code(saved, std::generic_category()));
  return names;
}

int LocalFileOps::create(const std::string& root, const std::string& rel, uint32_t mode) {
  trim();
  auto [parent, name] = split_parent(rel);
  int pfd = parent_or_throw(dir_fd(root, parent, false, 0), "open", root, rel);
  int fd = ::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw errno_error("open", join_path(root, rel));
  return fd;
}

int LocalFileOps::open_read(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = split_parent(rel);
  int pfd = parent_or_throw(dir_fd(root, parent, false, 0), "open", root, rel);
  // Non-blocking: a FIFO put in a file's place must not stall the caller.
  int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw errno_error("open", join_path(root, rel));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = errno_error("stat", join_path(root, rel));
    ::close(fd);
    throw err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("open " + join_path(root, rel) + ": not a regular file");
  }
  return fd;
}

void LocalFileOps::symlink(const std::string& target, const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = split_parent(rel);
  int pfd = parent_or_throw(dir_fd(root, parent, false, 0), "symlink", root, rel);
  if (::symlinkat(target.c_str(), pfd, name.c_str()) != 0) throw errno_error("symlink", join_path(root, rel));
}

std::string LocalFileOps::readlink(const std::string& root, const std::string& rel) {
  trim();
  auto [parent, name] = split_parent(rel);
  int pfd = parent_or_throw(dir_fd(root, parent, false, 0), "readlink", root, rel);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(pfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) throw errno_error("readlink", join_path(root, rel));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

uint64_t LocalFileOps::freeBytes(const std::string& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) throw errno_error("statvfs", root);
  uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (block != 0 && st.f_bavail > std::numeric_limits<uint64_t>::max() / block) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(st.f_bavail) * block;
}

int64_t LocalFileOps::changeStampNow(const std::string& root) {
  trim();
  int fd = root_fd(root);
  if (fd < 0) throw errno_error("open", root);
  // Setting the times to now moves the ctime to now as this file system
  // stamps it, whatever its clock and granularity.
  if (::futimens(fd, nullptr) != 0) throw errno_error("touch", root);
  return describeOpen(fd, root).facts.ctime_ns;
}

std::unique_ptr<FileOps> LocalFileOps::forThread() { return std::make_unique<LocalFileOps>(); }

}  // namespace zorv::snapshot
