// A machine's enrollment as tests need it: the profile that enrollment
// saves, with only the fields a test cares about given.
#pragma once

#include <string>

#include "fleetstate/profile.h"

namespace zorv::testing {

struct ProfileFields {
  std::string role = "parent";
  std::string device_id = "parent_1";
  std::string name = "laptop";
  std::string url = "http://127.0.0.1:1";
  std::string fleet_id = "fleet_1";
};

inline fleetstate::MachineProfile machineProfile(const ProfileFields& f) {
  fleetstate::MachineProfile p;
  p.version = fleetstate::kProfileVersion;
  p.fleet_id = f.fleet_id;
  p.device_id = f.device_id;
  p.role = f.role;
  p.name = f.name;
  p.url = f.url;
  return p;
}

// Saves the profile and its credential under the current ZORV_CONFIG_DIR.
inline void saveMachineProfile(const ProfileFields& f, const std::string& credential) {
  fleetstate::saveProfile(machineProfile(f), credential);
}

}  // namespace zorv::testing
