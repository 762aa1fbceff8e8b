// Artifacts of the stand-in relay: allocation that resumes, chunk upload
// with digest check, completion, manifest, chunk download and acknowledgement.
// Chunks live as files under a directory, so large artifacts cost no memory
// unless that directory is in memory itself.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tools/relay-sim/caller.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/json.h"
#include "tools/relay-sim/faults.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

inline constexpr std::int64_t kArtifactChunkSize = 8388608;
inline constexpr std::int64_t kMaxArtifactBytes = 17179869184;  // 16 GiB

class ArtifactStore {
 public:
  // dir must exist; chunk files are kept below it. faults (may be null)
  // may cut downloaded chunks short.
  ArtifactStore(std::string dir, CallerLookup who, FaultSet* faults = nullptr);

  // POST /v12/artifacts; PUT, GET and POST on /v12/artifacts/{id}; and
  // GET /admin/artifacts/{id} for tests.
  void registerRoutes(Router& router);

  // The artifact's state as JSON (manifest, completion, acknowledgements), or null.
  Json describe(const std::string& id);

 private:
  struct Artifact {
    std::string id;
    std::string fleet_id;
    std::string uploader;
    std::string session_id;
    std::string request_id;
    std::string client_id;
    std::string kind;
    std::int64_t size = 0;
    std::string sha256;
    std::map<std::int64_t, std::string> chunks;  // index -> hex digest of what is stored
    // The whole digest of chunks 0..hashed-1 as they arrived in order, so
    // completion need not read them all again; -1 once a chunk was replaced.
    std::shared_ptr<Sha256> running = std::make_shared<Sha256>();
    std::int64_t hashed = 0;
    // The running digest's update with the last chunk taken in order.
    std::future<void> hashing;
    bool complete = false;
    int acks = 0;
  };

  Response allocate(Request& req);
  Response put(Request& req);
  Response get(Request& req);
  Response post(Request& req);

  Caller caller(const Request& req) const;
  // The artifact named by the path, visible to the caller's fleet; mu_ held.
  Artifact& find(const Request& req, const Caller& who);
  Json manifest(const Artifact& a) const;
  std::string chunkPath(const Artifact& a, std::int64_t index) const;
  static std::int64_t chunkCount(const Artifact& a);
  static std::int64_t chunkLength(const Artifact& a, std::int64_t index);
  static std::int64_t chunkIndex(const Request& req, const Artifact& a);

  // Whether the artifact's chunks bypass the page cache.
  bool direct(const Artifact& a) const;
  // One chunk of room aligned for direct disk transfers, kept for the
  // store's life so every chunk reuses the same pages; null when it could
  // not be had or chunks do not bypass the cache. mu_ held.
  char* directBuffer();

  std::string dir_;
  // Whether chunks may bypass the page cache: not for a folder in memory.
  bool direct_;
  CallerLookup who_;
  FaultSet* faults_;
  std::mutex mu_;
  std::map<std::string, Artifact> artifacts_;
  std::optional<DirectBuffer> direct_buffer_;
  // The chunk after the last one served, being read into direct_buffer_;
  // mu_ held.
  struct Ahead {
    std::string id;
    std::int64_t index = -1;
    std::future<std::string> data;
  };
  Ahead ahead_;
};

}  // namespace zorv::relaysim
