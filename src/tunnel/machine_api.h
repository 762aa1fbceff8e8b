// Which enrolled machine of this computer a tunnel operation speaks for at
// the relay, and the relay client that goes with it: the running parent
// daemon's pass-through when it answers, else the saved profile directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fleetapi/client.h"
#include "fleetstate/profile.h"

namespace zorv::tunnel {

using namespace std::chrono_literals;

// The daemon's health answer is awaited this long, whatever the caller's limits.
inline constexpr auto kDaemonHealthTimeout = 1s;

struct MachineAccess {
  fleetapi::Client client;
  fleetstate::MachineProfile profile;
};

// The relay client and machine profile for role ("", "parent" or "client";
// other words go to the profile loader, which refuses them). Reads the
// files afresh and makes at most one loopback request. Throws the parent
// runtime's non-loopback control URL refusal, fleetapi::New's failure,
// "parent runtime is stale and enrollment differs; restart `zorv parent
// run` before choosing a machine identity", the profile loader's failure
// for a given role, or "enroll this machine first with `zorv parent enroll`
// or `zorv client enroll`".
MachineAccess machineAPI(std::string_view role);

}  // namespace zorv::tunnel
