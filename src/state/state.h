// The per-user configuration directory and the one atomic writer of JSON
// state files: a reader never sees a half-written file, and a crash leaves
// either the old or the new content.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zorv::state {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr std::string_view kTempStatePrefix = ".zorv-state-";
// Exclusive creation of a temporary name is retried this often on a clash.
inline constexpr int kTempNameAttempts = 100;

// ZORV_CONFIG_DIR made absolute, else the user's configuration directory
// plus "zorv". Creates nothing. Throws "find user config directory: <cause>" when
// the user's directory cannot be determined.
std::string configDir();

// The absolute path with symbolic links resolved in its longest existing
// leading part and the missing tail appended unchanged. Throws
// "resolve <quoted name>: <cause>" or "resolve symlinks for <quoted name>: <cause>".
std::string canonicalPath(const std::string& path);

// Throws "device name must be 1-64 letters, numbers, dots, underscores, or
// hyphens" unless the trimmed name is a valid device name.
void validateDeviceName(std::string_view name);

// The file operations of the atomic writers, abstract so that tests can make
// any single step fail (they run as root, where permissions do not).
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates path and its missing parents with exactly `mode` (whatever the
  // umask); existing directories keep theirs. Throws PathError.
  virtual void mkdirAll(const std::string& path, mode_t mode) = 0;
  // Creates a new file exclusively in dir named prefix + random suffix; sets
  // `name` to its path and returns its descriptor. Throws PathError.
  virtual int createTemp(const std::string& dir, std::string_view prefix, std::string& name) = 0;
  // Each throws PathError naming `name`.
  virtual void chmod(int fd, const std::string& name, mode_t mode) = 0;
  virtual void write(int fd, const std::string& name, std::string_view data) = 0;
  virtual void sync(int fd, const std::string& name) = 0;
  virtual void close(int fd, const std::string& name) = 0;
  // Moves from over to in one step. Throws PathError.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; the result is of no interest to the writers.
  virtual void remove(const std::string& path) noexcept = 0;
};

// The real file system.
class RealFileOps : public FileOps {
 public:
  void mkdirAll(const std::string& path, mode_t mode) override;
  int createTemp(const std::string& dir, std::string_view prefix, std::string& name) override;
  void chmod(int fd, const std::string& name, mode_t mode) override;
  void write(int fd, const std::string& name, std::string_view data) override;
  void sync(int fd, const std::string& name) override;
  void close(int fd, const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) noexcept override;
};

// The operations the writers use: the real ones unless a test installed
// others with ScopedFileOps.
FileOps& currentFileOps();

// Installs ops for the lifetime of the object (tests only; not thread-safe
// against writers running at the same time).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// Whether a replaced file's content must reach the disk before the rename.
// Content that only matters while the machine stays up (what a restarted
// process needs of one that died) can skip the sync: a crash of the machine
// ends what it describes.
enum class Durability { kSynced, kUntilReboot };

// Writes data over target through a temporary file prefix+random in the
// target's directory (which must exist): mode, write, fsync (unless
// kUntilReboot), close, rename. The temporary name is removed on every
// return. With `annotate`, failures are wrapped "create temporary state: <cause>",
// "protect temporary state: <cause>", "write temporary state: <cause>", "sync temporary
// state: <cause>", "close temporary state: <cause>" and "replace state: <cause>";
// otherwise they are thrown unchanged.
void replaceFileContent(FileOps& ops, const std::string& target, std::string_view data, mode_t mode,
                        std::string_view prefix, bool annotate, Durability durability = Durability::kSynced);

// Moves the finished temporary file over the target (one rename).
void replaceFile(FileOps& ops, const std::string& tmp, const std::string& target);

// The atomic JSON writer: creates the target's directory chain (mode 0700,
// "create state directory: <cause>"), encodes with `encode` ("encode state: <cause>";
// nothing but directories written yet), then ReplaceFileContent with the
// encoding plus one newline.
void atomicJSON(const std::string& path, const std::function<Json()>& encode, mode_t mode);

// Writes value as two-space indented JSON plus one newline, mode 0600,
// atomically. Throws the failures of atomicJSON.
template <typename T>
void savePrivateJson(const std::string& path, const T& value) {
  atomicJSON(path, [&value] { return toJsonValue(value); }, kPrivateFileMode);
}

}  // namespace zorv::state
