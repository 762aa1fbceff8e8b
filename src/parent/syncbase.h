// The sync base store: for every pair of client and repository, the
// manifest of the last snapshot the client applied without error, so the
// next sync can be a delta against exactly the tree the client holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/json.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest.h"

namespace zorv::parent {

// The store's own record version, separate from the manifest's.
inline constexpr std::int64_t kSyncBaseVersion = 1;

// One file: fleet-v12/parent/sync-bases/<key>.json. The record repeats the
// pair so a file is only accepted for the pair it names.
struct SyncBaseRecord {
  std::int64_t version = kSyncBaseVersion;
  std::string client_id;
  std::string repo_id;
  snapshot::Manifest manifest;
};
void to_json(Json& j, const SyncBaseRecord& r);
void from_json(const Json& j, SyncBaseRecord& r);

class SyncBaseStore {
 public:
  // dir is not created until the first save.
  explicit SyncBaseStore(std::string dir) : dir_(std::move(dir)) {}

  // Shared with the store's memory of the file rather than copied: the
  // base of a large tree is costly to copy on every sync. Only the tree is
  // kept: the manifest's changes and removals are empty.
  struct Loaded {
    std::shared_ptr<const snapshot::Manifest> manifest;
    bool found = false;
  };
  // A pair without a file is found=false. Throws the read error, the
  // decoder's error, "saved v12 sync base is invalid", or the entry rules'
  // message. A file unchanged since this store last saved or read it is
  // not read again.
  Loaded load(const std::string& client_id, const std::string& repo_id);

  // Replaces the pair's base atomically (file 0600, directory 0700). Throws
  // "sync base identity is incomplete" (nothing written) or the writer's
  // failure, which leaves the earlier base as it was.
  void save(const std::string& client_id, const std::string& repo_id, const snapshot::Manifest& manifest);

  // The file of a pair: the first 16 bytes of SHA-256(client, NUL, repo) in
  // hex, plus ".json".
  std::string path(const std::string& client_id, const std::string& repo_id) const;

 private:
  // The last manifest saved or read per file, with the file's facts then:
  // a base of many thousand entries is costly to decode on every sync.
  struct Known {
    snapshot::StatFacts facts;
    std::shared_ptr<const snapshot::Manifest> manifest;
  };
  void remember(const std::string& file, const snapshot::Manifest& manifest);

  std::mutex mu_;
  std::string dir_;
  std::unordered_map<std::string, Known> known_;
};

}  // namespace zorv::parent
