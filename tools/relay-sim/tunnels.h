// Public tunnels of the stand-in relay: approved domains per fleet, tunnel
// allocation by request identifier, provisioning, connector tokens,
// heartbeats, stops and the cancel of a request whose allocation reply was
// lost. Test hooks under /admin/tunnels script how provisioning goes and
// what the token request answers; the generic fault rules apply on top.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/relay-sim/caller.h"
#include "core/json.h"
#include "tools/relay-sim/router.h"
#include "tunnel/records.h"

namespace zorv::relaysim {

// How the next allocations and polls go; set by POST /admin/tunnels/settings.
struct TunnelScript {
  std::string allocation_state = "provisioning";  // state of a fresh allocation
  int provisioning_polls = 0;  // polls still answered "provisioning" before "running"
  std::string settled_state = "running";  // where provisioning ends
  std::optional<std::string> token;  // set: every token request answers this (may be empty)
};

class TunnelStore {
 public:
  // name_of gives a machine's display name ("" when unknown).
  TunnelStore(CallerLookup who, std::function<std::string(const std::string&)> name_of)
      : who_(std::move(who)), name_of_(std::move(name_of)) {}

  // Approves a domain for a fleet; the first of a fleet becomes primary.
  // Throws HttpError 409 when the fleet has it already.
  tunnel::Domain addDomain(const std::string& fleet_id, const std::string& name, bool primary);

  // /v12/tunnel-domains..., /v12/tunnels... and the /admin/tunnels hooks.
  void registerRoutes(Router& router);

  // The tunnel that serves hostname and the token its connector must show,
  // when one is running; nullopt otherwise.
  struct Published {
    tunnel::Record record;
    std::string token;
  };
  std::optional<Published> findRunning(const std::string& hostname);
  // The running tunnel whose current token this is.
  std::optional<Published> findByToken(const std::string& token);

  // Where connectors register: carried inside every token given out from now on.
  void setConnectUrl(std::string url);

 private:
  struct Tunnel {
    tunnel::Record record;
    std::string fleet_id;
    std::string token;  // of the current activation; "" until asked for
    int polls_left = 0;
  };
  struct DomainEntry {
    tunnel::Domain domain;
    std::string fleet_id;
  };

  Response listDomains(Request& req);
  Response addDomain(Request& req);
  Response primaryDomain(Request& req);
  Response removeDomain(Request& req);
  Response allocate(Request& req);
  Response list(Request& req);
  Response get(Request& req);
  Response remove(Request& req);
  Response token(Request& req);
  Response heartbeat(Request& req);
  Response stop(Request& req);
  Response cancelRequest(Request& req);
  Response adminState(Request& req);
  Response adminSettings(Request& req);
  Response adminChange(Request& req);

  Caller caller(const Request& req) const;
  // Locked helpers (mu_ held).
  Tunnel& findLocked(const Request& req, const Caller& who);
  DomainEntry* findDomainLocked(const std::string& fleet_id, const std::string& id_or_name);
  tunnel::Domain addDomainLocked(const std::string& fleet_id, const std::string& name, bool primary);
  std::string newIDLocked(const std::string& prefix) const;
  void stopLocked(Tunnel& t, const std::string& source, const std::string& reason, bool preserve_autostart);

  std::string newTokenLocked(const Tunnel& t) const;

  CallerLookup who_;
  std::string connect_url_;
  std::function<std::string(const std::string&)> name_of_;
  std::mutex mu_;
  TunnelScript script_;
  std::map<std::string, Tunnel> tunnels_;  // by id
  std::vector<DomainEntry> domains_;
  // Requests cancelled before any allocation: fleet + machine + request id.
  std::vector<std::string> cancelled_requests_;
};

}  // namespace zorv::relaysim
