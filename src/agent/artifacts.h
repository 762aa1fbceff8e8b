// The client's temporary artifact store: files the agent produces for a
// parent to fetch later (screenshots), each in a private directory named by
// a random artifact id with a meta.json description and a 24-hour expiry,
// and the short-lived "push-" directories that receive pushed files. The
// directory is the state; nothing is indexed in memory.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/log.h"
#include "protocol/exec.h"

namespace zorv::agent {

inline constexpr std::string_view kArtifactIDPrefix = "artifact_";
// 12 random bytes as unpadded URL-safe base64.
inline constexpr std::size_t kArtifactIDRandomBytes = 12;
inline constexpr std::size_t kArtifactIDRandomChars = 16;
inline constexpr std::string_view kArtifactMetaFile = "meta.json";
inline constexpr std::string_view kScreenshotFile = "screenshot.png";
inline constexpr std::string_view kPushDirPrefix = "push-";
inline constexpr auto kArtifactLifetime = std::chrono::hours(24);
// Largest file that is described for retrieval.
inline constexpr std::int64_t kRetrievalLimit = protocol::kFileReadMaxBytes;

// An opened artifact or retrieved file with its description.
struct DescribedFile {
  FileReader file;
  protocol::FileMeta meta;
};

class ArtifactStore {
 public:
  // Creates dir (0700, parents included), prunes expired artifacts and
  // removes "push-" directories left by an earlier run. Throws the creation
  // failure unchanged; the rest is best effort.
  static std::unique_ptr<ArtifactStore> newArtifactStoreAt(const std::string& dir, Logger logger);

  const std::string& dir() const { return dir_; }

  // Captures a display into a new artifact, the capture program marked as
  // started for the claim of session_id; a failure leaves nothing behind.
  // Throws the random source's, the directory's, the capture's, the
  // description's or the metadata write's failure unchanged.
  protocol::FileMeta captureScreen(int display, const std::string& session_id);

  // Opens an artifact by id. Throws "temporary artifact ID must be an exact
  // ID", "temporary artifact <quoted name> was not found", "temporary artifact
  // metadata is invalid", "temporary artifact <quoted name> has expired" (the artifact
  // is removed) or "open temporary artifact: <cause>".
  DescribedFile open(const std::string& id);

  // Removes expired artifacts and those whose metadata does not decode.
  void prune();

 private:
  ArtifactStore(std::string dir, Logger logger) : dir_(std::move(dir)), logger_(std::move(logger)) {}
  std::string dir_;
  Logger logger_;
};

// "artifact_" and 16 URL-safe characters. Throws the random source's failure.
std::string randomArtifactID();
// Whether id has exactly the store's own form.
bool isArtifactID(std::string_view id);

// Writes meta as two-space indented JSON and a newline, mode 0600, created
// or truncated. Throws the write failure.
void writeArtifactMeta(const std::string& path, const protocol::FileMeta& meta);

// Describes a file by path (name = its base name). Throws the open and
// stat failures unchanged, or describeOpenFile's.
protocol::FileMeta describeFile(const std::string& path);

// Hashes an open file from its first byte through a reader capped at the
// retrieval limit plus one byte, then rewinds it. name, size (bytes read)
// and sha256 are set. Throws the read failure or "file exceeds the %d byte
// retrieval limit".
protocol::FileMeta describeOpenFile(FileReader& file, const std::string& name);

}  // namespace zorv::agent
