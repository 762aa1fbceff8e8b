// The parent's side of port forwards: POST /v12/control/forward listens on a
// loopback endpoint while its request lasts, and each accepted connection is
// bridged to the client as one forward of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/byte_budget.h"
#include "core/context.h"
#include "net/httpserver.h"
#include "net/loopback.h"
#include "net/tcp.h"
#include "parent/clients.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "parent/relay_link.h"

namespace zorv::parent {

// Connections bridged at once per forward request, the most read from a
// local connection at a time, and the time allowed for the "forward.close"
// of an aborted connection.
inline constexpr std::size_t kMaxBridgedConnections = 16;
inline constexpr std::size_t kForwardReadBytes = 32768;
inline constexpr std::chrono::nanoseconds kForwardCloseTimeout = 2s;
// A parent-side program that stops reading while the client keeps sending
// ends its connection after this, rather than holding the bridge forever.
inline constexpr std::chrono::nanoseconds kForwardLocalWriteTimeout = 10s;
// A bridge whose program reads the client's replies slower than they come
// reads nothing more from that program while this many replies wait, so
// what it sent cannot come back faster than the program takes it. The rest
// of the waiter's queue holds what is already on its way.
inline constexpr std::size_t kForwardReplyBacklog = 32;
// The backlog sees only what has come back, while megabytes can be on
// their way in the sockets between here and the client's service, all of
// which would land in the waiter's queue at once. So a bridge also reads
// nothing more while more than kForwardReplyLagBytes of what it sent have
// not come back to the program, unless the program clearly gets back far
// less than it sends (more than kForwardReplyFreeBytes beyond twice what
// came back). A wait ends when no reply has come for the timing's
// forward_reply_stall, and waits again only once replies come again: a
// service that waits for more input is never kept waiting.
inline constexpr std::int64_t kForwardReplyLagBytes = 2 << 20;
inline constexpr std::int64_t kForwardReplyFreeBytes = 8 << 20;
// What the client's bytes may hold here while programs read them slower
// than the services send: for one connection, and for all connections of
// the daemon. The same bounds as the client keeps for its services; the
// wire has no flow control, so past them the connection fails at both ends.
inline constexpr std::size_t kForwardUnreadBytes = 128u << 20;
inline constexpr std::size_t kForwardsUnreadBytes = 256u << 20;

// Both ends of a forward as the control API takes them: a port that is not
// a number passes here and fails where it is used (the listen, the client).
inline constexpr net::LoopbackEndpointRule kForwardEndpointRule{
    "endpoint {} is invalid", "endpoint port must be nonzero", "endpoint must use a loopback host", false};

class Forwarder {
 public:
  Forwarder(const DaemonBasics& basics, RelayLink& link, PendingTable& pending, ClientDirectory& clients);

  // POST /v12/control/forward.
  void handleForward(net::ServerRequest& req, net::ResponseWriter& res);

 private:
  // Why a bridged connection failed, for the caller of the forward:
  // (connection identifier, reason).
  using ForwardFailure = std::function<void(const std::string&, const std::string&)>;
  // Bridges one accepted local connection to remote on the client until
  // both sides have ended their streams, or either aborts; always closes
  // local: in order after both ends, else with a reset. A connection the
  // client refuses or fails is reported through failed.
  void bridgeForward(const Context& ctx, const std::string& client_id, const std::string& remote,
                     const std::shared_ptr<net::TcpConnection>& local, const ForwardFailure& failed);

  const DaemonBasics& basics_;
  RelayLink& link_;
  PendingTable& pending_;
  ClientDirectory& clients_;
  const std::shared_ptr<ByteBudget> unread_budget_ = std::make_shared<ByteBudget>(kForwardsUnreadBytes);
};

}  // namespace zorv::parent
