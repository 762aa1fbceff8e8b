#include "parent/control_api.h"

#include "core/crypto.h"
#include "core/duration.h"
#include "core/text.h"
#include "fleetapi/machine_access.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "net/json_api.h"
#include "parent/framing.h"
#include "parent/passthrough.h"
#include "protocol/types.h"

namespace zorv::parent {

namespace {

std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

ControlApi::ControlApi(const DaemonBasics& basics, const fleetapi::Client& api, std::string credential, RelayLink& link,
                       PendingTable& pending, ClientDirectory& clients, Syncer& syncer, Forwarder& forwarder,
                       std::function<void()> on_shutdown)
    : basics_(basics),
      api_(api),
      credential_(std::move(credential)),
      link_(link),
      pending_(pending),
      clients_(clients),
      on_shutdown_(std::move(on_shutdown)),
      token_(fleetstate::randomId(fleetstate::kControlTokenBytes)) {
  auto bind = [this](void (ControlApi::*fn)(net::ServerRequest&, net::ResponseWriter&)) {
    return [this, fn](net::ServerRequest& req, net::ResponseWriter& res) { (this->*fn)(req, res); };
  };
  router_.handle("GET", std::string(fleetapi::kDaemonHealthPath), bind(&ControlApi::handleHealth));
  router_.handle("GET", "/v12/control/fleet", bind(&ControlApi::handleFleet));
  router_.handle("POST", "/v12/control/session/claim", bind(&ControlApi::handleClaim));
  router_.handle("POST", "/v12/control/session/release", bind(&ControlApi::handleRelease));
  router_.handle("POST", "/v12/control/operation", bind(&ControlApi::handleOperation));
  router_.handle("POST", "/v12/control/sync",
                 [&syncer](net::ServerRequest& req, net::ResponseWriter& res) { syncer.handleSync(req, res); });
  router_.handle("POST", "/v12/control/forward", [&forwarder](net::ServerRequest& req, net::ResponseWriter& res) {
    forwarder.handleForward(req, res);
  });
  router_.handle("POST", "/v12/control/shutdown", bind(&ControlApi::handleShutdown));
  router_.handlePrefix(std::string(kRelayPrefix) + "/", bind(&ControlApi::handleRelay));
  net::ServerLimits limits;
  limits.reserved_paths = {std::string(fleetapi::kDaemonHealthPath)};
  server_ = std::make_unique<net::HttpServer>(
      [this](net::ServerRequest& req, net::ResponseWriter& res) {
        if (!constantTimeEqual(req.header("Authorization"), "Bearer " + token_)) {
          net::writeError(res, 401, "invalid local parent credential");
          return;
        }
        router_.serve(req, res);
      },
      limits, basics_.logger);
}

void ControlApi::handleShutdown(net::ServerRequest&, net::ResponseWriter& res) {
  res.setHeader("Content-Length", "0");
  res.writeHeader(202);
  res.flush();
  on_shutdown_();
}

void ControlApi::handleHealth(net::ServerRequest&, net::ResponseWriter& res) {
  const auto& profile = basics_.profile;
  RelayLink::Status link = link_.status();
  Json j = Json::object();
  j["version"] = protocol::kVersion;
  j["fleet_id"] = profile.fleet_id;
  j["parent_id"] = profile.device_id;
  j["parent_name"] = profile.name;
  j["computer_name"] = protocol::computerName();
  j["relay_url"] = profile.url;
  j["connected"] = link.connected;
  j["connected_at"] = link.connected_at.rfc3339();
  net::writeJSON(res, 200, j);
}
void ControlApi::handleFleet(net::ServerRequest& req, net::ResponseWriter& res) {
  try {
    net::writeJSON(res, 200, toJsonValue(api_.discover(req.context())));
  } catch (...) {
    net::writeError(res, 502, messageOf(std::current_exception()));
  }
}

void ControlApi::handleClaim(net::ServerRequest& req, net::ResponseWriter& res) {
  std::string client;
  std::int64_t wait_ms = 0;
  try {
    Json j = net::decodeJSON(req, {"client", "wait_ms"});
    JsonReader(j, "claim request").get("client", client).get("wait_ms", wait_ms);
  } catch (...) {
    net::writeDecodeError(res, std::current_exception());
    return;
  }
  auto machine = clients_.route(req.context(), client, res);
  if (!machine) return;
  try {
    auto result = api_.claim(req.context(), machine->id, saturatingMillis(wait_ms));
    net::writeJSON(res, 200, toJsonValue(result));
  } catch (...) {
    net::writeError(res, 409, messageOf(std::current_exception()));
  }
}

void ControlApi::handleRelease(net::ServerRequest& req, net::ResponseWriter& res) {
  std::string target;
  try {
    Json j = net::decodeJSON(req, {"target"});
    JsonReader(j, "release request").get("target", target);
  } catch (...) {
    net::writeDecodeError(res, std::current_exception());
    return;
  }
  try {
    net::writeJSON(res, 202, toJsonValue(api_.release(req.context(), target, false)));
  } catch (...) {
    net::writeError(res, 409, messageOf(std::current_exception()));
  }
}

void ControlApi::handleOperation(net::ServerRequest& req, net::ResponseWriter& res) {
  OperationRequest op;
  try {
    Json j = net::decodeJSON(req, {"client", "type", "payload", "terminal_types"});
    JsonReader(j, "operation request")
        .get("client", op.client)
        .get("type", op.type)
        .get("terminal_types", op.terminal_types);
    if (j.is_object() && j.contains("payload")) op.payload = j["payload"];
  } catch (...) {
    net::writeDecodeError(res, std::current_exception());
    return;
  }
  if (op.client.empty() || op.type.empty() || op.terminal_types.empty()) {
    net::writeError(res, 400, "client, operation type, and terminal types are required");
    return;
  }
  auto start = basics_.timing.now();
  std::string client_id;
  if (startsWith(op.client, "client_")) {
    client_id = op.client;
  } else {
    auto client = clients_.route(req.context(), op.client, res, ClientDirectory::Lookup::kCached);
    if (!client) return;
    client_id = client->id;
  }
  auto resolve_ms = millis(basics_.sinceStart(start));
  std::string request_id;
  PendingRequest waiter;
  try {
    request_id = randomRequestID();
    waiter = pending_.add(request_id, op.terminal_types, client_id);
  } catch (...) {
    net::writeError(res, 500, messageOf(std::current_exception()));
    return;
  }
  ReleaseOnExit release{waiter};
  try {
    link_.send(req.context(), client_id, "", op.type, request_id, op.payload.value_or(Json::object()));
  } catch (...) {
    net::writeError(res, 502, messageOf(std::current_exception()));
    return;
  }
  res.setHeader("X-ZORV-Request-ID", request_id);
  std::string terminal;
  for (const auto& t : op.terminal_types) terminal += (terminal.empty() ? "" : " ") + t;
  basics_.logger.info("fleet operation requested", {{"fleet_id", basics_.profile.fleet_id},
                                                    {"parent_id", basics_.profile.device_id},
                                                    {"client_id", client_id},
                                                    {"request_id", request_id},
                                                    {"operation", op.type},
                                                    {"terminal_types", "[" + terminal + "]"}});
  stream(req, res, *waiter.events, op.terminal_types, [&] {
    try {
      link_.send(Context().withTimeout(kCancelSendTimeout),
                 client_id, "", "cancel", request_id, toJsonValue(protocol::Cancel{request_id}));
    } catch (...) {
    }
  });
  basics_.logger.info("fleet operation finished", {{"parent_id", basics_.profile.device_id},
                                                   {"client_id", client_id},
                                                   {"request_id", request_id},
                                                   {"operation", op.type},
                                                   {"resolve_ms", resolve_ms},
                                                   {"duration_ms", millis(basics_.sinceStart(start))},
                                                   {"cancelled", req.context().done()}});
}

void ControlApi::handleRelay(net::ServerRequest& req, net::ResponseWriter& res) {
  auto parts = net::splitTarget(req.target());
  std::string path = parts.path.substr(kRelayPrefix.size());
  const std::string& method = req.method();
  if (!allowedRelayEndpoint(method, path)) {
    basics_.logger.warn("parent relay endpoint rejected",
                        {{"parent_id", basics_.profile.device_id}, {"method", method}});
    net::writeError(res, 404, "unsupported parent relay endpoint");
    return;
  }
  auto start = basics_.timing.now();
  std::string url = api_.base_url + net::escapePath(path);
  if (parts.has_query) url += "?" + parts.raw_query;
  try {
    proxyRelayRequest(req.context(), req, res, url, credential_);
  } catch (...) {
    auto err = std::current_exception();
    basics_.logger.error("parent relay HTTP request failed", {{"parent_id", basics_.profile.device_id},
                                                              {"method", method},
                                                              {"endpoint", relayEndpointLabel(method, path)},
                                                              {"cause", relayFailureCause(req.context(), err)},
                                                              {"elapsed_ms", millis(basics_.sinceStart(start))}});
    net::writeError(res, 502, "parent could not reach the fleet relay");
  }
}

}  // namespace zorv::parent
