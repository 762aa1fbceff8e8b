// The public side of tunnels, on loopback: a request to the edge port is
// routed by its Host header to the connector of the running tunnel of that
// hostname, which carries it to the tunnel's origin. Connectors register
// here with their token and the loopback address they take requests on.
//   POST /edge/connectors {token, address}  -> {hostname, port, host_header}
//   GET  /admin/edge                         -> {url} of the edge port
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "net/httpserver.h"
#include "tools/relay-sim/router.h"
#include "tools/relay-sim/tunnels.h"

namespace zorv::relaysim {

class Edge {
 public:
  // Listens on host's port 0 (loopback only). Throws Error when it cannot.
  Edge(TunnelStore& tunnels, Logger logger, const std::string& host);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // "http://HOST:PORT" of the edge.
  const std::string& url() const { return url_; }
  void registerRoutes(Router& router);

 private:
  void serve(net::ServerRequest& req, net::ResponseWriter& w);
  Response connect(Request& req);

  TunnelStore& tunnels_;
  net::HttpServer server_;
  std::string url_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> connectors_;  // token -> address
};

}  // namespace zorv::relaysim
