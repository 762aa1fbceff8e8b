// Operations the relay's dashboard asks of this parent: a routed operation
// whose replies go back one by one as "dashboard.event", or a repository
// sync whose lines go back together once it has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/context.h"
#include "fleetapi/client.h"
#include "parent/clients.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "parent/relay_link.h"
#include "parent/sync.h"
#include "protocol/envelope.h"
#include "protocol/sync.h"

namespace zorv::parent {

// The time allowed for writing one "dashboard.event".
inline constexpr std::chrono::nanoseconds kDashboardEventTimeout = 10s;
inline constexpr std::string_view kDashboardRequiredMessage =
    "dashboard operation type and terminal types are required";

class DashboardOperations {
 public:
  // A dashboard sync holds at most sync_bytes of its lines.
  DashboardOperations(const DaemonBasics& basics, const fleetapi::Client& api, RelayLink& link, PendingTable& pending,
                      ClientDirectory& clients, Syncer& syncer, std::size_t sync_bytes);

  // Carries out one "dashboard.operation" on a task of its own until its
  // last event. Operations outlive the relay connection and a stopping
  // daemon; only their own limit or this object's end cancels them.
  void start(protocol::Envelope e);

 private:
  // Every failure is sent as an error event, never thrown.
  void handleOperation(const protocol::Envelope& e);
  // The "sync" branch, under the operation's limit.
  void handleSync(const Context& limit, const protocol::Envelope& e, const protocol::DashboardOperation& op);
  // Writes one "dashboard.event"; a failure is logged and the event dropped.
  void sendEvent(const protocol::Envelope& e, const protocol::Envelope& event);

  const DaemonBasics& basics_;
  const fleetapi::Client& api_;
  RelayLink& link_;
  PendingTable& pending_;
  ClientDirectory& clients_;
  Syncer& syncer_;
  const std::size_t sync_bytes_;
  // Last, so it goes first.
  TaskGroup tasks_{Context()};
};

}  // namespace zorv::parent
