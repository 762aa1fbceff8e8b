// How the supervisor reaches the relay: for a start request's role, and for
// an entry, as the machine that created it.
#pragma once

#include <functional>
#include <string>

#include "fleetapi/client.h"
#include "fleetapi/machine_access.h"
#include "tunnel/entry_store.h"

namespace zorv::tunnel {

class EntryRelay {
 public:
  using Resolver = std::function<fleetapi::MachineAccess(const std::string& role)>;
  // resolver replaces the relay access by role when set (tests).
  EntryRelay(const EntryStore& store, Resolver resolver);

  // The relay client and machine profile for role. Throws as
  // fleetapi::machineAccess.
  fleetapi::MachineAccess machine(const std::string& role) const;

  // The relay client for the entry's role, with the worker's time limit,
  // resolved afresh on every call. Throws the resolver's failure, or
  // "machine enrollment changed; resolve the old tunnel in the dashboard"
  // when the enrolled machine is no longer the one the entry was made for.
  fleetapi::Client forEntry(const EntryPtr& e) const;

 private:
  const EntryStore& store_;
  const Resolver resolver_;
};

}  // namespace zorv::tunnel
