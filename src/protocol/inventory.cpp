#include "protocol/inventory.h"

namespace zorv::protocol {

void to_json(Json& j, const WorkspaceRef& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "name", v.name);
  put_omitempty(j, "slug", v.slug);
  put_omitempty(j, "parent_id", v.parent_id);
}

void from_json(const Json& j, WorkspaceRef& v) {
  JsonReader(j, "WorkspaceRef").get("id", v.id).get("name", v.name).get("slug", v.slug).get("parent_id", v.parent_id);
}

void to_json(Json& j, const Error& v) {
  j = Json::object();
  put(j, "message", v.message);
}

void from_json(const Json& j, Error& v) { JsonReader(j, "Error").get("message", v.message); }

void to_json(Json& j, const Cancel& v) {
  j = Json::object();
  put(j, "target_request_id", v.target_request_id);
}

void from_json(const Json& j, Cancel& v) { JsonReader(j, "Cancel").get("target_request_id", v.target_request_id); }

void to_json(Json& j, const DesktopBounds& v) {
  j = Json::object();
  put(j, "x", v.x);
  put(j, "y", v.y);
  put(j, "width", v.width);
  put(j, "height", v.height);
}

void from_json(const Json& j, DesktopBounds& v) {
  JsonReader(j, "DesktopBounds").get("x", v.x).get("y", v.y).get("width", v.width).get("height", v.height);
}

void to_json(Json& j, const Display& v) {
  j = Json::object();
  put(j, "index", v.index);
  put(j, "name", v.name);
  put(j, "bounds", v.bounds);
  put(j, "primary", v.primary);
}

void from_json(const Json& j, Display& v) {
  JsonReader(j, "Display").get("index", v.index).get("name", v.name).get("bounds", v.bounds).get("primary", v.primary);
}

void to_json(Json& j, const JobSummary& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "status", v.status);
  put(j, "workspace", v.workspace);
}

void from_json(const Json& j, JobSummary& v) {
  JsonReader(j, "JobSummary").get("id", v.id).get("status", v.status).get("workspace", v.workspace);
}

void to_json(Json& j, const RepoAdvertisement& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "name", v.name);
  put(j, "slug", v.slug);
}

void from_json(const Json& j, RepoAdvertisement& v) {
  JsonReader(j, "RepoAdvertisement").get("id", v.id).get("name", v.name).get("slug", v.slug);
}

void to_json(Json& j, const Hello& v) {
  j = Json::object();
  put_omitempty(j, "version", v.version);
  put_omitempty(j, "role", v.role);
  put_omitempty(j, "fleet_id", v.fleet_id);
  put_omitempty(j, "device_id", v.device_id);
  put(j, "device_name", v.device_name);
  put_omitempty(j, "computer_name", v.computer_name);
  put(j, "os", v.os);
  put(j, "arch", v.arch);
  put(j, "shells", v.shells);
  put_omitempty(j, "runtimes", v.runtimes);
  put(j, "max_jobs", v.max_jobs);
  put(j, "workspace", v.workspace);
  put(j, "directory", v.directory);
  put_omitempty(j, "home_directory", v.home_directory);
  put_omitempty(j, "managed_snapshot_id", v.managed_snapshot_id);
  put_omitempty(j, "jobs", v.jobs);
  put_omitempty(j, "capabilities", v.capabilities);
  put_omitempty(j, "tags", v.tags);
  put_omitempty(j, "displays", v.displays);
  put_omitempty(j, "repos", v.repos);
}

void from_json(const Json& j, Hello& v) {
  JsonReader(j, "Hello")
      .get("version", v.version)
      .get("role", v.role)
      .get("fleet_id", v.fleet_id)
      .get("device_id", v.device_id)
      .get("device_name", v.device_name)
      .get("computer_name", v.computer_name)
      .get("os", v.os)
      .get("arch", v.arch)
      .get("shells", v.shells)
      .get("runtimes", v.runtimes)
      .get("max_jobs", v.max_jobs)
      .get("workspace", v.workspace)
      .get("directory", v.directory)
      .get("home_directory", v.home_directory)
      .get("managed_snapshot_id", v.managed_snapshot_id)
      .get("jobs", v.jobs)
      .get("capabilities", v.capabilities)
      .get("tags", v.tags)
      .get("displays", v.displays)
      .get("repos", v.repos);
}

void to_json(Json& j, const UpdateStatus& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "version", v.version);
  put(j, "state", v.state);
  put_omitempty(j, "message", v.message);
  put(j, "requested_at", v.requested_at);
  put(j, "updated_at", v.updated_at);
}

void from_json(const Json& j, UpdateStatus& v) {
  JsonReader(j, "UpdateStatus")
      .get("id", v.id)
      .get("version", v.version)
      .get("state", v.state)
      .get("message", v.message)
      .get("requested_at", v.requested_at)
      .get("updated_at", v.updated_at);
}

void to_json(Json& j, const RepoMapping& v) {
  j = Json::object();
  put(j, "repo_id", v.repo_id);
  put(j, "name", v.name);
  put(j, "destination", v.destination);
  put(j, "parent_id", v.parent_id);
  put(j, "synced_at", v.synced_at);
}

void from_json(const Json& j, RepoMapping& v) {
  JsonReader(j, "RepoMapping")
      .get("repo_id", v.repo_id)
      .get("name", v.name)
      .get("destination", v.destination)
      .get("parent_id", v.parent_id)
      .get("synced_at", v.synced_at);
}

void to_json(Json& j, const Machine& v) {
  j = Json::object();
  put_omitempty(j, "update", v.update);
  put(j, "id", v.id);
  put(j, "name", v.name);
  put_omitempty(j, "computer_name", v.computer_name);
  put(j, "role", v.role);
  put(j, "online", v.online);
  put_omitempty(j, "paused", v.paused);
  put_omitempty(j, "quarantined", v.quarantined);
  put_omitempty(j, "os", v.os);
  put_omitempty(j, "arch", v.arch);
  put_omitempty(j, "version", v.version);
  put_omitempty(j, "home_directory", v.home_directory);
  put_omitempty(j, "shells", v.shells);
  put_omitempty(j, "runtimes", v.runtimes);
  put_omitempty(j, "capabilities", v.capabilities);
  put_omitempty(j, "tags", v.tags);
  put_omitempty(j, "displays", v.displays);
  put_omitempty(j, "max_jobs", v.max_jobs);
  put_omitempty(j, "active_jobs", v.active_jobs);
  put_omitempty(j, "current_session_id", v.current_session_id);
  put_omitempty(j, "claiming_parent_id", v.claiming_parent_id);
  put_omitempty(j, "last_seen_at", v.last_seen_at);
  put_omitempty(j, "repos", v.repos);
  put_omitempty(j, "repo_mappings", v.repo_mappings);
}

void from_json(const Json& j, Machine& v) {
  JsonReader(j, "Machine")
      .get("update", v.update)
      .get("id", v.id)
      .get("name", v.name)
      .get("computer_name", v.computer_name)
      .get("role", v.role)
      .get("online", v.online)
      .get("paused", v.paused)
      .get("quarantined", v.quarantined)
      .get("os", v.os)
      .get("arch", v.arch)
      .get("version", v.version)
      .get("home_directory", v.home_directory)
      .get("shells", v.shells)
      .get("runtimes", v.runtimes)
      .get("capabilities", v.capabilities)
      .get("tags", v.tags)
      .get("displays", v.displays)
      .get("max_jobs", v.max_jobs)
      .get("active_jobs", v.active_jobs)
      .get("current_session_id", v.current_session_id)
      .get("claiming_parent_id", v.claiming_parent_id)
      .get("last_seen_at", v.last_seen_at)
      .get("repos", v.repos)
      .get("repo_mappings", v.repo_mappings);
}

void to_json(Json& j, const Claim& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "parent_id", v.parent_id);
  put(j, "client_id", v.client_id);
  put(j, "state", v.state);
  put(j, "claimed_at", v.claimed_at);
  put(j, "idle_deadline", v.idle_deadline);
  put_omitempty(j, "disconnected_at", v.disconnected_at);
  put_omitempty(j, "cleanup_status", v.cleanup_status);
  put_omitempty(j, "cleanup_attempts", v.cleanup_attempts);
  put_omitempty(j, "cleanup_retry_at", v.cleanup_retry_at);
  put_omitempty(j, "termination_verified", v.termination_verified);
}

void from_json(const Json& j, Claim& v) {
  JsonReader(j, "Claim")
      .get("id", v.id)
      .get("parent_id", v.parent_id)
      .get("client_id", v.client_id)
      .get("state", v.state)
      .get("claimed_at", v.claimed_at)
      .get("idle_deadline", v.idle_deadline)
      .get("disconnected_at", v.disconnected_at)
      .get("cleanup_status", v.cleanup_status)
      .get("cleanup_attempts", v.cleanup_attempts)
      .get("cleanup_retry_at", v.cleanup_retry_at)
      .get("termination_verified", v.termination_verified);
}

void to_json(Json& j, const FleetSnapshot& v) {
  j = Json::object();
  put(j, "fleet_id", v.fleet_id);
  put_omitempty(j, "caller_id", v.caller_id);
  put(j, "parents", v.parents);
  put(j, "clients", v.clients);
  put(j, "sessions", v.sessions);
}

void from_json(const Json& j, FleetSnapshot& v) {
  JsonReader(j, "FleetSnapshot")
      .get("fleet_id", v.fleet_id)
      .get("caller_id", v.caller_id)
      .get("parents", v.parents)
      .get("clients", v.clients)
      .get("sessions", v.sessions);
}

void to_json(Json& j, const DashboardOperation& v) {
  j = Json::object();
  put(j, "client_id", v.client_id);
  put(j, "type", v.type);
  if (v.payload) j["payload"] = *v.payload;
  put_omitempty(j, "terminal_types", v.terminal_types);
  put_omitempty(j, "repo_id", v.repo_id);
  put_omitempty(j, "full", v.full);
  put_omitempty(j, "tracked_only", v.tracked_only);
}

void from_json(const Json& j, DashboardOperation& v) {
  JsonReader(j, "DashboardOperation")
      .get("client_id", v.client_id)
      .get("type", v.type)
      .get("terminal_types", v.terminal_types)
      .get("repo_id", v.repo_id)
      .get("full", v.full)
      .get("tracked_only", v.tracked_only);
  // Kept as given, null included, so that it reaches the client unchanged.
  if (j.is_object()) {
    if (auto it = j.find("payload"); it != j.end()) v.payload = *it;
  }
}

}  // namespace zorv::protocol
