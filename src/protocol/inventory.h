// Records that describe machines and claims, and the small records every
// operation shares: hello, fleet inventory, dashboard operation, error,
// cancel and the workspace reference.
//
// Wire rules for every record of this folder: members are written in the
// order they are declared here. A list held as std::optional<std::vector<T>>
// is always written: null when absent, [] when empty. A plain std::vector is
// left out when empty. A plain Time is always written (the zero time too); an
// optional Time is left out when absent. Bytes travel as padded base64; one
// that is not left out when empty is written as "". Reading ignores unknown
// members and leaves absent or null members at their zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace zorv::protocol {

// A synchronised repository (a workspace) on a client. The empty reference
// names no workspace and is still written as {"id":"","name":""}.
struct WorkspaceRef {
  std::string id;
  std::string name;
  std::string slug;       // omitted when empty
  std::string parent_id;  // omitted when empty

  bool empty() const { return id.empty() && name.empty() && slug.empty() && parent_id.empty(); }
  bool operator==(const WorkspaceRef&) const = default;
};

// Payload of "error". Note: inside zorv::protocol this name hides the
// exception type; write zorv::Error for that.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Payload of "cancel".
struct Cancel {
  std::string target_request_id;
  bool operator==(const Cancel&) const = default;
};

struct DesktopBounds {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const DesktopBounds&) const = default;
};

struct Display {
  int64_t index = 0;
  std::string name;
  DesktopBounds bounds;
  bool primary = false;
  bool operator==(const Display&) const = default;
};

struct JobSummary {
  std::string id;
  std::string status;
  WorkspaceRef workspace;
  bool operator==(const JobSummary&) const = default;
};

// A repository of the parent's registry as the parent announces it.
struct RepoAdvertisement {
  std::string id;
  std::string name;
  std::string slug;
  bool operator==(const RepoAdvertisement&) const = default;
};

// Payload of "hello".
struct Hello {
  std::string version;                              // omitted when empty
  std::string role;                                 // omitted when empty
  std::string fleet_id;                             // omitted when empty
  std::string device_id;                            // omitted when empty
  std::string device_name;
  std::string computer_name;                        // omitted when empty
  std::string os;
  std::string arch;
  std::optional<std::vector<std::string>> shells;   // null when absent
  std::vector<std::string> runtimes;                // omitted when empty
  int64_t max_jobs = 0;
  WorkspaceRef workspace;
  std::string directory;
  std::string home_directory;                       // omitted when empty
  std::string managed_snapshot_id;                  // omitted when empty
  std::vector<JobSummary> jobs;                     // omitted when empty
  std::vector<std::string> capabilities;            // omitted when empty
  std::vector<std::string> tags;                    // omitted when empty
  std::vector<Display> displays;                    // omitted when empty
  std::vector<RepoAdvertisement> repos;             // omitted when empty
  bool operator==(const Hello&) const = default;
};

// The hello a daemon sends when its relay connection opens, with what both
// roles say alike filled in: this build's version, operating system and
// architecture, and the computer name. The caller adds what its role has.
Hello daemonHello(std::string role, std::string fleet_id, std::string device_id, std::string device_name);

// An update of a machine as the relay keeps it. The two times are passed
// through as text and never parsed.
struct UpdateStatus {
  std::string id;
  std::string version;
  std::string state;
  std::string message;  // omitted when empty
  std::string requested_at;
  std::string updated_at;
  bool operator==(const UpdateStatus&) const = default;
};

// A repository placed on a client.
struct RepoMapping {
  std::string repo_id;
  std::string name;
  std::string destination;
  std::string parent_id;
  Time synced_at;
  bool operator==(const RepoMapping&) const = default;
};

// One machine of the inventory. Every member but id, name, role and online is
// omitted when empty.
struct Machine {
  std::optional<UpdateStatus> update;
  std::string id;
  std::string name;
  std::string computer_name;
  std::string role;
  bool online = false;
  bool paused = false;
  bool quarantined = false;
  std::string os;
  std::string arch;
  std::string version;
  std::string home_directory;
  std::vector<std::string> shells;
  std::vector<std::string> runtimes;
  std::vector<std::string> capabilities;
  std::vector<std::string> tags;
  std::vector<Display> displays;
  int64_t max_jobs = 0;
  int64_t active_jobs = 0;
  std::string current_session_id;
  std::string claiming_parent_id;
  std::optional<Time> last_seen_at;
  std::vector<RepoAdvertisement> repos;
  std::vector<RepoMapping> repo_mappings;
  bool operator==(const Machine&) const = default;
};

// A parent's claim (session) on a client.
struct Claim {
  std::string id;
  std::string parent_id;
  std::string client_id;
  std::string state;
  Time claimed_at;
  Time idle_deadline;
  std::optional<Time> disconnected_at;   // omitted when absent
  std::string cleanup_status;            // omitted when empty
  int64_t cleanup_attempts = 0;          // omitted when 0
  std::optional<Time> cleanup_retry_at;  // omitted when absent
  bool termination_verified = false;     // omitted when false
  bool operator==(const Claim&) const = default;
};

// Reply of GET /v12/fleet.
struct FleetSnapshot {
  std::string fleet_id;
  std::string caller_id;  // omitted when empty
  std::optional<std::vector<Machine>> parents;
  std::optional<std::vector<Machine>> clients;
  std::optional<std::vector<Claim>> sessions;
  bool operator==(const FleetSnapshot&) const = default;
};

// Payload of "dashboard.operation". The payload is kept undecoded and passed
// to the client unchanged; it is absent only when the key was missing.
struct DashboardOperation {
  std::string client_id;
  std::string type;
  std::optional<Json> payload;              // omitted when absent
  std::vector<std::string> terminal_types;  // omitted when empty
  std::string repo_id;                      // omitted when empty
  bool full = false;                        // omitted when false
  bool tracked_only = false;                // omitted when false
  bool operator==(const DashboardOperation&) const = default;
};

void to_json(Json& j, const WorkspaceRef& v);
void from_json(const Json& j, WorkspaceRef& v);
void to_json(Json& j, const Error& v);
void from_json(const Json& j, Error& v);
void to_json(Json& j, const Cancel& v);
void from_json(const Json& j, Cancel& v);
void to_json(Json& j, const DesktopBounds& v);
void from_json(const Json& j, DesktopBounds& v);
void to_json(Json& j, const Display& v);
void from_json(const Json& j, Display& v);
void to_json(Json& j, const JobSummary& v);
void from_json(const Json& j, JobSummary& v);
void to_json(Json& j, const RepoAdvertisement& v);
void from_json(const Json& j, RepoAdvertisement& v);
void to_json(Json& j, const Hello& v);
void from_json(const Json& j, Hello& v);
void to_json(Json& j, const UpdateStatus& v);
void from_json(const Json& j, UpdateStatus& v);
void to_json(Json& j, const RepoMapping& v);
void from_json(const Json& j, RepoMapping& v);
void to_json(Json& j, const Machine& v);
void from_json(const Json& j, Machine& v);
void to_json(Json& j, const Claim& v);
void from_json(const Json& j, Claim& v);
void to_json(Json& j, const FleetSnapshot& v);
void from_json(const Json& j, FleetSnapshot& v);
void to_json(Json& j, const DashboardOperation& v);
void from_json(const Json& j, DashboardOperation& v);

}  // namespace zorv::protocol
