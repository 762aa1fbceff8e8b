// The snapshot manifest ("meta/manifest.json") and its entries: the one
// description of a snapshot tree shared by the builder and the applier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace zorv::snapshot {

inline constexpr std::int64_t kManifestVersion = 2;
inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeSymlink = "symlink";

// Archive member names.
inline constexpr std::string_view kManifestMemberName = "meta/manifest.json";
inline constexpr std::string_view kFilesMemberPrefix = "files/";

// One path of a tree. Two entries are equal when all six fields are.
struct Entry {
  std::string Path;        // portable, "/"-separated, relative to the workspace
  std::string Type;        // "file" or "symlink"
  std::int64_t Size = 0;   // content bytes, or bytes of the link target
  std::string SHA256;      // lower-case hex digest of the content or link target
  bool Executable = false; // files only
  std::string LinkTarget;  // links only, exactly as stored

  bool operator==(const Entry&) const = default;
};

void to_json(Json& j, const Entry& e);
void from_json(const Json& j, Entry& e);

struct Manifest {
  std::int64_t Version = 0;
  std::string SnapshotID;
  std::string BaseSnapshotID;  // deltas only
  bool Full = false;
  bool TrackedOnly = false;
  std::int64_t TrackedFiles = 0;
  std::int64_t UntrackedFiles = 0;
  std::int64_t ExplicitFiles = 0;
  Time CreatedAt;
  std::vector<Entry> Entries;        // whole target tree, sorted by path bytes
  std::vector<Entry> Changes;        // entries carried in the archive; null in JSON when empty
  std::vector<std::string> Removals; // deltas: base paths gone from the tree, sorted

  bool operator==(const Manifest&) const = default;
};

void to_json(Json& j, const Manifest& m);
// Unknown keys are ignored; a member of the wrong type throws Error.
void from_json(const Json& j, Manifest& m);

// Compact JSON as stored in the archive (no trailing newline).
std::string EncodeManifest(const Manifest& m);
// Decodes the first JSON value of text; throws Error on malformed input.
Manifest DecodeManifest(std::string_view text);

}  // namespace zorv::snapshot
