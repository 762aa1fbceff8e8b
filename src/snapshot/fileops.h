// The file operations of snapshot extraction and install, behind a small
// interface so that tests can make the k-th step fail; LocalFileOps is the one
// real implementation.
//
// Every path is a relative "/"-separated path beneath a root directory given
// as an absolute path ("" names the root itself). The root may be reached
// through symbolic links, but nothing below it is: a link standing where a
// directory is needed fails with SymlinkInPath, so no operation writes, moves,
// removes or reads through a link inside the workspace.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace zorv::snapshot {

enum class NodeKind { kMissing, kFile, kDirectory, kSymlink, kOther };

// What the file system says of a node that changes with every write, mode
// change or replacement: any change to the node moves its ctime, which no
// caller can set back.
struct StatFacts {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since the epoch
  int64_t ctime_ns = 0;
  uint64_t inode = 0;

  bool operator==(const StatFacts&) const = default;
};

// Stat facts of files by path.
using StatIndex = std::unordered_map<std::string, StatFacts>;

// The facts of a status as lstat or fstat gave it.
StatFacts statFacts(const struct stat& st);

struct NodeInfo {
  NodeKind kind = NodeKind::kMissing;
  uint32_t mode = 0;  // permission bits
  StatFacts facts;    // zero for a missing node
};

// A symbolic link found where a directory of a path was needed.
class SymlinkInPath : public Error {
 public:
  explicit SymlinkInPath(std::string link);
  // The link's path relative to the root.
  const std::string& link() const { return link_; }

 private:
  std::string link_;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Examines root/rel without following any link. kMissing when nothing is
  // there or a parent is not a directory; throws SymlinkInPath for a link
  // parent, PathError for anything else.
  virtual NodeInfo lstat(const std::string& root, const std::string& rel) = 0;
  // Creates the directory rel and its missing ancestors with mode (an existing
  // directory is fine). Throws SymlinkInPath or PathError.
  virtual void mkdirAll(const std::string& root, const std::string& rel, uint32_t mode) = 0;
  // Sets the permission bits of the directory rel to mode as given (no
  // umask), never through a link: a link or any other node there fails with
  // ENOTDIR. Needs no permission on the directory itself. Throws
  // SymlinkInPath or PathError.
  virtual void setDirectoryMode(const std::string& root, const std::string& rel, uint32_t mode) = 0;
  // Renames within or across roots on one file system. Throws SymlinkInPath
  // or PathError.
  virtual void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                      const std::string& to_rel) = 0;
  // The same, but never over a node that stands at to_rel: then PathError
  // with EEXIST, and nothing moved.
  virtual void renameNoReplace(const std::string& from_root, const std::string& from_rel,
                               const std::string& to_root, const std::string& to_rel) = 0;
  // Removes a file or link (unlink) or an empty directory (rmdir). Throws
  // SymlinkInPath or PathError.
  virtual void unlink(const std::string& root, const std::string& rel) = 0;
  virtual void rmdir(const std::string& root, const std::string& rel) = 0;
  // Names in the directory rel, without "." and "..". Throws SymlinkInPath
  // or PathError.
  virtual std::vector<std::string> list(const std::string& root, const std::string& rel) = 0;
  // Creates a new file exclusively (never through a final link) for writing
  // and returns its descriptor, which the caller closes. Throws.
  virtual int create(const std::string& root, const std::string& rel, uint32_t mode) = 0;
  // Opens an existing regular file for reading without following a final
  // link and without blocking; returns the descriptor or throws (ELOOP for a
  // final link, "not a regular file" for any other node).
  virtual int openRead(const std::string& root, const std::string& rel) = 0;
  virtual void symlink(const std::string& target, const std::string& root, const std::string& rel) = 0;
  virtual std::string readlink(const std::string& root, const std::string& rel) = 0;
  // Bytes an unprivileged writer may still put on the file system holding
  // root. Throws PathError.
  virtual uint64_t freeBytes(const std::string& root) = 0;
  // The time stamp the file system holding root gives a change made now, in
  // nanoseconds since the epoch (at that file system's granularity). Touches
  // root's times. Throws PathError.
  virtual int64_t changeStampNow(const std::string& root) = 0;
  // Another instance of the same operations for use on another thread (an
  // instance is not thread-safe). Never fails.
  virtual std::unique_ptr<FileOps> forThread() = 0;
};

// The real file system. Directory descriptors are cached per root and
// relative directory while the object lives, so that a tree of many paths
// is not walked again for each one.
class LocalFileOps : public FileOps {
 public:
  LocalFileOps();
  ~LocalFileOps() override;
  LocalFileOps(const LocalFileOps&) = delete;
  LocalFileOps& operator=(const LocalFileOps&) = delete;

  NodeInfo lstat(const std::string& root, const std::string& rel) override;
  void mkdirAll(const std::string& root, const std::string& rel, uint32_t mode) override;
  void setDirectoryMode(const std::string& root, const std::string& rel, uint32_t mode) override;
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override;
  void renameNoReplace(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                       const std::string& to_rel) override;
  void unlink(const std::string& root, const std::string& rel) override;
  void rmdir(const std::string& root, const std::string& rel) override;
  std::vector<std::string> list(const std::string& root, const std::string& rel) override;
  int create(const std::string& root, const std::string& rel, uint32_t mode) override;
  int openRead(const std::string& root, const std::string& rel) override;
  void symlink(const std::string& target, const std::string& root, const std::string& rel) override;
  std::string readlink(const std::string& root, const std::string& rel) override;
  uint64_t freeBytes(const std::string& root) override;
  int64_t changeStampNow(const std::string& root) override;
  std::unique_ptr<FileOps> forThread() override;

 private:
  // Descriptor of the directory rel under root. With create, missing
  // directories are made with mode. Returns -1 (errno set) when a component
  // is missing or not a directory and create is false.
  int dirFd(const std::string& root, const std::string& rel, bool create, uint32_t mode);
  int rootFd(const std::string& root);
  // Closes every cached descriptor once there are too many; called only at
  // the start of an operation, never while descriptors are in use.
  void trim();
  void forget(const std::string& root, const std::string& rel);
  void move(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
            const std::string& to_rel, unsigned flags);

  std::map<std::string, int> dirs_;  // root + '\0' + rel -> descriptor
};

// Creates an absolute path and its missing ancestors with mode. Links in it
// are followed: it is a caller's path, not one from a snapshot. Throws
// PathError.
void makeDirectories(const std::string& path, uint32_t mode);

// The node an open descriptor refers to; name is for the message. Throws
// PathError.
NodeInfo describeOpen(int fd, const std::string& name);

// What the regular file root/rel holds: its size and lower-case hexadecimal
// SHA-256, read through ops.openRead, and the facts of the file as it was
// opened (a write during the read moves its ctime past them). Throws as
// openRead, or PathError.
struct HashedFile {
  int64_t size = 0;
  std::string sha256;
  NodeInfo opened;
};
HashedFile hashFile(FileOps& ops, const std::string& root, const std::string& rel);

// Runs a step and rethrows its failure as "<context>: <cause>".
template <typename F>
auto step(const std::string& context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw wrap(context, std::current_exception());
  }
}

// Splits a relative path into its parent ("" at the top) and its last name.
std::pair<std::string, std::string> splitParent(const std::string& rel);

// Removes root/dir and then its ancestors while they are empty directories;
// never root itself or anything outside it, never through a link. Reports
// nothing, but tells removed (which must not throw) each folder it removed.
void cleanupEmptyParents(FileOps& ops, const std::string& root, const std::string& dir,
                         const std::function<void(const std::string&)>& removed = nullptr);

// 0 for "", else the number of segments of the lexically cleaned path.
int depth(const std::string& path);

}  // namespace zorv::snapshot
