// The digests of a tree's files kept between scans with the file-system facts
// they were measured under, so a scan hashes again only the files whose facts
// changed. Any change to a file moves its ctime, which no writer can set back.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/fileops.h"

namespace zorv::snapshot {

inline constexpr std::int64_t kScanCacheVersion = 1;
// A file changed this close to the start of a scan may change again within
// the same time-stamp tick without any fact moving; its digest is not kept.
// Covers file systems stamping in ticks of up to two seconds.
inline constexpr std::chrono::seconds kScanCacheSettle{2};

class ScanCache {
 public:
  // An empty cache kept at path ("" keeps nothing); facts whose ctime is not
  // before settled_before_ns are never kept.
  ScanCache(std::string path, std::int64_t settled_before_ns);

  // The cache saved at path, for a scan starting now; an empty one when the
  // file is missing, unreadable or of another version.
  static ScanCache load(const std::string& path);

  // The hex SHA-256 measured under exactly these facts (so of facts.size
  // bytes), or empty: a view of the cache's own memory, valid until the
  // cache changes. Allocates nothing; safe to call from several threads at
  // once.
  std::string_view findSha256(std::string_view source, const StatFacts& facts) const;

  // Replaces the cache by the measurements of one scan: each source with
  // the facts taken before its content was read. The views need to live only
  // for the call, and may not point into this cache.
  struct MeasuredDigest {
    std::int64_t size = 0;
    std::string_view sha256;
  };
  struct Measured {
    std::string_view source;
    StatFacts facts;
    MeasuredDigest digest;
  };
  void replace(std::vector<Measured> measured);

  // Writes the cache atomically (0600 in a 0700 directory). Throws Error.
  void save() const;

  std::size_t size() const { return records_.size(); }

 private:
  // One file of the cache, pointing into text_.
  struct Record {
    std::size_t source_pos = 0;
    std::size_t source_size = 0;
    std::size_t sha256_pos = 0;
    StatFacts facts;
  };
  std::string_view sourceOf(const Record& r) const {
    return std::string_view(text_).substr(r.source_pos, r.source_size);
  }
  // Orders records_ by source, the last of equal sources kept.
  void index();

  std::string path_;
  std::int64_t settled_before_ns_;
  // The cache exactly as saved, so that loading and saving it copy no file
  // by file, and records_ sorted by source to find one.
  std::string text_;
  std::vector<Record> records_;
};

}  // namespace zorv::snapshot
