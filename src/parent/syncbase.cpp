#include "parent/syncbase.h"

#include <sys/stat.h>

#include "core/fs.h"
#include "core/path.h"
#include "fleetstate/state.h"
#include "snapshot/pathrules.h"
#include "state/state.h"

namespace zorv::parent {

void to_json(Json& j, const SyncBaseRecord& r) {
  j = Json::object();
  put(j, "version", r.version);
  put(j, "client_id", r.client_id);
  put(j, "repo_id", r.repo_id);
  put(j, "manifest", r.manifest);
}

void from_json(const Json& j, SyncBaseRecord& r) {
  JsonReader(j, "syncBaseRecord")
      .get("version", r.version)
      .get("client_id", r.client_id)
      .get("repo_id", r.repo_id)
      .get("manifest", r.manifest);
}

namespace {

// A base as kept in memory: the snapshot's tree without what its archive
// carried, which after a full sync is the whole tree a second time.
std::shared_ptr<const snapshot::Manifest> treeOnly(snapshot::Manifest m) {
  m.changes = {};
  m.removals = {};
  return std::make_shared<const snapshot::Manifest>(std::move(m));
}

}  // namespace

std::string SyncBaseStore::path(const std::string& client_id, const std::string& repo_id) const {
  std::string pair = client_id;
  pair.push_back('\0');
  pair += repo_id;
  return joinPath(dir_, fleetstate::key(pair) + ".json");
}

void SyncBaseStore::remember(const std::string& file, const snapshot::Manifest& manifest) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    known_.erase(file);
    return;
  }
  known_.insert_or_assign(file, Known{snapshot::statFacts(st), treeOnly(manifest)});
}

SyncBaseStore::Loaded SyncBaseStore::load(const std::string& client_id, const std::string& repo_id) {
  std::lock_guard lock(mu_);
  const std::string file = path(client_id, repo_id);
  if (auto it = known_.find(file); it != known_.end()) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && snapshot::statFacts(st) == it->second.facts) {
      return {it->second.manifest, true};
    }
    known_.erase(it);
  }
  // Facts taken before reading: a change while reading shows next time.
  struct stat before {};
  bool stated = ::stat(file.c_str(), &before) == 0;
  std::string text;
  try {
    text = readFile(file);
  } catch (const std::exception&) {
    if (isNotExist(std::current_exception())) return {};
    throw;
  }
  auto record = decodeJson<SyncBaseRecord>(text, "syncBaseRecord");
  if (record.version != kSyncBaseVersion || record.client_id != client_id || record.repo_id != repo_id ||
      record.manifest.version != snapshot::kManifestVersion || record.manifest.snapshot_id.empty()) {
    throw Error("saved v12 sync base is invalid");
  }
  snapshot::validateEntries(record.manifest.entries, "");
  auto manifest = treeOnly(std::move(record.manifest));
  if (stated) known_.insert_or_assign(file, Known{snapshot::statFacts(before), manifest});
  return {std::move(manifest), true};
}

void SyncBaseStore::save(const std::string& client_id, const std::string& repo_id,
                         const snapshot::Manifest& manifest) {
  if (client_id.empty() || repo_id.empty() || manifest.snapshot_id.empty()) {
    throw Error("sync base identity is incomplete");
  }
  std::lock_guard lock(mu_);
  SyncBaseRecord record{kSyncBaseVersion, client_id, repo_id, manifest};
  const std::string file = path(client_id, repo_id);
  known_.erase(file);
  state::savePrivateJson(file, record);
  remember(file, manifest);
}

}  // namespace zorv::parent
