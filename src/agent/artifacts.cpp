#include "agent/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/sync.h"
#include "core/context.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "fleetstate/state.h"
#include "remoteexec/tree.h"
#include "screencap/screencap.h"
#include "state/state.h"

namespace zorv::agent {

namespace fs = std::filesystem;

namespace {

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool urlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One path segment that names an entry inside its directory.
bool singleSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string randomArtifactID() { return std::string(kArtifactIDPrefix) + fleetstate::randomId(kArtifactIDRandomBytes); }

bool isArtifactID(std::string_view id) {
  if (!startsWith(id, kArtifactIDPrefix)) return false;
  std::string_view rest = id.substr(kArtifactIDPrefix.size());
  if (rest.size() != kArtifactIDRandomChars) return false;
  for (char c : rest) {
    if (!urlSafe(c)) return false;
  }
  return true;
}

void writeArtifactMeta(const std::string& path, const protocol::FileMeta& meta) {
  std::string text = dumpJsonIndented(toJsonValue(meta)) + "\n";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw errnoError("open", path);
  writeAll(fd.get(), text, path);
  fd.close(path);
}

protocol::FileMeta describeOpenFile(FileReader& file, const std::string& name) {
  // One byte past the limit is enough to know a file is too large.
  StreamDigest digest = sha256(file, kRetrievalLimit + 1);
  if (digest.size > kRetrievalLimit) throw errorf("file exceeds the {} byte retrieval limit", kRetrievalLimit);
  file.rewind();
  protocol::FileMeta meta;
  meta.name = name;
  meta.size = digest.size;
  meta.sha256 = digest.sha256;
  return meta;
}

protocol::FileMeta describeFile(const std::string& path) {
  FileReader file(path);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw errnoError("stat", path);
  return describeOpenFile(file, baseName(path));
}

std::unique_ptr<ArtifactStore> ArtifactStore::newArtifactStoreAt(const std::string& dir, Logger logger) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw PathError("mkdir", dir, ec);
  if (::chmod(dir.c_str(), 0700) != 0) throw errnoError("chmod", dir);
  std::unique_ptr<ArtifactStore> store(new ArtifactStore(dir, std::move(logger)));
  store->prune();
  // Pushed files and partial snapshot downloads of an earlier run of the agent.
  fs::directory_iterator it(dir, ec);
  if (ec) return store;
  std::vector<std::string> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (it->is_symlink(type_ec)) continue;
    if ((it->is_directory(type_ec) && startsWith(name, kPushDirPrefix)) ||
        (it->is_regular_file(type_ec) && startsWith(name, kSnapshotDownloadPrefix) &&
         name.ends_with(kSnapshotDownloadSuffix))) {
      stale.push_back(it->path().string());
    }
  }
  for (const auto& path : stale) removeAll(path);
  return store;
}

void ArtifactStore::prune() {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  std::vector<std::string> doomed;
  const Time now = Time::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string text;
    try {
      text = readFile((it->path() / kArtifactMetaFile).string());
    } catch (...) {
      continue;  // push directories and anything else without metadata stay
    }
    protocol::FileMeta meta;
    try {
      fromJsonValue(parseJson(text), meta, "artifact metadata");
    } catch (...) {
      doomed.push_back(it->path().string());
      continue;
    }
    if (!meta.expires_at.isZero() && now > meta.expires_at) doomed.push_back(it->path().string());
  }
  for (const auto& path : doomed) removeAll(path);
}

protocol::FileMeta ArtifactStore::captureScreen(int display, const std::string& session_id) {
  std::string id = randomArtifactID();
  std::string dir = joinPath(dir_, id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw PathError("mkdir", dir, ec);
  ::chmod(dir.c_str(), 0700);
  const auto start = std::chrono::steady_clock::now();
  protocol::FileMeta meta;
  try {
    std::string image = joinPath(dir, kScreenshotFile);
    screencap::captureDisplay(Context(), image, display, remoteexec::sessionMark(session_id));
    meta = describeFile(image);
    meta.id = id;
    meta.name = std::string(kScreenshotFile);
    meta.created_at = Time::now();
    meta.expires_at = meta.created_at + kArtifactLifetime;
    writeArtifactMeta(joinPath(dir, kArtifactMetaFile), meta);
  } catch (...) {
    removeAll(dir);
    throw;
  }
  logger_.info("screen captured", {{"artifact_id", id},
                                   {"display", display},
                                   {"bytes", meta.size},
                                   {"sha256", meta.sha256},
                                   {"duration", std::chrono::steady_clock::now() - start},
                                   {"expires_at", meta.expires_at.rfc3339()}});
  return meta;
}

DescribedFile ArtifactStore::open(const std::string& id) {
  // Only ids of the store's own form: anything else (".", "..", a path)
  // could name a directory outside one artifact, which expiry removes.
  if (!isArtifactID(id)) throw Error("temporary artifact ID must be an exact ID");
  const std::string dir = joinPath(dir_, id);
  std::string text;
  try {
    text = readFile(joinPath(dir, kArtifactMetaFile));
  } catch (...) {
    throw errorf("temporary artifact {} was not found", quote(id));
  }
  protocol::FileMeta meta;
  try {
    fromJsonValue(parseJson(text), meta, "artifact metadata");
  } catch (...) {
    throw Error("temporary artifact metadata is invalid");
  }
  if (meta.id != id || !singleSegment(meta.name)) throw Error("temporary artifact metadata is invalid");
  if (!meta.expires_at.isZero() && Time::now() > meta.expires_at) {
    removeAll(dir);
    throw errorf("temporary artifact {} has expired", quote(id));
  }
  const std::string path = joinPath(dir, meta.name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw wrap("open temporary artifact", std::make_exception_ptr(errnoError("open", path)));
  return DescribedFile{FileReader(std::move(fd), path), meta};
}

}  // namespace zorv::agent
