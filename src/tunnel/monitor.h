// A running connector watched: its readiness and the local origin probed
// every cycle and written into the record, and heartbeats to the relay,
// until the child exits, the relay moves on, or the run is cancelled.
#pragma once

#include <string>

#include "core/context.h"
#include "tunnel/entry_relay.h"
#include "tunnel/entry_store.h"
#include "tunnel/settings.h"

namespace zorv::tunnel {

class ConnectorMonitor {
 public:
  ConnectorMonitor(EntryStore& store, const EntryRelay& relay, const EntryTimings& timings);

  // Watches the entry's connector, whose metrics listen on metrics, until it
  // exits (exited ends), the relay reports another state or activation, or
  // ctx ends; records why in the entry.
  void watch(const Context& ctx, const EntryPtr& e, const std::string& metrics, const Context& exited);

 private:
  EntryStore& store_;
  const EntryRelay& relay_;
  const EntryTimings& timings_;
};

}  // namespace zorv::tunnel
