#include "fleetapi/machine_access.h"

#include <optional>
#include <string>
#include <vector>

#include "fleetstate/runtime.h"
#include "fleetstate/state.h"

namespace zorv::fleetapi {

namespace {

struct DaemonHealth {
  std::string parent_id;
};
void from_json(const Json& j, DaemonHealth& v) { JsonReader(j, "health").get("parent_id", v.parent_id); }

bool answersAs(Client client, const std::string& parent_id) {
  DaemonHealth health;
  try {
    client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDaemonHealthTimeout);
    Context ctx = Context::background().withTimeout(kDaemonHealthTimeout);
    client.json(ctx, "GET", kDaemonHealthPath, nullptr, into(health));
  } catch (const std::exception&) {
    return false;  // not an error by itself: the profiles decide
  }
  return health.parent_id == parent_id;
}

// The parent daemon's pass-through when the rule takes it. Sets stale_parent
// when a runtime file is there but its daemon does not answer as its parent.
std::optional<MachineAccess> throughDaemon(DaemonFirst daemon, std::optional<std::string>& stale_parent) {
  fleetstate::Runtime rt;
  try {
    rt = fleetstate::loadRuntime();
  } catch (...) {
    return std::nullopt;  // no usable runtime file: as if no daemon ever ran
  }
  fleetstate::requireLoopbackControlUrl(rt.control_url);
  Client client = New(rt.control_url, rt.control_token);
  if (daemon == DaemonFirst::kWhenHealthy && !answersAs(client, rt.parent_id)) {
    stale_parent = rt.parent_id;
    return std::nullopt;
  }
  client.base_url += kRelayPassThrough;
  MachineAccess access{std::move(client), {}};
  access.profile.version = fleetstate::kProfileVersion;
  access.profile.role = std::string(fleetstate::kRoleParent);
  access.profile.device_id = rt.parent_id;
  access.profile.name = rt.parent_name;
  access.profile.url = rt.relay_url;
  access.profile.fleet_id = rt.fleet_id;
  return access;
}

}  // namespace

MachineAccess machineAccess(std::string_view role, DaemonFirst daemon) {
  std::optional<std::string> stale_parent;
  if (daemon != DaemonFirst::kNo && (role.empty() || role == fleetstate::kRoleParent)) {
    if (auto access = throughDaemon(daemon, stale_parent)) return std::move(*access);
  }
  std::vector<std::string_view> candidates;
  if (role.empty()) {
    candidates = {fleetstate::kRoleParent, fleetstate::kRoleClient};
  } else {
    candidates = {role};
  }
  for (std::string_view candidate : candidates) {
    fleetstate::LoadedProfile loaded;
    try {
      loaded = fleetstate::loadProfile(candidate);
    } catch (...) {
      if (!role.empty()) throw;
      continue;
    }
    if (stale_parent && (candidate != fleetstate::kRoleParent || loaded.profile.device_id != *stale_parent)) {
      throw Error(
          "parent runtime is stale and enrollment differs; restart `zorv parent run` before choosing a machine "
          "identity");
    }
    return {New(loaded.profile.url, loaded.credential), std::move(loaded.profile)};
  }
  throw Error("enroll this machine first with `zorv parent enroll` or `zorv client enroll`");
}

}  // namespace zorv::fleetapi
