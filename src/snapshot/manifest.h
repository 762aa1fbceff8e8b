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
  std::string path;        // portable, "/"-separated, relative to the workspace
  std::string type;        // "file" or "symlink"
  std::int64_t size = 0;   // content bytes, or bytes of the link target
  std::string sha256;      // lower-case hex digest of the content or link target
  bool executable = false; // files only
  std::string link_target;  // links only, exactly as stored

  bool operator==(const Entry&) const = default;
};

void to_json(Json& j, const Entry& e);
void from_json(const Json& j, Entry& e);

struct Manifest {
  std::int64_t version = 0;
  std::string snapshot_id;
  std::string base_snapshot_id;  // deltas only
  bool full = false;
  bool tracked_only = false;
  std::int64_t tracked_files = 0;
  std::int64_t untracked_files = 0;
  std::int64_t explicit_files = 0;
  Time created_at;
  std::vector<Entry> entries;        // whole target tree, sorted by path bytes
  std::vector<Entry> changes;        // entries carried in the archive; null in JSON when empty
  std::vector<std::string> removals; // deltas: base paths gone from the tree, sorted

  bool operator==(const Manifest&) const = default;
};

void to_json(Json& j, const Manifest& m);
// Unknown keys are ignored; a member of the wrong type throws Error.
void from_json(const Json& j, Manifest& m);

// Compact JSON as stored in the archive (no trailing newline).
std::string encodeManifest(const Manifest& m);
// The same text in pieces, in order, the entries encoded on up to `workers`
// threads (0: one per core): for a large tree, much sooner, and with no copy
// of the whole.
std::vector<std::string> encodeManifestParts(const Manifest& m, unsigned workers);

// The members of to_json(Entry) into an object the writer has open, so a
// record that carries entries can add members of its own.
void writeEntryMembers(JsonTextWriter& w, const Entry& e);

// Decodes the first JSON value of text; throws Error on malformed input.
Manifest decodeManifest(std::string_view text);

}  // namespace zorv::snapshot
