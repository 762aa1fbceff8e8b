#include "tunnel/machine_api.h"

#include <optional>
#include <vector>

#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "parent/passthrough.h"

namespace zorv::tunnel {

namespace {

inline constexpr std::string_view kDaemonHealthPath = "/v12/control/health";

struct DaemonHealth {
  std::string parent_id;
};
void from_json(const Json& j, DaemonHealth& v) { JsonReader(j, "health").get("parent_id", v.parent_id); }

// The parent daemon's pass-through when the daemon named by the runtime file
// answers as that parent. Sets stale_parent when a runtime file is there but
// its daemon does not answer as its parent.
std::optional<MachineAccess> throughDaemon(std::optional<std::string>& stale_parent) {
  fleetstate::Runtime rt;
  try {
    rt = fleetstate::loadRuntime();
  } catch (...) {
    return std::nullopt;  // no usable runtime file: as if no daemon ever ran
  }
  fleetstate::requireLoopbackControlUrl(rt.control_url);
  fleetapi::Client client = fleetapi::New(rt.control_url, rt.control_token);
  DaemonHealth health;
  bool answered = false;
  try {
    client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDaemonHealthTimeout);
    Context ctx = Context::background().withTimeout(kDaemonHealthTimeout);
    client.json(ctx, "GET", kDaemonHealthPath, nullptr, fleetapi::into(health));
    answered = true;
  } catch (const std::exception&) {
    answered = false;  // not an error by itself: the profiles decide
  }
  if (!answered || health.parent_id != rt.parent_id) {
    stale_parent = rt.parent_id;
    return std::nullopt;
  }
  client.timeout = fleetapi::kRequestTimeout;
  client.base_url += parent::kRelayPrefix;
  MachineAccess access{std::move(client), {}};
  access.profile.role = std::string(fleetstate::kRoleParent);
  access.profile.device_id = rt.parent_id;
  access.profile.name = rt.parent_name;
  access.profile.url = rt.relay_url;
  access.profile.fleet_id = rt.fleet_id;
  return access;
}

}  // namespace

MachineAccess machineAPI(std::string_view role) {
  std::optional<std::string> stale_parent;
  if (role.empty() || role == fleetstate::kRoleParent) {
    if (auto access = throughDaemon(stale_parent)) return std::move(*access);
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
    MachineAccess access{fleetapi::New(loaded.profile.url, loaded.credential), std::move(loaded.profile)};
    return access;
  }
  throw Error("enroll this machine first with `zorv parent enroll` or `zorv client enroll`");
}

}  // namespace zorv::tunnel
