// The loopback control API that commands reach the daemon through: the
// bearer check, the route table, the routes of the fleet, claims, routed
// operations, the relay pass-through and the local shutdown request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "fleetapi/client.h"
#include "net/httpserver.h"
#include "net/router.h"
#include "parent/clients.h"
#include "parent/forward.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "parent/relay_link.h"
#include "parent/sync.h"

namespace zorv::parent {

// Time allowed for the "cancel" of an operation whose caller went away.
inline constexpr std::chrono::nanoseconds kCancelSendTimeout = 3s;

// The body of POST /v12/control/operation.
struct OperationRequest {
  std::string client;
  std::string type;
  std::optional<Json> payload;  // absent: {} is sent
  std::vector<std::string> terminal_types;
};

class ControlApi {
 public:
  // Makes the control token. Sync and forward requests go to syncer and
  // forwarder; a local shutdown request calls on_shutdown once answered.
  // Throws the random source's failure.
  ControlApi(const DaemonBasics& basics, const fleetapi::Client& api, std::string credential, RelayLink& link,
             PendingTable& pending, ClientDirectory& clients, Syncer& syncer, Forwarder& forwarder,
             std::function<void()> on_shutdown);

  const std::string& token() const { return token_; }
  // The server the routes are served on; not yet listening.
  net::HttpServer& server() { return *server_; }

 private:
  void handleHealth(net::ServerRequest& req, net::ResponseWriter& res);
  void handleFleet(net::ServerRequest& req, net::ResponseWriter& res);
  void handleClaim(net::ServerRequest& req, net::ResponseWriter& res);
  void handleRelease(net::ServerRequest& req, net::ResponseWriter& res);
  void handleOperation(net::ServerRequest& req, net::ResponseWriter& res);
  void handleShutdown(net::ServerRequest& req, net::ResponseWriter& res);
  void handleRelay(net::ServerRequest& req, net::ResponseWriter& res);

  const DaemonBasics& basics_;
  const fleetapi::Client& api_;
  const std::string credential_;
  RelayLink& link_;
  PendingTable& pending_;
  ClientDirectory& clients_;
  const std::function<void()> on_shutdown_;
  const std::string token_;
  net::Router router_;
  // Last, so its handlers end before what they use.
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace zorv::parent
