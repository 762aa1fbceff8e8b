// Which enrolled machine of this computer a command or daemon speaks for at
// the relay, and the relay client that goes with it: the running parent
// daemon's relay pass-through, or the saved profile straight to the relay.
#pragma once

#include <chrono>
#include <string_view>

#include "fleetapi/client.h"
#include "fleetstate/profile.h"

namespace zorv::fleetapi {

using namespace std::chrono_literals;

// Where the parent daemon passes relay requests through: a relay path P is
// sent to the daemon as this prefix followed by P.
inline constexpr std::string_view kRelayPassThrough = "/v12/control/relay";
// The parent daemon's health route on its control API.
inline constexpr std::string_view kDaemonHealthPath = "/v12/control/health";
// The daemon's health answer is awaited this long, whatever the caller's limits.
inline constexpr auto kDaemonHealthTimeout = 1s;

struct MachineAccess {
  Client client;
  fleetstate::MachineProfile profile;
};

// When the parent role goes through the running parent daemon.
enum class DaemonFirst {
  // Never: the saved profile (the daemon's own watcher, the update helper).
  kNo,
  // Whenever the daemon's runtime file can be read, answering or not.
  kWhenRuntimeReadable,
  // When the daemon answers its health check as the runtime's parent; a
  // runtime file whose daemon does not answer so only lets the same parent's
  // saved profile through.
  kWhenHealthy,
};

// The relay client and machine profile for role ("", "parent" or "client";
// other words go to the profile loader, which refuses them). The empty role
// tries the parent, then the client. Reads the files afresh and makes at
// most one loopback request. Throws the parent runtime's non-loopback
// control URL refusal, New's failure, "parent runtime is stale and
// enrollment differs; restart `zorv parent run` before choosing a machine
// identity", the profile loader's failure for a given role, or "enroll this
// machine first with `zorv parent enroll` or `zorv client enroll`".
MachineAccess machineAccess(std::string_view role, DaemonFirst daemon);

}  // namespace zorv::fleetapi
