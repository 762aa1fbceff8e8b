#include "snapshot/workdirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"

namespace zorv::snapshot {

namespace {

// The live folders (device and inode), whatever path names them.
struct LiveFolders {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> folders;
};

LiveFolders& liveFolders() {
  static LiveFolders live;
  return live;
}

}  // namespace

LiveFolder::LiveFolder(const std::string& dir, std::string_view prefix) {
  LiveFolders& live = liveFolders();
  // Made under the lock (one mkdir and one stat), so that a cleanup that
  // finds the folder also finds it live.
  std::lock_guard lock(live.mu);
  dir_.emplace(dir, std::string(prefix));
  struct stat st {};
  if (::lstat(dir_->path().c_str(), &st) != 0) throw errnoError("lstat", dir_->path());
  id_ = {st.st_dev, st.st_ino};
  live.folders.insert(id_);
}

LiveFolder::~LiveFolder() {
  dir_.reset();
  LiveFolders& live = liveFolders();
  std::lock_guard lock(live.mu);
  live.folders.erase(id_);
}

bool isWorkFolderName(std::string_view name, std::string_view prefix) {
  if (!startsWith(name, prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool isLiveFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  LiveFolders& live = liveFolders();
  std::lock_guard lock(live.mu);
  return live.folders.contains({st.st_dev, st.st_ino});
}

}  // namespace zorv::snapshot
