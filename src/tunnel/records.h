// The records every part of the public tunnels exchanges or stores: the
// start request, the tunnel record, the supervisor's runtime file and its
// stored definitions, with the stop-cause rule and the relay path of a
// tunnel.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorv::tunnel {

// Record states set here; the relay may report others, kept as they come.
inline constexpr std::string_view kStateProvisioning = "provisioning";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateCleanupFailed = "cleanup_failed";

inline constexpr std::string_view kCleanupNotNeeded = "not_needed";
inline constexpr std::string_view kCleanupVerified = "verified";
inline constexpr std::string_view kCleanupUnverified = "unverified";

// Stop sources and reasons.
inline constexpr std::string_view kSourceSupervisor = "supervisor";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceInstaller = "installer";
inline constexpr std::string_view kSourceRelay = "relay";
inline constexpr std::string_view kSourceConnector = "connector";
inline constexpr std::string_view kSourceAttachment = "attachment";
inline constexpr std::string_view kReasonSignalInterrupt = "signal-interrupt";
inline constexpr std::string_view kReasonSignalTerm = "signal-sigterm";
inline constexpr std::string_view kReasonContextCancelled = "context-cancelled";
inline constexpr std::string_view kReasonHttpServerEnded = "http-server-ended";
inline constexpr std::string_view kReasonRecoveryReconcile = "recovery-reconcile";
inline constexpr std::string_view kReasonSetupFailed = "setup-failed";
inline constexpr std::string_view kReasonRemoteStateChanged = "remote-state-changed";
inline constexpr std::string_view kReasonConnectorExited = "connector-exited";
inline constexpr std::string_view kReasonStartRequestEnded = "start-request-ended";
inline constexpr std::string_view kReasonStartTimeout = "start-timeout";
inline constexpr std::string_view kReasonAttachmentTimeout = "attachment-timeout";
inline constexpr std::string_view kReasonAttachmentRejected = "attachment-rejected";
inline constexpr std::string_view kReasonAttachmentEnded = "attachment-ended";

// Random bytes behind request identifiers, attachment and supervisor tokens.
inline constexpr std::size_t kRandomIDBytes = 24;

// Ports of the parent daemon's and the relay's local services, never published.
inline constexpr std::int64_t kReservedPorts[] = {8787, 8788};
inline constexpr std::size_t kMaxHostHeaderBytes = 253;

struct StartRequest {
  std::int64_t port = 0;
  std::string hostname;
  std::string domain;
  std::string host_header;
  bool background = false;
  bool autostart = false;
  std::string request_id;
  std::string role;
  std::string resume_activation_id;
  bool operator==(const StartRequest&) const = default;

  // The check both the command and the supervisor run before a start;
  // reserved are further ports that are never published. Throws the first
  // failing rule's message ("port must be 1-65535", ...).
  void validate(std::initializer_list<std::int64_t> reserved = {}) const;
};

struct Record {
  std::string stop_source;
  std::string stop_reason;
  std::string stop_requested_at;
  std::string id;
  std::string hostname;
  std::string url;
  std::string domain_id;
  std::string state;
  std::string activation_id;
  std::string request_id;
  std::string machine_id;
  std::string machine_name;
  std::int64_t port = 0;
  std::string host_header;
  bool background = false;
  bool autostart = false;
  bool connector_ready = false;
  bool origin_ready = false;
  bool management_stale = false;
  std::string cleanup_status;
  std::string last_contact;
  std::string error;
  std::int64_t pid = 0;
  bool operator==(const Record&) const = default;
};

struct StartResult {
  Record tunnel;
  std::string attachment;
  bool reused = false;
};

struct Domain {
  std::string id;
  std::string name;
  bool primary = false;
};

// The supervisor's runtime.json.
struct Runtime {
  std::string url;
  std::string token;
  std::int64_t pid = 0;
  bool operator==(const Runtime&) const = default;
};

// What the supervisor stores for one tunnel in definitions.json.
struct Definition {
  StartRequest request;
  Record record;
  std::string machine_id;
  bool stop_pending = false;
  bool preserve_autostart = false;
  bool allocation_attempted = false;
  bool operator==(const Definition&) const = default;
};

void to_json(Json& j, const StartRequest& v);
void from_json(const Json& j, StartRequest& v);
void to_json(Json& j, const Record& v);
void from_json(const Json& j, Record& v);
void to_json(Json& j, const StartResult& v);
void from_json(const Json& j, StartResult& v);
void to_json(Json& j, const Domain& v);
void from_json(const Json& j, Domain& v);
void to_json(Json& j, const Runtime& v);
void from_json(const Json& j, Runtime& v);
void to_json(Json& j, const Definition& v);
void from_json(const Json& j, Definition& v);

// Why a tunnel did not start: its error, or a fixed text for a record that
// ended ("stopped", "stopping", "cleanup_failed"); empty otherwise.
std::string startFailureText(const Record& record);

// Whether each dot-separated label of name is 1-63 letters, digits or
// hyphens, neither first nor last a hyphen.
bool validHostnameLabel(std::string_view label);

// 24 bytes of the cryptographic random source as 48 lower-case hex digits.
// Throws the source's failure: there is no weaker fallback.
std::string randomID();

// s escaped as one URL path segment: unreserved characters and the
// sub-delimiters that never end or split a segment stay as they are.
std::string escapePathSegment(std::string_view s);

// "/v12/tunnels/" and the identifier lower-cased, escaped as one path segment.
std::string remotePath(std::string_view tunnel_id);

// Records source, reason and the time now unless the record already has a
// cause: the first cause of a tunnel is the one that stays.
void setStopCause(Record& record, std::string_view source, std::string_view reason);

// The reason a supervisor that ends records on its tunnels, from the cause
// its context was cancelled with: the two signal words as they are,
// anything else "context-cancelled".
std::string supervisorStopReason(std::string_view cancel_cause);

}  // namespace zorv::tunnel
