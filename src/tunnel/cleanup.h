// The end of every entry run at the relay: the activation this entry started
// is released (or found gone, or never made), tried again until verified or
// the supervisor itself ends.
#pragma once

#include "core/context.h"
#include "tunnel/entry_relay.h"
#include "tunnel/entry_store.h"
#include "tunnel/settings.h"

namespace zorv::tunnel {

class RelayCleanup {
 public:
  // Retries end with supervisor; each try is cut short only when tries ends
  // (a supervisor that gave up waiting for its workers).
  RelayCleanup(EntryStore& store, const EntryRelay& relay, const EntryTimings& timings, Context supervisor,
               Context tries);

  // Makes sure the relay no longer holds the entry's activation; retries
  // until it is verified or the supervisor ends.
  void run(const EntryPtr& e);

 private:
  // One try; whether the entry is verified stopped.
  bool attempt(const EntryPtr& e);

  EntryStore& store_;
  const EntryRelay& relay_;
  const EntryTimings& timings_;
  const Context supervisor_;
  const Context tries_;
};

}  // namespace zorv::tunnel
