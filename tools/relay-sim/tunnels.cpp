// Public tunnels of the stand-in relay:
//   GET/POST /v12/tunnel-domains, POST /v12/tunnel-domains/{d}/primary, DELETE /v12/tunnel-domains/{d}
//   POST /v12/tunnels {start request}      allocate (again for the same request_id: the same tunnel)
//   GET  /v12/tunnels, GET/DELETE /v12/tunnels/{id}
//   POST /v12/tunnels/{id}/token|heartbeat|stop, POST /v12/tunnels/cancel-request
//   GET  /admin/tunnels                    tunnels (with their tokens) and domains
//   POST /admin/tunnels/settings           {allocation_state, provisioning_polls, settled_state, token}
//   POST /admin/tunnels/{id}/change        {state?, new_activation?, autostart?} a change made elsewhere
#include "tools/relay-sim/tunnels.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/time.h"

namespace zorv::relaysim {

namespace {

std::string randomHex(std::size_t bytes) { return hexEncode(randomBytes(bytes)); }

template <typename T>
T readBody(const Request& req, const char* what) {
  T out{};
  Json body = req.json();
  if (!body.is_object()) throw HttpError(400, std::string(what) + " must be a JSON object");
  try {
    from_json(body, out);
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("invalid ") + what + ": " + e.what());
  }
  return out;
}

// The fields of an object body; a field of the wrong type is a 400.
JsonReader reader(const Json& body, const char* what) {
  if (!body.is_object() && !body.is_null()) throw HttpError(400, std::string(what) + " must be a JSON object");
  return JsonReader(body, what);
}

bool endsWithDomain(const std::string& hostname, const std::string& domain) {
  return hostname.size() > domain.size() + 1 && hostname.compare(hostname.size() - domain.size(), domain.size(), domain) == 0 &&
         hostname[hostname.size() - domain.size() - 1] == '.';
}

bool validLabel(const std::string& label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A host name of lower-case DNS labels.
bool validHostname(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    if (!validLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

void TunnelStore::registerRoutes(Router& router) {
  auto bind = [this](Response (TunnelStore::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  router.add("GET", "/v12/tunnel-domains", Auth::kMachine, bind(&TunnelStore::listDomains));
  router.add("POST", "/v12/tunnel-domains", Auth::kMachine, bind(&TunnelStore::addDomain));
  router.add("POST", "/v12/tunnel-domains/{domain}/primary", Auth::kMachine, bind(&TunnelStore::primaryDomain));
  router.add("DELETE", "/v12/tunnel-domains/{domain}", Auth::kMachine, bind(&TunnelStore::removeDomain));
  router.add("POST", "/v12/tunnels/cancel-request", Auth::kMachine, bind(&TunnelStore::cancelRequest));
  router.add("POST", "/v12/tunnels", Auth::kMachine, bind(&TunnelStore::allocate));
  router.add("GET", "/v12/tunnels", Auth::kMachine, bind(&TunnelStore::list));
  router.add("GET", "/v12/tunnels/{id}", Auth::kMachine, bind(&TunnelStore::get));
  router.add("DELETE", "/v12/tunnels/{id}", Auth::kMachine, bind(&TunnelStore::remove));
  router.add("POST", "/v12/tunnels/{id}/token", Auth::kMachine, bind(&TunnelStore::token));
  router.add("POST", "/v12/tunnels/{id}/heartbeat", Auth::kMachine, bind(&TunnelStore::heartbeat));
  router.add("POST", "/v12/tunnels/{id}/stop", Auth::kMachine, bind(&TunnelStore::stop));

  router.add("GET", "/admin/tunnels", Auth::kNone, bind(&TunnelStore::adminState));
  router.add("POST", "/admin/tunnels/settings", Auth::kNone, bind(&TunnelStore::adminSettings));
  router.add("POST", "/admin/tunnels/{id}/change", Auth::kNone, bind(&TunnelStore::adminChange));
}

Caller TunnelStore::caller(const Request& req) const {
  auto who = who_(req.caller_id);
  if (!who) throw HttpError(401, "invalid machine credential");
  return *who;
}

// --- domains -------------------------------------------------------------------

tunnel::Domain TunnelStore::addDomain(const std::string& fleet_id, const std::string& name, bool primary) {
  std::lock_guard lk(mu_);
  return addDomainLocked(fleet_id, name, primary);
}

tunnel::Domain TunnelStore::addDomainLocked(const std::string& fleet_id, const std::string& name, bool primary) {
  std::string lower = toLowerAscii(name);
  if (!validHostname(lower) || lower.find('.') == std::string::npos) {
    throw HttpError(400, "invalid domain name " + quote(name));
  }
  if (findDomainLocked(fleet_id, lower)) throw HttpError(409, "domain " + quote(lower) + " is already approved");
  bool first = std::none_of(domains_.begin(), domains_.end(), [&](const auto& d) { return d.fleet_id == fleet_id; });
  if (primary || first) {
    for (auto& d : domains_) {
      if (d.fleet_id == fleet_id) d.domain.primary = false;
    }
  }
  DomainEntry e{tunnel::Domain{newIDLocked("dom_"), lower, primary || first}, fleet_id};
  domains_.push_back(e);
  return e.domain;
}

TunnelStore::DomainEntry* TunnelStore::findDomainLocked(const std::string& fleet_id, const std::string& id_or_name) {
  std::string lower = toLowerAscii(id_or_name);
  for (auto& d : domains_) {
    if (d.fleet_id == fleet_id && (d.domain.id == id_or_name || d.domain.name == lower)) return &d;
  }
  return nullptr;
}

Response TunnelStore::listDomains(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  Json list = Json::array();
  for (const auto& d : domains_) {
    if (d.fleet_id == who.fleet_id) list.push_back(toJsonValue(d.domain));
  }
  return Response::json(200, list);
}

Response TunnelStore::addDomain(Request& req) {
  Caller who = caller(req);
  std::string name;
  bool primary = false;
  reader(req.json(), "domain").get("name", name).get("primary", primary);
  std::lock_guard lk(mu_);
  return Response::json(201, toJsonValue(addDomainLocked(who.fleet_id, name, primary)));
}

Response TunnelStore::primaryDomain(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  DomainEntry* d = findDomainLocked(who.fleet_id, req.params.at("domain"));
  if (!d) throw HttpError(404, "unknown domain " + quote(req.params.at("domain")));
  for (auto& other : domains_) {
    if (other.fleet_id == who.fleet_id) other.domain.primary = false;
  }
  d->domain.primary = true;
  return Response::json(200, toJsonValue(d->domain));
}

Response TunnelStore::removeDomain(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  DomainEntry* d = findDomainLocked(who.fleet_id, req.params.at("domain"));
  if (!d) throw HttpError(404, "unknown domain " + quote(req.params.at("domain")));
  for (const auto& [id, t] : tunnels_) {
    if (t.record.domain_id == d->domain.id && t.record.state != tunnel::kStateStopped) {
      throw HttpError(409, "domain " + quote(d->domain.name) + " has tunnels that are not stopped");
    }
  }
  tunnel::Domain removed = d->domain;
  std::erase_if(domains_, [&](const auto& e) { return e.domain.id == removed.id; });
  // The fleet keeps a primary domain while it has any.
  if (removed.primary) {
    for (auto& e : domains_) {
      if (e.fleet_id == who.fleet_id) {
        e.domain.primary = true;
        break;
      }
    }
  }
  return Response::json(200, Json{{"removed", removed.name}});
}

// --- tunnels -------------------------------------------------------------------

TunnelStore::Tunnel& TunnelStore::findLocked(const Request& req, const Caller& who) {
  std::string wanted = toLowerAscii(req.params.at("id"));
  auto it = tunnels_.find(wanted);
  if (it != tunnels_.end() && it->second.fleet_id == who.fleet_id) return it->second;
  // Commands name a tunnel by its hostname too: the live one, else the last stopped one.
  Tunnel* found = nullptr;
  for (auto& [id, t] : tunnels_) {
    if (t.fleet_id != who.fleet_id || t.record.hostname != wanted) continue;
    if (!found || found->record.state == "stopped") found = &t;
  }
  if (!found) throw HttpError(404, "tunnel not found");
  return *found;
}

std::string TunnelStore::newIDLocked(const std::string& prefix) const {
  for (;;) {
    std::string id = prefix + randomHex(8);
    bool taken = tunnels_.count(id) > 0 ||
                 std::any_of(domains_.begin(), domains_.end(), [&](const auto& d) { return d.domain.id == id; });
    if (!taken) return id;
  }
}

Response TunnelStore::allocate(Request& req) {
  Caller who = caller(req);
  auto start = readBody<tunnel::StartRequest>(req, "start request");
  if (start.port < 1 || start.port > 65535) throw HttpError(400, "port must be 1 to 65535");
  if (start.request_id.empty()) throw HttpError(400, "request_id is required");
  std::lock_guard lk(mu_);
  std::string request_key = who.fleet_id + "\n" + who.id + "\n" + start.request_id;
  if (std::find(cancelled_requests_.begin(), cancelled_requests_.end(), request_key) != cancelled_requests_.end()) {
    throw HttpError(409, "request " + quote(start.request_id) + " was cancelled");
  }
  // The same request again (its first reply was lost): the same tunnel.
  for (auto& [id, t] : tunnels_) {
    if (t.fleet_id == who.fleet_id && t.record.machine_id == who.id && t.record.request_id == start.request_id) {
      return Response::json(200, toJsonValue(t.record));
    }
  }

  Tunnel* resumed = nullptr;
  if (!start.resume_activation_id.empty()) {
    for (auto& [id, t] : tunnels_) {
      if (t.fleet_id == who.fleet_id && t.record.machine_id == who.id &&
          t.record.activation_id == start.resume_activation_id) {
        resumed = &t;
      }
    }
  }

  DomainEntry* domain = nullptr;
  if (!start.domain.empty()) {
    domain = findDomainLocked(who.fleet_id, start.domain);
    if (!domain) throw HttpError(404, "unknown domain " + quote(start.domain));
  }
  std::string hostname = toLowerAscii(start.hostname);
  if (hostname.empty() && resumed) hostname = resumed->record.hostname;
  if (!hostname.empty() && !domain) {
    for (auto& d : domains_) {
      if (d.fleet_id == who.fleet_id && endsWithDomain(hostname, d.domain.name)) domain = &d;
    }
    if (!domain) throw HttpError(403, "hostname " + quote(hostname) + " is not under an approved domain");
  }
  if (!domain) {
    for (auto& d : domains_) {
      if (d.fleet_id == who.fleet_id && d.domain.primary) domain = &d;
    }
    if (!domain) throw HttpError(409, "no approved tunnel domain; add one first");
  }
  if (hostname.empty()) hostname = "t" + randomHex(4) + "." + domain->domain.name;
  if (!endsWithDomain(hostname, domain->domain.name) || !validHostname(hostname)) {
    throw HttpError(400, "hostname " + quote(hostname) + " is not a name under " + quote(domain->domain.name));
  }
  for (const auto& [id, t] : tunnels_) {
    if (&t != resumed && t.record.hostname == hostname && t.record.state != tunnel::kStateStopped) {
      throw HttpError(409, "hostname " + quote(hostname) + " is in use");
    }
  }

  Tunnel fresh;
  Tunnel& t = resumed ? *resumed : fresh;
  if (!resumed) {
    t.fleet_id = who.fleet_id;
    t.record.id = newIDLocked("tun_");
    t.record.activation_id = "act_" + randomHex(12);
  }
  t.token.clear();
  t.polls_left = script_.provisioning_polls;
  auto& r = t.record;
  std::string kept_id = r.id;
  std::string kept_activation = r.activation_id;
  r = tunnel::Record{};
  r.id = kept_id;
  r.activation_id = kept_activation;
  r.hostname = hostname;
  r.url = "https://" + hostname;
  r.domain_id = domain->domain.id;
  r.state = script_.allocation_state;
  r.request_id = start.request_id;
  r.machine_id = who.id;
  r.machine_name = name_of_ ? name_of_(who.id) : "";
  r.port = start.port;
  r.host_header = start.host_header;
  r.background = start.background;
  r.autostart = start.autostart;
  tunnel::Record reply = r;
  if (!resumed) tunnels_[reply.id] = std::move(fresh);
  return Response::json(201, toJsonValue(reply));
}

Response TunnelStore::list(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [id, t] : tunnels_) {
    if (t.fleet_id == who.fleet_id) out.push_back(toJsonValue(t.record));
  }
  return Response::json(200, out);
}

Response TunnelStore::get(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  Tunnel& t = findLocked(req, who);
  // Each poll of a provisioning tunnel brings it one step nearer its end.
  if (t.record.state == tunnel::kStateProvisioning) {
    if (t.polls_left > 0) {
      --t.polls_left;
    } else {
      t.record.state = script_.settled_state;
    }
  }
  return Response::json(200, toJsonValue(t.record));
}

Response TunnelStore::remove(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  Tunnel& t = findLocked(req, who);
  std::string id = t.record.id;
  tunnels_.erase(id);
  return Response::json(200, Json{{"deleted", id}});
}

Response TunnelStore::token(Request& req) {
  Caller who = caller(req);
  std::string activation;
  reader(req.json(), "token request").get("activation_id", activation);
  std::lock_guard lk(mu_);
  Tunnel& t = findLocked(req, who);
  if (t.record.machine_id != who.id) throw HttpError(403, "tunnel belongs to another machine");
  if (activation.empty() || activation != t.record.activation_id) throw HttpError(409, "activation is not current");
  if (t.record.state != tunnel::kStateRunning) throw HttpError(409, "tunnel is " + t.record.state);
  if (script_.token) return Response::json(200, Json{{"token", *script_.token}});
  if (t.token.empty()) t.token = newTokenLocked(t);
  return Response::json(200, Json{{"token", t.token}});
}

Response TunnelStore::heartbeat(Request& req) {
  Caller who = caller(req);
  std::string activation;
  bool connector_ready = false;
  bool origin_ready = false;
  reader(req.json(), "heartbeat")
      .get("activation_id", activation)
      .get("connector_ready", connector_ready)
      .get("origin_ready", origin_ready);
  std::lock_guard lk(mu_);
  Tunnel& t = findLocked(req, who);
  if (t.record.machine_id != who.id) throw HttpError(403, "tunnel belongs to another machine");
  // A heartbeat of an older activation changes nothing; its reply shows the current one.
  if (activation == t.record.activation_id && t.record.state == tunnel::kStateRunning) {
    t.record.connector_ready = connector_ready;
    t.record.origin_ready = origin_ready;
    t.record.last_contact = Time::now().rfc3339();
  }
  return Response::json(200, toJsonValue(t.record));
}

void TunnelStore::stopLocked(Tunnel& t, const std::string& source, const std::string& reason,
                             bool preserve_autostart) {
  auto& r = t.record;
  if (r.state != tunnel::kStateStopped) {
    r.state = tunnel::kStateStopped;
    r.stop_source = source;
    r.stop_reason = reason;
    r.stop_requested_at = Time::now().rfc3339();
  }
  r.cleanup_status = tunnel::kCleanupVerified;
  r.connector_ready = false;
  r.origin_ready = false;
  if (!preserve_autostart) r.autostart = false;
  t.token.clear();  // a stopped activation's connector is turned away
}

Response TunnelStore::stop(Request& req) {
  Caller who = caller(req);
  std::string activation;
  std::string reason;
  bool preserve = false;
  reader(req.json(), "stop request")
      .get("preserve_autostart", preserve)
      .get("activation_id", activation)
      .get("stop_reason", reason);
  std::lock_guard lk(mu_);
  Tunnel& t = findLocked(req, who);
  // Stopping an activation that is no longer current leaves the current one running.
  if (activation.empty() || activation == t.record.activation_id) {
    stopLocked(t, activation.empty() ? "user" : "machine", reason, preserve);
  }
  return Response::json(200, toJsonValue(t.record));
}

Response TunnelStore::cancelRequest(Request& req) {
  Caller who = caller(req);
  std::string request_id;
  std::string reason;
  reader(req.json(), "cancel request").get("request_id", request_id).get("stop_reason", reason);
  if (request_id.empty()) throw HttpError(400, "request_id is required");
  std::lock_guard lk(mu_);
  for (auto& [id, t] : tunnels_) {
    if (t.fleet_id == who.fleet_id && t.record.machine_id == who.id && t.record.request_id == request_id) {
      // The allocation happened: the caller stops it by its identifier.
      return Response::json(200, toJsonValue(t.record));
    }
  }
  // Nothing allocated: a late allocation of this request is refused from now on.
  std::string key = who.fleet_id + "\n" + who.id + "\n" + request_id;
  if (std::find(cancelled_requests_.begin(), cancelled_requests_.end(), key) == cancelled_requests_.end()) {
    cancelled_requests_.push_back(key);
  }
  tunnel::Record r;
  r.stop_source = "machine";
  r.stop_reason = reason;
  r.state = tunnel::kStateStopped;
  r.request_id = request_id;
  r.machine_id = who.id;
  r.cleanup_status = tunnel::kCleanupNotNeeded;
  return Response::json(200, toJsonValue(r));
}

std::optional<TunnelStore::Published> TunnelStore::findRunning(const std::string& hostname) {
  std::string lower = toLowerAscii(hostname);
  std::lock_guard lk(mu_);
  for (const auto& [id, t] : tunnels_) {
    if (t.record.hostname == lower && t.record.state == tunnel::kStateRunning) return Published{t.record, t.token};
  }
  return std::nullopt;
}

std::optional<TunnelStore::Published> TunnelStore::findByToken(const std::string& token) {
  std::lock_guard lk(mu_);
  for (const auto& [id, t] : tunnels_) {
    if (!t.token.empty() && t.token == token && t.record.state == tunnel::kStateRunning) return Published{t.record, t.token};
  }
  return std::nullopt;
}

void TunnelStore::setConnectUrl(std::string url) {
  std::lock_guard lk(mu_);
  connect_url_ = std::move(url);
}

// Shaped like a real connector token (base64 of a small JSON object), with
// the address where the stand-in connector registers.
std::string TunnelStore::newTokenLocked(const Tunnel& t) const {
  Json doc{{"a", t.fleet_id}, {"t", t.record.id}, {"s", randomHex(24)}};
  if (!connect_url_.empty()) doc["edge"] = connect_url_;
  return base64urlEncode(dumpJson(doc));
}

// --- test hooks ------------------------------------------------------------------

Response TunnelStore::adminState(Request&) {
  std::lock_guard lk(mu_);
  Json doc{{"tunnels", Json::array()}, {"domains", Json::array()}};
  for (const auto& [id, t] : tunnels_) {
    Json j = toJsonValue(t.record);
    j["fleet_id"] = t.fleet_id;
    j["token"] = t.token;
    doc["tunnels"].push_back(std::move(j));
  }
  for (const auto& d : domains_) {
    Json j = toJsonValue(d.domain);
    j["fleet_id"] = d.fleet_id;
    doc["domains"].push_back(std::move(j));
  }
  return Response::json(200, doc);
}

Response TunnelStore::adminSettings(Request& req) {
  Json body = req.json();
  std::lock_guard lk(mu_);
  TunnelScript s = script_;
  std::int64_t polls = s.provisioning_polls;
  std::optional<std::string> token = s.token;
  reader(body, "tunnel settings")
      .get("allocation_state", s.allocation_state)
      .get("provisioning_polls", polls)
      .get("settled_state", s.settled_state)
      .get("token", token);
  if (polls < 0) throw HttpError(400, "provisioning_polls must not be negative");
  if (s.allocation_state.empty() || s.settled_state.empty()) throw HttpError(400, "states must not be empty");
  s.provisioning_polls = static_cast<int>(polls);
  // "token": null goes back to real tokens.
  if (body.contains("token")) s.token = token;
  script_ = s;
  return Response::empty(204);
}

Response TunnelStore::adminChange(Request& req) {
  std::string state;
  bool new_activation = false;
  std::optional<bool> autostart;
  Json body = req.json();
  reader(body, "tunnel change")
      .get("state", state)
      .get("new_activation", new_activation)
      .get("autostart", autostart);
  std::lock_guard lk(mu_);
  auto it = tunnels_.find(toLowerAscii(req.params.at("id")));
  if (it == tunnels_.end()) throw HttpError(404, "tunnel not found");
  Tunnel& t = it->second;
  if (new_activation) {
    t.record.activation_id = "act_" + randomHex(12);
    t.token.clear();
  }
  if (state == tunnel::kStateStopped) {
    stopLocked(t, "relay", "stopped elsewhere", autostart.value_or(t.record.autostart));
  } else if (!state.empty()) {
    t.record.state = state;
  }
  if (autostart) t.record.autostart = *autostart;
  return Response::json(200, toJsonValue(t.record));
}

}  // namespace zorv::relaysim
