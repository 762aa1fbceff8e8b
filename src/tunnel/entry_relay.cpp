#include "tunnel/entry_relay.h"

#include "tunnel/settings.h"

namespace zorv::tunnel {

EntryRelay::EntryRelay(const EntryStore& store, Resolver resolver) : store_(store), resolver_(std::move(resolver)) {}

fleetapi::MachineAccess EntryRelay::machine(const std::string& role) const {
  if (resolver_) return resolver_(role);
  return fleetapi::machineAccess(role, fleetapi::DaemonFirst::kWhenHealthy);
}

fleetapi::Client EntryRelay::forEntry(const EntryPtr& e) const {
  Definition d = store_.definition(e);
  fleetapi::MachineAccess access = machine(d.request.role);
  if (access.profile.device_id != d.machine_id) {
    throw Error("machine enrollment changed; resolve the old tunnel in the dashboard");
  }
  access.client.timeout = kWorkerRelayTimeout;
  return std::move(access.client);
}

}  // namespace zorv::tunnel
