#include "tools/relay-sim/edge.h"

#include "core/text.h"
#include "net/loopback.h"
#include "net/proxy.h"
#include "net/tcp.h"

namespace zorv::relaysim {

namespace {

void answer(net::ResponseWriter& w, int status, const std::string& error) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(dumpJson(Json{{"error", error}}) + "\n");
}

}  // namespace

Edge::Edge(TunnelStore& tunnels, Logger logger, const std::string& host)
    : tunnels_(tunnels),
      server_([this](net::ServerRequest& req, net::ResponseWriter& w) { serve(req, w); }, net::ServerLimits{},
              std::move(logger)) {
  url_ = "http://" + server_.listen(net::joinHostPort(host, "0"));
  thread_ = std::thread([this] {
    try {
      server_.serve();
    } catch (const std::exception&) {
      // The relay goes on without its edge.
    }
  });
}

Edge::~Edge() {
  server_.close();
  thread_.join();
}

void Edge::registerRoutes(Router& router) {
  router.add("POST", "/edge/connectors", Auth::kNone, [this](Request& r) { return connect(r); });
  router.add("GET", "/admin/edge", Auth::kNone, [this](Request&) { return Response::json(200, Json{{"url", url_}}); });
}

Response Edge::connect(Request& req) {
  std::string token;
  std::string address;
  JsonReader(req.json(), "connector").get("token", token).get("address", address);
  auto published = tunnels_.findByToken(token);
  if (token.empty() || !published) throw HttpError(401, "invalid tunnel token");
  net::HostPort hp;
  try {
    hp = net::splitHostPort(address);
  } catch (const std::exception&) {
    throw HttpError(400, "connector address must be a loopback host:port");
  }
  if (!net::isLoopbackIP(hp.host)) throw HttpError(400, "connector address must be a loopback host:port");
  {
    std::lock_guard lock(mu_);
    connectors_[token] = address;
  }
  return Response::json(200, Json{{"hostname", published->record.hostname},
                                  {"port", published->record.port},
                                  {"host_header", published->record.host_header}});
}

void Edge::serve(net::ServerRequest& req, net::ResponseWriter& w) {
  std::string host = req.header("Host");
  try {
    host = net::splitHostPort(host).host;
  } catch (const std::exception&) {
    // No port: the name as it came.
  }
  auto published = tunnels_.findRunning(host);
  if (!published) return answer(w, 404, "no running tunnel for " + quote(host));
  std::string address;
  {
    std::lock_guard lock(mu_);
    auto it = connectors_.find(published->token);
    if (!published->token.empty() && it != connectors_.end()) address = it->second;
  }
  if (address.empty()) return answer(w, 502, "tunnel connector is not connected");
  try {
    net::proxyRequest(req.context(), req, w, "http://" + address + req.target());
  } catch (const std::exception& e) {
    answer(w, 502, std::string("tunnel connector did not answer: ") + e.what());
  }
}

}  // namespace zorv::relaysim
