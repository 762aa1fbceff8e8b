#include "protocol/sync.h"

namespace zorv::protocol {

void to_json(Json& j, const SyncStart& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  putOmitempty(j, "destination", v.destination);
  put(j, "snapshot_id", v.snapshot_id);
  putOmitempty(j, "base_snapshot_id", v.base_snapshot_id);
  put(j, "full", v.full);
  putOmitempty(j, "tracked_only", v.tracked_only);
  put(j, "snapshot_path", v.snapshot_path);
  put(j, "archive_sha256", v.archive_sha256);
  put(j, "compressed_size", v.compressed_size);
  put(j, "changed_files", v.changed_files);
  put(j, "removed_files", v.removed_files);
  put(j, "total_files", v.total_files);
  put(j, "tracked_files", v.tracked_files);
  put(j, "untracked_files", v.untracked_files);
  put(j, "explicit_files", v.explicit_files);
  put(j, "force_init", v.force_init);
}

void from_json(const Json& j, SyncStart& v) {
  JsonReader(j, "SyncStart")
      .get("workspace", v.workspace)
      .get("destination", v.destination)
      .get("snapshot_id", v.snapshot_id)
      .get("base_snapshot_id", v.base_snapshot_id)
      .get("full", v.full)
      .get("tracked_only", v.tracked_only)
      .get("snapshot_path", v.snapshot_path)
      .get("archive_sha256", v.archive_sha256)
      .get("compressed_size", v.compressed_size)
      .get("changed_files", v.changed_files)
      .get("removed_files", v.removed_files)
      .get("total_files", v.total_files)
      .get("tracked_files", v.tracked_files)
      .get("untracked_files", v.untracked_files)
      .get("explicit_files", v.explicit_files)
      .get("force_init", v.force_init);
}

void to_json(Json& j, const SyncProgress& v) {
  j = Json::object();
  put(j, "phase", v.phase);
  putOmitempty(j, "full", v.full);
  putOmitempty(j, "tracked_only", v.tracked_only);
  putOmitempty(j, "changed_files", v.changed_files);
  putOmitempty(j, "removed_files", v.removed_files);
  putOmitempty(j, "total_files", v.total_files);
  putOmitempty(j, "tracked_files", v.tracked_files);
  putOmitempty(j, "untracked_files", v.untracked_files);
  putOmitempty(j, "explicit_files", v.explicit_files);
  putOmitempty(j, "compressed_size", v.compressed_size);
  putOmitempty(j, "files", v.files);
  putOmitempty(j, "bytes", v.bytes);
}

void from_json(const Json& j, SyncProgress& v) {
  JsonReader(j, "SyncProgress")
      .get("phase", v.phase)
      .get("full", v.full)
      .get("tracked_only", v.tracked_only)
      .get("changed_files", v.changed_files)
      .get("removed_files", v.removed_files)
      .get("total_files", v.total_files)
      .get("tracked_files", v.tracked_files)
      .get("untracked_files", v.untracked_files)
      .get("explicit_files", v.explicit_files)
      .get("compressed_size", v.compressed_size)
      .get("files", v.files)
      .get("bytes", v.bytes);
}

void to_json(Json& j, const SyncResult& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "snapshot_id", v.snapshot_id);
  put(j, "full", v.full);
  putOmitempty(j, "tracked_only", v.tracked_only);
  put(j, "files", v.files);
  put(j, "removed", v.removed);
  put(j, "total_files", v.total_files);
  put(j, "tracked_files", v.tracked_files);
  put(j, "untracked_files", v.untracked_files);
  put(j, "explicit_files", v.explicit_files);
  put(j, "bytes", v.bytes);
  put(j, "duration_ms", v.duration_ms);
  putOmitempty(j, "needs_full", v.needs_full);
  putOmitempty(j, "error", v.error);
  putOmitempty(j, "destination", v.destination);
}

void from_json(const Json& j, SyncResult& v) {
  JsonReader(j, "SyncResult")
      .get("workspace", v.workspace)
      .get("snapshot_id", v.snapshot_id)
      .get("full", v.full)
      .get("tracked_only", v.tracked_only)
      .get("files", v.files)
      .get("removed", v.removed)
      .get("total_files", v.total_files)
      .get("tracked_files", v.tracked_files)
      .get("untracked_files", v.untracked_files)
      .get("explicit_files", v.explicit_files)
      .get("bytes", v.bytes)
      .get("duration_ms", v.duration_ms)
      .get("needs_full", v.needs_full)
      .get("error", v.error)
      .get("destination", v.destination);
}

void to_json(Json& j, const ForwardOpen& v) {
  j = Json::object();
  put(j, "connection_id", v.connection_id);
  put(j, "remote", v.remote);
}

void from_json(const Json& j, ForwardOpen& v) {
  JsonReader(j, "ForwardOpen").get("connection_id", v.connection_id).get("remote", v.remote);
}

void to_json(Json& j, const ForwardOpened& v) {
  j = Json::object();
  put(j, "connection_id", v.connection_id);
}

void from_json(const Json& j, ForwardOpened& v) { JsonReader(j, "ForwardOpened").get("connection_id", v.connection_id); }

void to_json(Json& j, const ForwardData& v) {
  j = Json::object();
  put(j, "connection_id", v.connection_id);
  put(j, "data", v.data);
}

void from_json(const Json& j, ForwardData& v) {
  JsonReader(j, "ForwardData").get("connection_id", v.connection_id).get("data", v.data);
}

void to_json(Json& j, const ForwardClose& v) {
  j = Json::object();
  put(j, "connection_id", v.connection_id);
  putOmitempty(j, "error", v.error);
}

void from_json(const Json& j, ForwardClose& v) {
  JsonReader(j, "ForwardClose").get("connection_id", v.connection_id).get("error", v.error);
}

void to_json(Json& j, const ForwardListening& v) {
  j = Json::object();
  put(j, "local", v.local);
  put(j, "remote", v.remote);
}

void from_json(const Json& j, ForwardListening& v) {
  JsonReader(j, "ForwardListening").get("local", v.local).get("remote", v.remote);
}

void to_json(Json& j, const SessionCleanup& v) {
  j = Json::object();
  put(j, "reason", v.reason);
}

void from_json(const Json& j, SessionCleanup& v) { JsonReader(j, "SessionCleanup").get("reason", v.reason); }

void to_json(Json& j, const CleanupResult& v) {
  j = Json::object();
  put(j, "reason", v.reason);
  put(j, "cancelled_requests", v.cancelled_requests);
  put(j, "cancelled_jobs", v.cancelled_jobs);
  put(j, "closed_forwards", v.closed_forwards);
  put(j, "closed_control_sessions", v.closed_control_sessions);
  put(j, "termination_verified", v.termination_verified);
  putOmitempty(j, "error", v.error);
}

void from_json(const Json& j, CleanupResult& v) {
  JsonReader(j, "CleanupResult")
      .get("reason", v.reason)
      .get("cancelled_requests", v.cancelled_requests)
      .get("cancelled_jobs", v.cancelled_jobs)
      .get("closed_forwards", v.closed_forwards)
      .get("closed_control_sessions", v.closed_control_sessions)
      .get("termination_verified", v.termination_verified)
      .get("error", v.error);
}

}  // namespace zorv::protocol
