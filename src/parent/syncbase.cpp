#include "parent/syncbase.h"

#include "core/fs.h"
#include "fleetstate/state.h"
#include "snapshot/pathrules.h"
#include "state/state.h"

namespace zorv::parent {

void to_json(Json& j, const syncBaseRecord& r) {
  j = Json::object();
  put(j, "version", r.version);
  put(j, "client_id", r.client_id);
  put(j, "repo_id", r.repo_id);
  put(j, "manifest", r.manifest);
}

void from_json(const Json& j, syncBaseRecord& r) {
  JsonReader(j, "syncBaseRecord")
      .get("version", r.version)
      .get("client_id", r.client_id)
      .get("repo_id", r.repo_id)
      .get("manifest", r.manifest);
}

std::string syncBaseStore::path(const std::string& client_id, const std::string& repo_id) const {
  std::string pair = client_id;
  pair.push_back('\0');
  pair += repo_id;
  return state::JoinPath(dir_, fleetstate::key(pair) + ".json");
}

syncBaseStore::Loaded syncBaseStore::load(const std::string& client_id, const std::string& repo_id) {
  std::lock_guard lock(mu_);
  std::string text;
  try {
    text = read_file(path(client_id, repo_id));
  } catch (const std::exception&) {
    if (is_not_exist(std::current_exception())) return {};
    throw;
  }
  auto record = decode_json<syncBaseRecord>(text, "syncBaseRecord");
  if (record.version != kSyncBaseVersion || record.client_id != client_id || record.repo_id != repo_id ||
      record.manifest.Version != snapshot::kManifestVersion || record.manifest.SnapshotID.empty()) {
    throw Error("saved v12 sync base is invalid");
  }
  snapshot::ValidateEntries(record.manifest.Entries, "");
  return {std::move(record.manifest), true};
}

void syncBaseStore::save(const std::string& client_id, const std::string& repo_id,
                         const snapshot::Manifest& manifest) {
  if (client_id.empty() || repo_id.empty() || manifest.SnapshotID.empty()) {
    throw Error("sync base identity is incomplete");
  }
  std::lock_guard lock(mu_);
  syncBaseRecord record{kSyncBaseVersion, client_id, repo_id, manifest};
  state::SavePrivateJSON(path(client_id, repo_id), record);
}

}  // namespace zorv::parent
