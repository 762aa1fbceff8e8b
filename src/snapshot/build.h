// Building a snapshot archive of a Git work tree: full, or a delta against the
// manifest of the last snapshot the client applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "snapshot/manifest.h"

namespace zorv::snapshot {

// A file, link or directory on this machine placed at a chosen workspace path.
struct Include {
  std::string source_path;   // absolute
  std::string destination;  // portable path in the workspace
};

struct BuildOptions {
  // Cancels the Git commands; absent means a context that never ends.
  std::optional<zorv::Context> context;
  std::vector<Include> includes;     // in the registry's order
  std::vector<std::string> excludes; // filter included destinations only
  bool tracked_only = false;          // leave untracked files out
  // Deflate and hashing workers; 0 means one per core. The archive's bytes
  // do not depend on it.
  unsigned workers = 0;
  // A file kept between builds of this tree with the digests of its files, so
  // a delta reads only files changed since; "" keeps none. A full build reads
  // every file regardless and refreshes it.
  std::string scan_cache;
  // Told after each entry that went into the archive: the entries and the
  // content bytes archived so far. Runs on the building thread.
  std::function<void(std::int64_t entries, std::int64_t bytes)> progress;
};

// Where a build spent its time, one after the other.
struct BuildTimes {
  std::chrono::nanoseconds listing{0};  // Git's listing of the tracked files
  std::chrono::nanoseconds scanning{0};  // measuring and hashing the tree
  std::chrono::nanoseconds archiving{0};  // writing, compressing and hashing the archive
};

struct BuildResult {
  std::string snapshot_id;
  std::string path;    // the archive file in the output directory; the caller's from now on
  std::string sha256;  // lower-case hex of the archive file's bytes
  std::int64_t size = 0;
  snapshot::Manifest manifest;
  BuildTimes times;
};

// Builds a full snapshot of the work tree at root into a new archive in
// out_dir (created when missing). Throws Error; on failure no archive remains.
BuildResult buildWithOptions(const std::string& root, const std::string& out_dir, const BuildOptions& options);

// Builds a delta against base (taken by reference: the base of a large tree
// is costly to copy). Throws Error "delta base manifest is invalid" or
// "validate delta base manifest: ..." for an unusable base, otherwise as
// BuildWithOptions.
BuildResult buildDeltaWithOptions(const std::string& root, const std::string& out_dir, const Manifest& base,
                                  const BuildOptions& options);

}  // namespace zorv::snapshot
