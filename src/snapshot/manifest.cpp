#include "snapshot/manifest.h"

namespace zorv::snapshot {

void to_json(Json& j, const Entry& e) {
  j = Json::object();
  put(j, "path", e.path);
  put(j, "type", e.type);
  put(j, "size", e.size);
  put(j, "sha256", e.sha256);
  putOmitempty(j, "executable", e.executable);
  putOmitempty(j, "link_target", e.link_target);
}

void from_json(const Json& j, Entry& e) {
  JsonReader(j, "Entry")
      .get("path", e.path)
      .get("type", e.type)
      .get("size", e.size)
      .get("sha256", e.sha256)
      .get("executable", e.executable)
      .get("link_target", e.link_target);
}

void to_json(Json& j, const Manifest& m) {
  j = Json::object();
  put(j, "version", m.version);
  put(j, "snapshot_id", m.snapshot_id);
  putOmitempty(j, "base_snapshot_id", m.base_snapshot_id);
  put(j, "full", m.full);
  putOmitempty(j, "tracked_only", m.tracked_only);
  put(j, "tracked_files", m.tracked_files);
  put(j, "untracked_files", m.untracked_files);
  put(j, "explicit_files", m.explicit_files);
  put(j, "created_at", m.created_at);
  put(j, "entries", m.entries);
  // A tree without changes says so with null rather than an empty list.
  if (m.changes.empty()) {
    j["changes"] = nullptr;
  } else {
    put(j, "changes", m.changes);
  }
  putOmitempty(j, "removals", m.removals);
}

void from_json(const Json& j, Manifest& m) {
  JsonReader(j, "Manifest")
      .get("version", m.version)
      .get("snapshot_id", m.snapshot_id)
      .get("base_snapshot_id", m.base_snapshot_id)
      .get("full", m.full)
      .get("tracked_only", m.tracked_only)
      .get("tracked_files", m.tracked_files)
      .get("untracked_files", m.untracked_files)
      .get("explicit_files", m.explicit_files)
      .get("created_at", m.created_at)
      .get("entries", m.entries)
      .get("changes", m.changes)
      .get("removals", m.removals);
}

std::string encodeManifest(const Manifest& m) { return dumpJson(toJsonValue(m)); }

Manifest decodeManifest(std::string_view text) {
  Manifest m;
  fromJsonValue(parseFirstJson(text), m, "manifest");
  return m;
}

}  // namespace zorv::snapshot
