// The supervisor's loopback API: the bearer check, the dispatch, and the
// endpoints that list and stop tunnels; starts and attachments are
// StartEndpoints'.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "net/httpserver.h"
#include "net/router.h"
#include "tunnel/entry_store.h"
#include "tunnel/start.h"
#include "tunnel/workers.h"

namespace zorv::tunnel {

class SupervisorAPI {
 public:
  // token is the bearer token of the supervisor's runtime file; shutdown
  // ends the supervisor once an installer's cleanup is verified.
  SupervisorAPI(EntryStore& store, Workers& workers, StartEndpoints& starts, std::string token,
                std::chrono::nanoseconds install_poll, std::function<void()> shutdown);

  void handle(net::ServerRequest& req, net::ResponseWriter& w);

 private:
  bool authorized(const net::ServerRequest& req) const;
  void serveList(net::ResponseWriter& w);
  void serveStop(net::ServerRequest& req, net::ResponseWriter& w, bool background);
  void servePrepareInstall(net::ServerRequest& req, net::ResponseWriter& w);

  EntryStore& store_;
  Workers& workers_;
  StartEndpoints& starts_;
  const std::string token_;
  const std::chrono::nanoseconds install_poll_;
  const std::function<void()> shutdown_;
  net::Router router_;
};

}  // namespace zorv::tunnel
