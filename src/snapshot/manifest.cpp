#include "snapshot/manifest.h"

namespace zorv::snapshot {

void to_json(Json& j, const Entry& e) {
  j = Json::object();
  put(j, "path", e.Path);
  put(j, "type", e.Type);
  put(j, "size", e.Size);
  put(j, "sha256", e.SHA256);
  put_omitempty(j, "executable", e.Executable);
  put_omitempty(j, "link_target", e.LinkTarget);
}

void from_json(const Json& j, Entry& e) {
  JsonReader(j, "Entry")
      .get("path", e.Path)
      .get("type", e.Type)
      .get("size", e.Size)
      .get("sha256", e.SHA256)
      .get("executable", e.Executable)
      .get("link_target", e.LinkTarget);
}

void to_json(Json& j, const Manifest& m) {
  j = Json::object();
  put(j, "version", m.Version);
  put(j, "snapshot_id", m.SnapshotID);
  put_omitempty(j, "base_snapshot_id", m.BaseSnapshotID);
  put(j, "full", m.Full);
  put_omitempty(j, "tracked_only", m.TrackedOnly);
  put(j, "tracked_files", m.TrackedFiles);
  put(j, "untracked_files", m.UntrackedFiles);
  put(j, "explicit_files", m.ExplicitFiles);
  put(j, "created_at", m.CreatedAt);
  put(j, "entries", m.Entries);
  // A tree without changes says so with null rather than an empty list.
  if (m.Changes.empty()) {
    j["changes"] = nullptr;
  } else {
    put(j, "changes", m.Changes);
  }
  put_omitempty(j, "removals", m.Removals);
}

void from_json(const Json& j, Manifest& m) {
  JsonReader(j, "Manifest")
      .get("version", m.Version)
      .get("snapshot_id", m.SnapshotID)
      .get("base_snapshot_id", m.BaseSnapshotID)
      .get("full", m.Full)
      .get("tracked_only", m.TrackedOnly)
      .get("tracked_files", m.TrackedFiles)
      .get("untracked_files", m.UntrackedFiles)
      .get("explicit_files", m.ExplicitFiles)
      .get("created_at", m.CreatedAt)
      .get("entries", m.Entries)
      .get("changes", m.Changes)
      .get("removals", m.Removals);
}

std::string EncodeManifest(const Manifest& m) { return dump_json(to_json_value(m)); }

Manifest DecodeManifest(std::string_view text) {
  Manifest m;
  from_json_value(parse_first_json(text), m, "manifest");
  return m;
}

}  // namespace zorv::snapshot
