// The managed workspace state file: which snapshot a workspace holds, its
// entries, and the facts of its files as last seen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest.h"

namespace zorv::snapshot {

inline constexpr int64_t kManagedStateVersion = 2;
// The atomic writer's temporary file of a state being saved, beside it: this
// prefix and a random part.
inline constexpr std::string_view kManagedTempPrefix = ".managed-";

struct ManagedState {
  int64_t version = 0;
  std::string snapshot_id;
  std::vector<Entry> entries;
  // Facts of the files as they were installed or last verified, by path; a
  // file whose facts still hold is not hashed again. Stored as an optional
  // "stat" member of each entry, so older states without it load.
  StatIndex stats;
};

void to_json(Json& j, const StatFacts& f);
void from_json(const Json& j, StatFacts& f);
void to_json(Json& j, const ManagedState& s);
void from_json(const Json& j, ManagedState& s);

// Reads the state file; null when it does not exist. The state is shared
// with the memory of the last one saved or read at path, when the file still
// holds the same bytes. Throws "read managed workspace state: ...", "decode
// managed workspace state: ..." or "managed workspace state version %d is
// unsupported".
std::shared_ptr<const ManagedState> loadManagedState(const std::string& path);

// Writes the state atomically (temporary kManagedTempPrefix + random beside it, fsync,
// rename through ops), mode 0600 in a 0700 directory. Throws Error; no
// temporary file is left behind. The state is kept for the next load.
void saveManagedState(const std::string& path, ManagedState state, FileOps& ops);

}  // namespace zorv::snapshot
