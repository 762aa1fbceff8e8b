// The agent's relay connection: dial, hello, health checks and reconnects,
// and the read loop that checks each envelope's route, binds the claim to a
// session and runs its cleanup.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "protocol/envelope.h"
#include "protocol/inventory.h"

namespace zorv::protocol {
class Peer;
}

namespace zorv::agent {

class Agent;
class Session;

class FleetLink {
 public:
  explicit FleetLink(Agent& agent) : agent_(agent) {}

  // Connects and reconnects until ctx ends (returns) or a fatal failure
  // (throws FatalError); closes the job manager when it ends.
  void run(const Context& ctx);

 private:
  // Returns how long the connection was up and sets failure to why it
  // ended; throws nothing.
  std::chrono::nanoseconds runConnection(const Context& ctx, std::exception_ptr& failure);
  protocol::Hello buildHello() const;
  // Sends one batch of retained outcomes as "exec.receipt". Throws "send
  // retained command outcome: <cause>".
  void flushCommandOutcomes(const Context& ctx, protocol::Peer& peer);
  // Resets every forward of the session, whose parent connection ended
  // (cause names how that showed), and logs it when there were any.
  void resetForwards(Session& session, const protocol::Envelope& route, const std::string& cause);
  // Returns whether the cleanup was verified (otherwise the route stays
  // bound to the closed session: quarantine).
  bool runCleanup(const Context& conn_ctx, protocol::Peer& peer, const protocol::Envelope& env,
                  std::shared_ptr<Session>& bound, std::optional<protocol::Envelope>& route);

  Agent& agent_;
};

}  // namespace zorv::agent
