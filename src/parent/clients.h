// The fleet's clients as this parent finds them: a client named by
// identifier or name, through a short-lived copy of the relay's inventory,
// and the watch that ends the waiters of clients that were lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "fleetapi/client.h"
#include "net/httpserver.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "protocol/inventory.h"

namespace zorv::parent {

// How long the inventory fetched to resolve an operation's client is reused:
// a burst of commands pays for one inventory call, not one each.
inline constexpr std::chrono::nanoseconds kClientCacheTTL = 5s;
inline constexpr std::chrono::nanoseconds kFleetWatchRequestTimeout = 10s;

class ClientDirectory {
 public:
  ClientDirectory(const DaemonBasics& basics, const fleetapi::Client& api);

  // The client a reference names: its identifier, else its only name match
  // without regard to letter case. Throws the relay's failure, "client <quoted name> was
  // not found" or "more than one client is named <quoted name>; use the client ID".
  protocol::Machine resolve(const Context& ctx, const std::string& ref);
  // resolve through an inventory fetched within kClientCacheTTL; a reference
  // that does not name exactly one client there is looked up afresh. Throws
  // as resolve.
  protocol::Machine resolveCached(const Context& ctx, const std::string& ref);
  enum class Lookup { kRelay, kCached };
  // A route's client: resolve (resolveCached for kCached), or nothing once a
  // failure has been answered with 404 and why.
  std::optional<protocol::Machine> route(const Context& ctx, const std::string& ref, net::ResponseWriter& res,
                                         Lookup lookup = Lookup::kRelay);

  // Until ctx ends: reads the inventory while waiters of pending wait on
  // clients, and ends those of a client that went offline or is no longer
  // claimed by this parent.
  void watchLost(const Context& ctx, PendingTable& pending);

 private:
  // Keeps an inventory's clients for resolveCached.
  void remember(const std::vector<protocol::Machine>& clients);

  const DaemonBasics& basics_;
  const fleetapi::Client& api_;

  // The last inventory's clients; one fetch at a time.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<protocol::Machine>> clients_;
  Context::Clock::time_point clients_at_;
  bool fetching_ = false;
};

}  // namespace zorv::parent
