// The relay's REST endpoints and the loopback test hooks under /admin:
//   POST /admin/machines   {role, id?, name?, fleet_id?, credential?} -> the machine with its credential
//   GET  /admin/state      machines, claims, queues, command operations, job updates, dashboard events
//   GET  /admin/messages?machine_id=X&direction=to|from   what a daemon was sent / sent
//   POST /admin/inject     {machine_id, envelope} or {machine_id, raw} (bytes as given), or
//                          {machine_id, raw_size} (an envelope of exactly that many bytes padded
//                          with filler: an oversize message without carrying it through JSON)
//   POST /admin/handshake  {status, body, role?, count?} answers upgrades instead; status 0 clears
//   POST /admin/drop       {machine_id} drops the socket
//   POST /admin/stall      {machine_id, stalled} stops reading (so pings go unanswered) once the
//                          pending read ends, i.e. after the daemon's next message
//   POST /admin/cleanup    {session_id} sends "session.cleanup" again
//   POST /admin/settings   {unclaimed_error} whether operations without a claim get an "error";
//                          {ack_receipts} whether "exec.receipt" is acknowledged;
//                          {cleanup_retry_ms} the first pause before an unverified cleanup is sent
//                          again (default 30000; it doubles per unverified attempt, up to 10 times
//                          this); due times already set stand
//   POST /admin/dashboard  {parent_id, client_id?, session_id?, request_id?, payload?} sends the parent a
//                          "dashboard.operation" as the dashboard would (payload as given, absent when
//                          missing; session_id defaults to the parent's claim on the client) -> {request_id}
//   GET  /admin/dashboard-events?request_id=X   the "dashboard.event"s parents sent for it (all without
//                          request_id), in arrival order
#include <algorithm>

#include "core/error.h"
#include "core/text.h"
#include "tools/relay-sim/link.h"
#include "tools/relay-sim/relay.h"

namespace zorv::relaysim {

namespace {

// Filler an inject may ask for: past the largest message a daemon reads.
constexpr int64_t kMaxInjectedFiller = 64 * 1024 * 1024;
// The longest first pause a test may set for cleanup retries: a day.
constexpr int64_t kMaxCleanupRetryMs = int64_t{24} * 3600 * 1000;

Json claimResult(const std::string& status, const protocol::Claim& claim, int64_t position = 0) {
  Json j{{"status", status}, {"session", toJsonValue(claim)}};
  if (position > 0) j["position"] = position;
  return j;
}

template <typename... Fields>
void readFields(const Json& body, const char* what, Fields&&... fields) {
  JsonReader r(body, what);
  (r.get(fields.first, fields.second.get()), ...);
}

}  // namespace

void Relay::registerRoutes(Router& router) {
  auto bind = [this](Response (Relay::*fn)(Request&)) { return [this, fn](Request& r) { return (this->*fn)(r); }; };
  router.add("GET", "/v12/fleet", Auth::kMachine, bind(&Relay::fleet));
  router.add("POST", "/v12/sessions/claim", Auth::kMachine, bind(&Relay::claim));
  router.add("POST", "/v12/sessions/release", Auth::kMachine, bind(&Relay::release));
  router.add("GET", "/v12/sessions/release-status", Auth::kMachine, bind(&Relay::releaseStatus));
  operations_.registerRoutes(router);

  router.add("POST", "/admin/machines", Auth::kNone, bind(&Relay::adminMachines));
  router.add("GET", "/admin/state", Auth::kNone, bind(&Relay::adminState));
  router.add("GET", "/admin/messages", Auth::kNone, bind(&Relay::adminMessages));
  router.add("POST", "/admin/inject", Auth::kNone, bind(&Relay::adminInject));
  router.add("POST", "/admin/handshake", Auth::kNone, bind(&Relay::adminHandshake));
  router.add("POST", "/admin/drop", Auth::kNone, bind(&Relay::adminDrop));
  router.add("POST", "/admin/stall", Auth::kNone, bind(&Relay::adminStall));
  router.add("POST", "/admin/cleanup", Auth::kNone, bind(&Relay::adminCleanup));
  router.add("POST", "/admin/settings", Auth::kNone, bind(&Relay::adminSettings));
  router.add("POST", "/admin/dashboard", Auth::kNone, bind(&Relay::adminDashboard));
  router.add("GET", "/admin/dashboard-events", Auth::kNone, bind(&Relay::adminDashboardEvents));
}

Response Relay::fleet(Request& req) {
  std::lock_guard lk(mu_);
  const MachineEntry& caller = machines_.at(req.caller_id);
  protocol::FleetSnapshot snap;
  snap.fleet_id = caller.fleet_id;
  snap.caller_id = caller.id;
  snap.parents.emplace();
  snap.clients.emplace();
  snap.sessions.emplace();
  for (const auto& [id, m] : machines_) {
    if (m.fleet_id != caller.fleet_id) continue;
    (m.role == "parent" ? *snap.parents : *snap.clients).push_back(machineViewLocked(m));
  }
  for (const auto& [id, c] : claims_) {
    if (c.fleet_id == caller.fleet_id && c.claim.state != "released") snap.sessions->push_back(c.claim);
  }
  return Response::json(200, toJsonValue(snap));
}

Response Relay::claim(Request& req) {
  std::string target;
  int64_t wait_ms = 0;
  readFields(req.json(), "claim request", std::pair{"client_id", std::ref(target)},
              std::pair{"wait_ms", std::ref(wait_ms)});
  auto wait = std::chrono::milliseconds(std::clamp<int64_t>(
      wait_ms, 0, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxClaimWait).count()));
  auto deadline = Context::Clock::now() + wait;

  std::unique_lock lk(mu_);
  const MachineEntry& parent = machines_.at(req.caller_id);
  if (parent.role != "parent") throw HttpError(403, "only a parent can claim a client");
  MachineEntry* client = findClientLocked(parent.fleet_id, target);
  if (!client) throw HttpError(404, "unknown client " + quote(target));
  const std::string client_id = client->id;
  const std::string parent_id = parent.id;
  const std::string fleet_id = parent.fleet_id;

  for (;;) {
    ClaimEntry* held = holdingClaimLocked(client_id);
    if (held && held->claim.parent_id == parent_id && held->claim.state == "active") {
      return Response::json(200, claimResult("claimed", held->claim));
    }
    auto now = Context::Clock::now();
    auto& queue = queues_[client_id];
    std::erase_if(queue, [&](const auto& q) { return q.second < now && q.first != parent_id; });
    bool first = queue.empty() || queue.front().first == parent_id;
    if (!held && first) {
      std::erase_if(queue, [&](const auto& q) { return q.first == parent_id; });
      ClaimEntry c;
      c.fleet_id = fleet_id;
      c.claim.id = uniqueIdLocked("session_");
      c.claim.parent_id = parent_id;
      c.claim.client_id = client_id;
      c.claim.state = "active";
      c.claim.claimed_at = Time::now();
      c.claim.idle_deadline = Time::fromSys(std::chrono::system_clock::now() + kClaimIdle);
      protocol::Claim granted = c.claim;
      claims_[c.claim.id] = std::move(c);
      persistLocked();
      logger_.info("claim granted", {{"session_id", granted.id}, {"parent_id", parent_id}, {"client_id", client_id}});
      return Response::json(200, claimResult("claimed", granted));
    }
    auto mine = std::find_if(queue.begin(), queue.end(), [&](const auto& q) { return q.first == parent_id; });
    if (mine == queue.end()) mine = queue.emplace(queue.end(), parent_id, now);
    mine->second = std::max(mine->second, deadline + kQueueHold);
    if (now >= deadline || stopped_) {
      protocol::Claim waiting;
      waiting.parent_id = parent_id;
      waiting.client_id = client_id;
      waiting.state = "queued";
      return Response::json(200, claimResult("queued", waiting, (mine - queue.begin()) + 1));
    }
    cv_.wait_until(lk, deadline);
  }
}

Response Relay::release(Request& req) {
  std::string target;
  bool force = false;
  readFields(req.json(), "release request", std::pair{"target", std::ref(target)},
              std::pair{"force", std::ref(force)});
  std::lock_guard lk(mu_);
  const MachineEntry& parent = machines_.at(req.caller_id);
  if (parent.role != "parent") throw HttpError(403, "only a parent can release a claim");
  ClaimEntry* c = nullptr;
  if (auto it = claims_.find(target); it != claims_.end()) {
    c = &it->second;
  } else if (MachineEntry* client = findClientLocked(parent.fleet_id, target)) {
    ClaimEntry* held = holdingClaimLocked(client->id);
    if (held && held->claim.parent_id == parent.id) c = held;
  }
  if (!c || c->fleet_id != parent.fleet_id) throw HttpError(404, "unknown session " + quote(target));
  if (c->claim.parent_id != parent.id) throw HttpError(403, "session belongs to another parent");
  if (c->claim.state == "released") return Response::json(200, claimResult("released", c->claim));
  // A claim that is cleaning or quarantined gets its cleanup again: a
  // repeated cleanup re-runs the client's verification.
  sendCleanupLocked(*c, force ? "forced release" : "released");
  logger_.info("claim released", {{"session_id", c->claim.id}, {"state", c->claim.state}});
  persistLocked();
  cv_.notify_all();
  return Response::json(200, claimResult(c->claim.state, c->claim));
}

Response Relay::releaseStatus(Request& req) {
  std::string id = req.query.count("session_id") ? req.query.at("session_id") : "";
  std::lock_guard lk(mu_);
  const MachineEntry& caller = machines_.at(req.caller_id);
  auto it = claims_.find(id);
  if (id.empty() || it == claims_.end() || it->second.fleet_id != caller.fleet_id) {
    throw HttpError(404, "unknown session " + quote(id));
  }
  const ClaimEntry& c = it->second;
  return Response::json(200, Json{{"status", c.claim.state},
                                  {"session", toJsonValue(c.claim)},
                                  {"termination_verified", c.claim.termination_verified}});
}

// --- test hooks ---------------------------------------------------------------

Response Relay::adminMachines(Request& req) {
  NewMachine m;
  readFields(req.json(), "machine", std::pair{"role", std::ref(m.role)}, std::pair{"id", std::ref(m.id)},
              std::pair{"name", std::ref(m.name)}, std::pair{"fleet_id", std::ref(m.fleet_id)},
              std::pair{"credential", std::ref(m.credential)});
  m = addMachine(m);
  return Response::json(201, Json{{"id", m.id},
                                  {"role", m.role},
                                  {"name", m.name},
                                  {"fleet_id", m.fleet_id},
                                  {"credential", m.credential}});
}

Response Relay::adminState(Request&) {
  std::lock_guard lk(mu_);
  Json doc = Json::object();
  doc["machines"] = Json::array();
  for (const auto& [id, m] : machines_) {
    Json j = toJsonValue(machineViewLocked(m));
    j["fleet_id"] = m.fleet_id;
    doc["machines"].push_back(std::move(j));
  }
  doc["claims"] = Json::array();
  for (const auto& [id, c] : claims_) {
    Json j = toJsonValue(c.claim);
    j["fleet_id"] = c.fleet_id;
    if (c.cleanup) j["cleanup_result"] = toJsonValue(*c.cleanup);
    doc["claims"].push_back(std::move(j));
  }
  doc["queues"] = Json::object();
  for (const auto& [client, q] : queues_) {
    Json list = Json::array();
    for (const auto& entry : q) list.push_back(entry.first);
    doc["queues"][client] = std::move(list);
  }
  doc["operations"] = operations_.toJson();
  doc["job_updates"] = job_updates_;
  doc["dashboard_events"] = dashboard_events_;
  return Response::json(200, doc);
}

Response Relay::adminMessages(Request& req) {
  std::string id = req.query.count("machine_id") ? req.query.at("machine_id") : "";
  std::string direction = req.query.count("direction") ? req.query.at("direction") : "to";
  if (direction != "to" && direction != "from") throw HttpError(400, "direction must be \"to\" or \"from\"");
  std::lock_guard lk(mu_);
  if (!machines_.count(id)) throw HttpError(404, "unknown machine " + quote(id));
  const auto& logs = direction == "to" ? sent_to_ : received_from_;
  Json list = Json::array();
  if (auto it = logs.find(id); it != logs.end()) {
    for (const auto& m : it->second) list.push_back(m.form());
  }
  return Response::json(200, Json{{"messages", list}});
}

Response Relay::adminInject(Request& req) {
  Json body = req.json();
  std::string id;
  std::string raw;
  int64_t raw_size = 0;
  Json envelope;
  readFields(body, "inject request", std::pair{"machine_id", std::ref(id)}, std::pair{"raw", std::ref(raw)},
              std::pair{"raw_size", std::ref(raw_size)}, std::pair{"envelope", std::ref(envelope)});
  if (raw_size > 0) {
    const std::string head = R"({"version":12,"type":"filler","payload":")", tail = "\"}";
    if (raw_size < static_cast<int64_t>(head.size() + tail.size()) || raw_size > kMaxInjectedFiller) {
      throw HttpError(400, "raw_size is out of range");
    }
    raw = head + std::string(static_cast<std::size_t>(raw_size) - head.size() - tail.size(), 'a') + tail;
  }
  std::lock_guard lk(mu_);
  auto link = links_.find(id);
  if (link == links_.end()) throw HttpError(404, "machine " + quote(id) + " is not connected");
  if (!body.contains("raw") && raw_size == 0) {
    protocol::Envelope e;
    try {
      from_json(envelope, e);
    } catch (const std::exception& err) {
      throw HttpError(400, std::string("invalid envelope: ") + err.what());
    }
    sendLocked(id, e);
  } else {
    // Bytes as given, for malformed or oversize messages.
    logSentLocked(id, LoggedMessage::ofForm(Json{{"raw_bytes", raw.size()}}));
    link->second->enqueue(std::move(raw));
  }
  return Response::empty(204);
}

Response Relay::adminHandshake(Request& req) {
  HandshakeScript s;
  int64_t status = 0;
  int64_t count = 1;
  readFields(req.json(), "handshake script", std::pair{"status", std::ref(status)},
              std::pair{"body", std::ref(s.body)}, std::pair{"role", std::ref(s.role)},
              std::pair{"count", std::ref(count)});
  std::lock_guard lk(mu_);
  if (status == 0) {
    scripts_.clear();
    return Response::empty(204);
  }
  if (status < 200 || status > 599 || status == 101) throw HttpError(400, "status must be 200-599");
  if (!s.role.empty() && s.role != "parent" && s.role != "client") throw HttpError(400, "unknown role");
  s.status = static_cast<int>(status);
  s.remaining = static_cast<int>(std::max<int64_t>(count, 0));
  scripts_.push_back(s);
  return Response::empty(204);
}

Response Relay::adminDrop(Request& req) {
  std::string id;
  readFields(req.json(), "drop request", std::pair{"machine_id", std::ref(id)});
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(id);
    if (it == links_.end()) throw HttpError(404, "machine " + quote(id) + " is not connected");
    link = it->second;
  }
  link->drop();
  return Response::empty(204);
}

Response Relay::adminStall(Request& req) {
  std::string id;
  bool stalled = true;
  readFields(req.json(), "stall request", std::pair{"machine_id", std::ref(id)},
              std::pair{"stalled", std::ref(stalled)});
  std::lock_guard lk(mu_);
  auto it = links_.find(id);
  if (it == links_.end()) throw HttpError(404, "machine " + quote(id) + " is not connected");
  it->second->setStalled(stalled);
  return Response::empty(204);
}

Response Relay::adminCleanup(Request& req) {
  std::string id;
  readFields(req.json(), "cleanup request", std::pair{"session_id", std::ref(id)});
  std::lock_guard lk(mu_);
  auto it = claims_.find(id);
  if (it == claims_.end()) throw HttpError(404, "unknown session " + quote(id));
  if (it->second.claim.state == "active" || it->second.claim.state == "released") {
    throw HttpError(409, "session " + quote(id) + " is " + it->second.claim.state);
  }
  sendCleanupLocked(it->second, "released");
  persistLocked();
  return Response::json(200, toJsonValue(it->second.claim));
}

Response Relay::adminSettings(Request& req) {
  bool unclaimed_error = true;
  bool ack_receipts = true;
  int64_t cleanup_retry_ms = 0;
  Json body = req.json();
  readFields(body, "settings", std::pair{"unclaimed_error", std::ref(unclaimed_error)},
              std::pair{"ack_receipts", std::ref(ack_receipts)},
              std::pair{"cleanup_retry_ms", std::ref(cleanup_retry_ms)});
  if (body.contains("cleanup_retry_ms") && (cleanup_retry_ms <= 0 || cleanup_retry_ms > kMaxCleanupRetryMs)) {
    throw HttpError(400, "cleanup_retry_ms must be from 1 to " + std::to_string(kMaxCleanupRetryMs));
  }
  std::lock_guard lk(mu_);
  if (body.contains("unclaimed_error")) unclaimed_error_ = unclaimed_error;
  if (body.contains("ack_receipts")) ack_receipts_ = ack_receipts;
  if (body.contains("cleanup_retry_ms")) cleanup_retry_base_ = std::chrono::milliseconds(cleanup_retry_ms);
  return Response::empty(204);
}

Response Relay::adminDashboard(Request& req) {
  Json body = req.json();
  std::string parent_id;
  std::string client_id;
  std::string session_id;
  std::string request_id;
  readFields(body, "dashboard request", std::pair{"parent_id", std::ref(parent_id)},
              std::pair{"client_id", std::ref(client_id)}, std::pair{"session_id", std::ref(session_id)},
              std::pair{"request_id", std::ref(request_id)});
  std::lock_guard lk(mu_);
  auto parent = machines_.find(parent_id);
  if (parent == machines_.end() || parent->second.role != "parent") {
    throw HttpError(404, "unknown parent " + quote(parent_id));
  }
  if (!links_.count(parent_id)) throw HttpError(404, "machine " + quote(parent_id) + " is not connected");
  if (!body.contains("session_id")) {
    ClaimEntry* held = holdingClaimLocked(client_id);
    if (held && held->claim.parent_id == parent_id) session_id = held->claim.id;
  }
  if (request_id.empty()) request_id = uniqueIdLocked("dash_");
  protocol::Envelope e;
  e.version = protocol::kVersion;
  e.type = "dashboard.operation";
  e.fleet_id = parent->second.fleet_id;
  e.parent_id = parent_id;
  e.client_id = client_id;
  e.session_id = session_id;
  e.request_id = request_id;
  if (body.contains("payload")) e.payload = body["payload"];
  sendLocked(parent_id, e);
  return Response::json(200, Json{{"request_id", request_id}, {"session_id", session_id}});
}

Response Relay::adminDashboardEvents(Request& req) {
  std::string id = req.query.count("request_id") ? req.query.at("request_id") : "";
  std::lock_guard lk(mu_);
  Json list = Json::array();
  for (const auto& event : dashboard_events_) {
    if (id.empty() || event.value("request_id", "") == id) list.push_back(event);
  }
  return Response::json(200, Json{{"events", list}});
}

}  // namespace zorv::relaysim
