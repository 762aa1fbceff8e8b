#include "snapshot/workdirs.h"

#include <fcntl.h>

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

std::optional<WorkspaceLock> WorkspaceLock::tryTake(const std::string& dir, const std::string& tag) {
  const std::string path = joinPath(dir, std::string(kLockPrefix) + tag);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw errnoError("open", path);
  try {
    lockFile(fd.get(), path);
  } catch (const PathError& e) {
    if (e.code() == std::errc::operation_would_block) return std::nullopt;
    throw;
  }
  return WorkspaceLock(std::move(fd));
}

std::optional<WorkspaceLock> tryLockWorkspace(const std::string& dest) {
  return WorkspaceLock::tryTake(dirName(dest), workspaceTag(dest));
}

}  // namespace zorv::snapshot
