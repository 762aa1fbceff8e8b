// Reading a snapshot archive into a staging directory, checking every member
// on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "snapshot/fileops.h"
#include "snapshot/manifest.h"

namespace zorv::snapshot {

// Largest declared size of the manifest member; it is the only member held
// in memory.
inline constexpr int64_t kMaxManifestSize = 128LL << 20;
// Bytes a snapshot may expand to on the client unless `client run` sets
// another limit: far above any repository we sync, far below a bomb's 2^63.
inline constexpr int64_t kDefaultMaxSnapshotBytes = 64LL << 30;

// The "files/" members by relative path, described from the members
// themselves (never copied from the manifest).
using ArchivedEntries = std::unordered_map<std::string, Entry>;

struct Extracted {
  Manifest manifest;
  ArchivedEntries archived;
  // The facts of each staged regular file once it was written (none where
  // they could not be had).
  StatIndex staged;
};

// Reads the gzip-compressed tar archive into staging (an existing directory)
// under target_os's rules. Nothing beyond max_bytes of content is written,
// nor more than the staging file system has free, and no member beyond the
// size its header declares. Throws Error with the message of the first bad
// member; whatever was staged before that is left for the caller to remove.
// progress, when set, is called after each staged path with the count so far.
using ExtractProgress = std::function<void(int staged)>;
// Fills buf with up to n bytes of the archive; returns 0 only at its end.
// Throws to end the extraction.
using ArchiveSource = std::function<size_t(char* buf, size_t n)>;
// The archive is read up to the end of its gzip member, whose trailer must
// match; the blocks of an archive the builder wrote are inflated on all
// cores. A failure of the source is the cause of "read snapshot archive:
// <cause>" (or "open gzip snapshot: <cause>" in the header).
Extracted extract(const ArchiveSource& archive, const std::string& staging, std::string_view target_os, FileOps& ops,
                  int64_t max_bytes = kDefaultMaxSnapshotBytes, const ExtractProgress& progress = {});
Extracted extract(std::istream& archive, const std::string& staging, std::string_view target_os, FileOps& ops,
                  int64_t max_bytes = kDefaultMaxSnapshotBytes, const ExtractProgress& progress = {});
// An archive source reading a stream.
ArchiveSource streamSource(std::istream& in);

// The sum of the manifest's change sizes, saturated (negative sizes count 0).
int64_t changedBytes(const Manifest& m);

}  // namespace zorv::snapshot
