#include "protocol/inventory.h"

#include <utility>

#include "core/build.h"
#include "core/version.h"
#include "protocol/envelope.h"

namespace zorv::protocol {

void to_json(Json& j, const WorkspaceRef& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "name", v.name);
  putOmitempty(j, "slug", v.slug);
  putOmitempty(j, "parent_id", v.parent_id);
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

Hello daemonHello(std::string role, std::string fleet_id, std::string device_id, std::string device_name) {
  Hello h;
  h.version = std::string(kProgramVersion);
  h.role = std::move(role);
  h.fleet_id = std::move(fleet_id);
  h.device_id = std::move(device_id);
  h.device_name = std::move(device_name);
  h.computer_name = computerName();
  h.os = std::string(kBuildOS);
  h.arch = std::string(kBuildArch);
  return h;
}

void to_json(Json& j, const Hello& v) {
  j = Json::object();
  putOmitempty(j, "version", v.version);
  putOmitempty(j, "role", v.role);
  putOmitempty(j, "fleet_id", v.fleet_id);
  putOmitempty(j, "device_id", v.device_id);
  put(j, "device_name", v.device_name);
  putOmitempty(j, "computer_name", v.computer_name);
  put(j, "os", v.os);
  put(j, "arch", v.arch);
  put(j, "shells", v.shells);
  putOmitempty(j, "runtimes", v.runtimes);
  put(j, "max_jobs", v.max_jobs);
  put(j, "workspace", v.workspace);
  put(j, "directory", v.directory);
  putOmitempty(j, "home_directory", v.home_directory);
  putOmitempty(j, "managed_snapshot_id", v.managed_snapshot_id);
  putOmitempty(j, "jobs", v.jobs);
  putOmitempty(j, "capabilities", v.capabilities);
  putOmitempty(j, "tags", v.tags);
  putOmitempty(j, "displays", v.displays);
  putOmitempty(j, "repos", v.repos);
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
  putOmitempty(j, "message", v.message);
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
  putOmitempty(j, "update", v.update);
  put(j, "id", v.id);
  put(j, "name", v.name);
  putOmitempty(j, "computer_name", v.computer_name);
  put(j, "role", v.role);
  put(j, "online", v.online);
  putOmitempty(j, "paused", v.paused);
  putOmitempty(j, "quarantined", v.quarantined);
  putOmitempty(j, "os", v.os);
  putOmitempty(j, "arch", v.arch);
  putOmitempty(j, "version", v.version);
  putOmitempty(j, "home_directory", v.home_directory);
  putOmitempty(j, "shells", v.shells);
  putOmitempty(j, "runtimes", v.runtimes);
  putOmitempty(j, "capabilities", v.capabilities);
  putOmitempty(j, "tags", v.tags);
  putOmitempty(j, "displays", v.displays);
  putOmitempty(j, "max_jobs", v.max_jobs);
  putOmitempty(j, "active_jobs", v.active_jobs);
  putOmitempty(j, "current_session_id", v.current_session_id);
  putOmitempty(j, "claiming_parent_id", v.claiming_parent_id);
  putOmitempty(j, "last_seen_at", v.last_seen_at);
  putOmitempty(j, "repos", v.repos);
  putOmitempty(j, "repo_mappings", v.repo_mappings);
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
  putOmitempty(j, "disconnected_at", v.disconnected_at);
  putOmitempty(j, "cleanup_status", v.cleanup_status);
  putOmitempty(j, "cleanup_attempts", v.cleanup_attempts);
  putOmitempty(j, "cleanup_retry_at", v.cleanup_retry_at);
  putOmitempty(j, "termination_verified", v.termination_verified);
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
  putOmitempty(j, "caller_id", v.caller_id);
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
  putOmitempty(j, "terminal_types", v.terminal_types);
  putOmitempty(j, "repo_id", v.repo_id);
  putOmitempty(j, "full", v.full);
  putOmitempty(j, "tracked_only", v.tracked_only);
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
