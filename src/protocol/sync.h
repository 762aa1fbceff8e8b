// Payload records of the repository sync, the port forward and the cleanup
// the relay asks of a client when a claim ends. Wire rules as in
// protocol/inventory.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "protocol/inventory.h"

namespace zorv::protocol {

// Most stream bytes one "forward.data" carries.
inline constexpr int64_t kForwardDataMaxBytes = 32LL << 10;

// Payload of "sync.start".
struct SyncStart {
  WorkspaceRef workspace;
  std::string destination;       // omitted when empty
  std::string snapshot_id;
  std::string base_snapshot_id;  // omitted when empty
  bool full = false;
  bool tracked_only = false;     // omitted when false
  std::string snapshot_path;
  std::string archive_sha256;
  int64_t compressed_size = 0;
  int64_t changed_files = 0;
  int64_t removed_files = 0;
  int64_t total_files = 0;
  int64_t tracked_files = 0;
  int64_t untracked_files = 0;
  int64_t explicit_files = 0;
  bool force_init = false;  // always equal to full
  bool operator==(const SyncStart&) const = default;
};

// Payload of "sync.progress"; every member but phase is omitted when empty.
struct SyncProgress {
  std::string phase;
  bool full = false;
  bool tracked_only = false;
  int64_t changed_files = 0;
  int64_t removed_files = 0;
  int64_t total_files = 0;
  int64_t tracked_files = 0;
  int64_t untracked_files = 0;
  int64_t explicit_files = 0;
  int64_t compressed_size = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const SyncProgress&) const = default;
};

// Payload of "sync.result".
struct SyncResult {
  WorkspaceRef workspace;
  std::string snapshot_id;
  bool full = false;
  bool tracked_only = false;  // omitted when false
  int64_t files = 0;
  int64_t removed = 0;
  int64_t total_files = 0;
  int64_t tracked_files = 0;
  int64_t untracked_files = 0;
  int64_t explicit_files = 0;
  int64_t bytes = 0;
  int64_t duration_ms = 0;
  bool needs_full = false;    // omitted when false
  std::string error;          // omitted when empty
  std::string destination;    // omitted when empty
  bool operator==(const SyncResult&) const = default;
};

// Payload of "forward.open".
struct ForwardOpen {
  std::string connection_id;
  std::string remote;
  bool operator==(const ForwardOpen&) const = default;
};

// Payload of "forward.opened".
struct ForwardOpened {
  std::string connection_id;
  bool operator==(const ForwardOpened&) const = default;
};

// Payload of "forward.data".
struct ForwardData {
  std::string connection_id;
  Bytes data;  // at most kForwardDataMaxBytes
  bool operator==(const ForwardData&) const = default;
};

// Payload of "forward.close".
struct ForwardClose {
  std::string connection_id;
  std::string error;  // omitted when empty: an orderly end
  bool operator==(const ForwardClose&) const = default;
};

// Payload of "forward.listening".
struct ForwardListening {
  std::string local;
  std::string remote;
  bool operator==(const ForwardListening&) const = default;
};

// Payload of "session.cleanup".
struct SessionCleanup {
  std::string reason;
  bool operator==(const SessionCleanup&) const = default;
};

// Payload of "session.cleanup.result".
struct CleanupResult {
  std::string reason;
  int64_t cancelled_requests = 0;
  int64_t cancelled_jobs = 0;
  int64_t closed_forwards = 0;
  int64_t closed_control_sessions = 0;
  bool termination_verified = false;
  std::string error;  // omitted when empty
  bool operator==(const CleanupResult&) const = default;
};

void to_json(Json& j, const SyncStart& v);
void from_json(const Json& j, SyncStart& v);
void to_json(Json& j, const SyncProgress& v);
void from_json(const Json& j, SyncProgress& v);
void to_json(Json& j, const SyncResult& v);
void from_json(const Json& j, SyncResult& v);
void to_json(Json& j, const ForwardOpen& v);
void from_json(const Json& j, ForwardOpen& v);
void to_json(Json& j, const ForwardOpened& v);
void from_json(const Json& j, ForwardOpened& v);
void to_json(Json& j, const ForwardData& v);
void from_json(const Json& j, ForwardData& v);
void to_json(Json& j, const ForwardClose& v);
void from_json(const Json& j, ForwardClose& v);
void to_json(Json& j, const ForwardListening& v);
void from_json(const Json& j, ForwardListening& v);
void to_json(Json& j, const SessionCleanup& v);
void from_json(const Json& j, SessionCleanup& v);
void to_json(Json& j, const CleanupResult& v);
void from_json(const Json& j, CleanupResult& v);

}  // namespace zorv::protocol
