#include "tools/relay-sim/relay.h"

#include "tools/relay-sim/link.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"
#include "state/state.h"

namespace zorv::relaysim {

namespace {

std::string randomHex(size_t bytes) { return hexEncode(randomBytes(bytes)); }

Time nowUtc() { return Time::now(); }

// An envelope as the message log keeps it: forwarded bytes only by their
// count, so a long forward does not fill the relay's memory.
Json loggedForm(const protocol::Envelope& e) {
  const Json* data = nullptr;
  if (e.type == "forward.data" && e.payload && e.payload->is_object()) {
    auto it = e.payload->find("data");
    if (it != e.payload->end() && it->is_string()) data = &*it;
  }
  if (!data) return toJsonValue(e);
  // The forwarded bytes are counted, not copied.
  Json j = toJsonValue(protocol::envelopeHead(e));
  Json payload = Json::object();
  for (auto it = e.payload->begin(); it != e.payload->end(); ++it) {
    if (it.key() != "data") payload[it.key()] = it.value();
  }
  payload["data_bytes"] = base64DecodedSize(data->get_ref<const std::string&>());
  j["payload"] = std::move(payload);
  return j;
}

// The log entry of an envelope read for routing, from what was read.
LoggedMessage loggedMessage(const RoutedText& in, std::string_view text) {
  if (text.size() <= kMaxLoggedTextBytes) return LoggedMessage::ofText(text);
  if (in.whole) return LoggedMessage::ofForm(loggedForm(in.envelope));
  if (in.envelope.type == "forward.data" && in.data_summary) {
    Json j = toJsonValue(in.envelope);
    j["payload"] = *in.data_summary;
    return LoggedMessage::ofForm(std::move(j));
  }
  return LoggedMessage::ofForm(loggedForm(protocol::decodeEnvelope(text)));
}

}  // namespace

LoggedMessage LoggedMessage::ofForm(Json form) {
  LoggedMessage m;
  m.form_ = std::make_shared<const Json>(std::move(form));
  return m;
}

LoggedMessage LoggedMessage::ofText(std::string_view text) {
  LoggedMessage m;
  m.text_ = std::make_shared<const std::string>(text);
  return m;
}

Json LoggedMessage::form() const {
  if (form_) return *form_;
  try {
    return loggedForm(protocol::decodeEnvelope(*text_));
  } catch (const std::exception& e) {
    // Only envelopes are logged as text; this is not expected.
    return Json{{"undecodable", e.what()}};
  }
}

Relay::Relay(Options options, Logger logger)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      tasks_(Context()),
      operations_([this](const std::string& id) { return lookup(id); }) {
  if (!options_.state_dir.empty()) load();
  tasks_.go([this](const Context& ctx) { retryCleanups(ctx); });
}

Relay::~Relay() { stop(); }

void Relay::stop() {
  std::map<std::string, std::shared_ptr<Link>> links;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    links = links_;
    cv_.notify_all();
  }
  for (auto& [id, link] : links) link->drop();
  tasks_.cancel();
  tasks_.wait();
}

Relay::NewMachine Relay::addMachine(NewMachine m) {
  if (m.role != "parent" && m.role != "client") throw HttpError(400, "role must be \"parent\" or \"client\"");
  std::lock_guard lk(mu_);
  if (m.id.empty()) m.id = uniqueIdLocked(m.role + "_");
  if (machines_.count(m.id)) throw HttpError(409, "machine " + quote(m.id) + " already exists");
  if (m.fleet_id.empty()) m.fleet_id = options_.fleet_id;
  if (m.name.empty()) m.name = m.id;
  if (m.credential.empty()) m.credential = "cred_" + randomHex(16);
  std::string digest = sha256Hex(m.credential);
  if (by_credential_.count(digest)) throw HttpError(409, "credential already in use");
  MachineEntry entry;
  entry.id = m.id;
  entry.role = m.role;
  entry.fleet_id = m.fleet_id;
  entry.name = m.name;
  entry.credential_sha256 = digest;
  entry.record.id = m.id;
  entry.record.name = m.name;
  entry.record.role = m.role;
  machines_[m.id] = std::move(entry);
  by_credential_[digest] = m.id;
  persistLocked();
  return m;
}

std::optional<std::string> Relay::authenticate(const std::string& credential) const {
  if (credential.empty()) return std::nullopt;
  std::string digest = sha256Hex(credential);
  std::lock_guard lk(mu_);
  for (const auto& [d, id] : by_credential_) {
    if (constantTimeEqual(d, digest)) return id;
  }
  return std::nullopt;
}

std::string Relay::roleOf(const std::string& machine_id) const {
  std::lock_guard lk(mu_);
  auto it = machines_.find(machine_id);
  return it == machines_.end() ? "" : it->second.role;
}

std::optional<HandshakeScript> Relay::takeHandshakeScript(const std::string& role) {
  std::lock_guard lk(mu_);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (!it->role.empty() && it->role != role) continue;
    HandshakeScript s = *it;
    if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
    return s;
  }
  return std::nullopt;
}

void Relay::attach(const std::string& machine_id, std::shared_ptr<protocol::Connection> conn) {
  std::shared_ptr<Link> old;
  auto link = std::make_shared<Link>(*this, machine_id, roleOf(machine_id), std::move(conn));
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      link->drop();
      return;
    }
    auto it = links_.find(machine_id);
    if (it != links_.end()) {
      old = it->second;
      // What the old connection was running ends with it, as on a close.
      for (auto& [id, c] : claims_) {
        if (c.claim.client_id == machine_id) cleanupClientGoneLocked(c);
      }
    }
    links_[machine_id] = link;
    machines_[machine_id].record.online = true;
    machines_[machine_id].new_link = true;
  }
  if (old) old->drop();
  logger_.info("daemon connected", {{"machine_id", machine_id}, {"role", link->role}});
  link->start(tasks_);
}

void Relay::onClosed(const std::shared_ptr<Link>& link, const std::exception_ptr& why) {
  std::lock_guard lk(mu_);
  auto it = links_.find(link->id());
  if (it != links_.end() && it->second == link) {
    links_.erase(it);
    auto m = machines_.find(link->id());
    if (m != machines_.end()) m->second.record.online = false;
    for (auto& [id, c] : claims_) {
      if (c.claim.client_id != link->id()) continue;
      cleanupClientGoneLocked(c);
      if (c.claim.state == "active") c.claim.disconnected_at = nowUtc();
    }
    persistLocked();
  }
  logger_.info("daemon disconnected", {{"machine_id", link->id()}, {"error", why}});
}

void Relay::onEnvelope(const std::shared_ptr<Link>& link, RoutedText& in, std::string_view text) {
  // Forwarded bytes are routed on their head; the handlers of the other
  // types may read the payload.
  if (!in.whole && in.has_payload && in.envelope.type != "forward.data") {
    in.envelope = protocol::decodeEnvelope(text);
    in.whole = true;
  }
  const protocol::Envelope& e = in.envelope;
  LoggedMessage logged = loggedMessage(in, text);
  {
    std::lock_guard lk(mu_);
    auto& log = received_from_[link->id()];
    log.push_back(logged);
    if (log.size() > kMaxLoggedMessages) log.pop_front();
  }
  if (link->role == "parent") {
    onParentEnvelope(link->id(), e, text, logged);
  } else {
    onClientEnvelope(link->id(), e, text, logged);
  }
  // Routed bytes reach a slow receiver no faster than it takes them.
  std::shared_ptr<Link> target;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(link->role == "parent" ? e.client_id : e.parent_id);
    if (it != links_.end() && it->second != link) target = it->second;
  }
  if (target) target->deliver(kMaxLinkBacklog);
}

void Relay::applyHello(MachineEntry& m, const protocol::Envelope& e) {
  protocol::Hello h;
  try {
    h = protocol::decodePayload<protocol::Hello>(e);
  } catch (const std::exception& err) {
    logger_.warn("hello refused", {{"machine_id", m.id}, {"error", err}});
    return;
  }
  auto& r = m.record;
  r.id = m.id;
  r.name = h.device_name.empty() ? m.name : h.device_name;
  r.role = m.role;
  r.online = true;
  r.computer_name = h.computer_name;
  r.os = h.os;
  r.arch = h.arch;
  r.version = h.version;
  r.home_directory = h.home_directory;
  r.shells = h.shells.value_or(std::vector<std::string>{});
  r.runtimes = h.runtimes;
  r.capabilities = h.capabilities;
  r.tags = h.tags;
  r.displays = h.displays;
  r.max_jobs = h.max_jobs;
  r.active_jobs = std::count_if(h.jobs.begin(), h.jobs.end(), [](const auto& j) { return j.status == "running"; });
  r.repos = h.repos;
  r.last_seen_at = nowUtc();
  // The replacement came back with the new version: the first hello of a
  // new connection, not a refresh from the daemon that is being replaced.
  bool first = m.new_link;
  m.new_link = false;
  if (first && r.update && r.update->state == "installing" && r.update->version == h.version) {
    r.update->state = "succeeded";
    r.update->updated_at = nowUtc().rfc3339();
  }
}

void Relay::onParentEnvelope(const std::string& parent_id, const protocol::Envelope& e, std::string_view text,
                             const LoggedMessage& logged) {
  std::lock_guard lk(mu_);
  MachineEntry& parent = machines_[parent_id];
  if (e.type == "hello") {
    const bool first = parent.new_link;
    applyHello(parent, e);
    persistLocked();
    if (first) passHelloLocked(parent, parent_id, e);
    return;
  }
  if (e.type == "dashboard.event") {
    Json record = toJsonValue(e);
    record["parent_id"] = parent_id;
    dashboard_events_.push_back(std::move(record));
    if (dashboard_events_.size() > kMaxLoggedMessages) dashboard_events_.pop_front();
    return;
  }
  // An operation for a client: only within this parent's claim on it.
  auto client = machines_.find(e.client_id);
  if (e.client_id.empty() || client == machines_.end() || client->second.role != "client" ||
      client->second.fleet_id != parent.fleet_id) {
    routeErrorLocked(parent_id, e, "unknown client " + quote(e.client_id));
    return;
  }
  ClaimEntry* held = holdingClaimLocked(e.client_id);
  if (!held || held->claim.parent_id != parent_id || held->claim.state != "active") {
    if (unclaimed_error_) {
      routeErrorLocked(parent_id, e, "parent holds no claim on client " + quote(e.client_id));
    }
    return;
  }
  if (!e.session_id.empty() && e.session_id != held->claim.id) {
    routeErrorLocked(parent_id, e, "session " + quote(e.session_id) + " is not the current claim on client " +
                                       quote(e.client_id));
    return;
  }
  protocol::Envelope out = protocol::envelopeHead(e);
  out.fleet_id = parent.fleet_id;
  out.parent_id = parent_id;
  out.session_id = held->claim.id;
  held->claim.idle_deadline = Time::fromSys(std::chrono::system_clock::now() + kClaimIdle);
  if (!routeLocked(e.client_id, e, text, logged, out)) {
    routeErrorLocked(parent_id, e, "client " + quote(e.client_id) + " is offline");
    return;
  }
  if (e.type == "exec.start") {
    operations_.admitted({out.fleet_id, parent_id, e.client_id, out.session_id, e.request_id});
    persistLocked();
  }
}

void Relay::passHelloLocked(const MachineEntry& from, const std::string& from_id, const protocol::Envelope& hello) {
  const bool parent = from.role == "parent";
  for (const auto& [id, c] : claims_) {
    if ((parent ? c.claim.parent_id : c.claim.client_id) != from_id || c.claim.state != "active") continue;
    protocol::Envelope out = protocol::envelopeHead(hello);
    out.payload = hello.payload;
    out.fleet_id = from.fleet_id;
    out.parent_id = c.claim.parent_id;
    out.client_id = c.claim.client_id;
    out.session_id = c.claim.id;
    sendLocked(parent ? c.claim.client_id : c.claim.parent_id, out);
  }
}

void Relay::onClientEnvelope(const std::string& client_id, const protocol::Envelope& e, std::string_view text,
                             const LoggedMessage& logged) {
  std::lock_guard lk(mu_);
  MachineEntry& client = machines_[client_id];
  if (e.type == "hello") {
    const bool first = client.new_link;
    applyHello(client, e);
    // Back and reading: the cleanups it could not finish are sent at once.
    if (first) {
      for (auto& [id, c] : claims_) {
        if (c.claim.client_id == client_id && c.claim.state == "quarantined") sendCleanupLocked(c, "released");
      }
    }
    persistLocked();
    if (first) passHelloLocked(client, client_id, e);
    return;
  }
  if (e.type == "exec.receipt") {
    protocol::ExecResult result;
    try {
      result = protocol::decodePayload<protocol::ExecResult>(e);
    } catch (const std::exception& err) {
      logger_.warn("receipt refused", {{"client_id", client_id}, {"error", err}});
      return;
    }
    // Kept for the parent the receipt names, within the client's own fleet.
    auto parent = machines_.find(e.parent_id);
    if (parent != machines_.end() && parent->second.role == "parent" && parent->second.fleet_id == client.fleet_id) {
      operations_.completed({client.fleet_id, e.parent_id, client_id, e.session_id, e.request_id}, result);
      persistLocked();
    }
    // The client only takes an ack that names the receipt's own claim.
    if (ack_receipts_ && !e.parent_id.empty() && !e.session_id.empty()) {
      protocol::Envelope ack;
      ack.version = protocol::kVersion;
      ack.type = "exec.result.ack";
      ack.fleet_id = client.fleet_id;
      ack.parent_id = e.parent_id;
      ack.client_id = client_id;
      ack.session_id = e.session_id;
      ack.request_id = e.request_id;
      sendLocked(client_id, ack);
    }
    return;
  }
  if (e.type == "session.cleanup.result") {
    auto it = claims_.find(e.session_id);
    if (it == claims_.end() || it->second.claim.client_id != client_id) {
      logger_.warn("cleanup result for an unknown claim", {{"client_id", client_id}, {"session_id", e.session_id}});
      return;
    }
    ClaimEntry& c = it->second;
    protocol::CleanupResult result;
    try {
      result = protocol::decodePayload<protocol::CleanupResult>(e);
    } catch (const std::exception& err) {
      logger_.warn("cleanup result refused", {{"client_id", client_id}, {"error", err}});
      return;
    }
    c.cleanup = result;
    if (c.claim.state == "released") return;
    if (result.termination_verified) {
      c.claim.state = "released";
      c.claim.cleanup_status = "verified";
      c.claim.termination_verified = true;
      c.claim.cleanup_retry_at.reset();
    } else {
      cleanupUnverifiedLocked(c, "unverified");
    }
    persistLocked();
    cv_.notify_all();
    return;
  }
  if (e.type == "job.update") {
    Json record = toJsonValue(e);
    record["client_id"] = client_id;
    job_updates_.push_back(std::move(record));
    return;
  }
  // A reply: to the parent it names, which must have claimed this client.
  auto parent = machines_.find(e.parent_id);
  bool claimed = std::any_of(claims_.begin(), claims_.end(), [&](const auto& kv) {
    return kv.second.claim.client_id == client_id && kv.second.claim.parent_id == e.parent_id;
  });
  if (parent == machines_.end() || parent->second.role != "parent" || parent->second.fleet_id != client.fleet_id ||
      !claimed) {
    logger_.warn("client reply dropped",
                 {{"client_id", client_id}, {"parent_id", e.parent_id}, {"type", e.type}});
    return;
  }
  if (e.type == "exec.ready") operations_.ready({client.fleet_id, e.parent_id, client_id, e.session_id, e.request_id});
  protocol::Envelope out = protocol::envelopeHead(e);
  out.client_id = client_id;
  out.fleet_id = client.fleet_id;
  routeLocked(e.parent_id, e, text, logged, out);  // dropped when the parent is offline
}

bool Relay::routeLocked(const std::string& machine_id, const protocol::Envelope& e, std::string_view text,
                        const LoggedMessage& logged, protocol::Envelope out) {
  bool unchanged = out.fleet_id == e.fleet_id && out.parent_id == e.parent_id && out.client_id == e.client_id &&
                   out.session_id == e.session_id;
  // Only text a daemon may be sent as a text message goes on as it came.
  if (unchanged && isValidUtf8(text)) return sendTextLocked(machine_id, text, logged, false);
  out.payload = e.payload ? e.payload : protocol::decodeEnvelope(text).payload;
  return sendLocked(machine_id, out, false);
}

void Relay::logSentLocked(const std::string& machine_id, LoggedMessage m) {
  auto& log = sent_to_[machine_id];
  log.push_back(std::move(m));
  if (log.size() > kMaxLoggedMessages) log.pop_front();
}

bool Relay::sendLocked(const std::string& machine_id, const protocol::Envelope& e, bool wake_writer) {
  auto it = links_.find(machine_id);
  if (it == links_.end()) return false;
  std::string line = protocol::encodeEnvelope(e);
  logSentLocked(machine_id, line.size() <= kMaxLoggedTextBytes ? LoggedMessage::ofText(line)
                                                               : LoggedMessage::ofForm(loggedForm(e)));
  line.push_back('\n');
  it->second->enqueue(std::move(line), wake_writer);
  return true;
}

bool Relay::sendTextLocked(const std::string& machine_id, std::string_view text, const LoggedMessage& logged,
                           bool wake_writer) {
  auto it = links_.find(machine_id);
  if (it == links_.end()) return false;
  logSentLocked(machine_id, logged);
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  it->second->enqueue(std::move(line), wake_writer);
  return true;
}

void Relay::routeErrorLocked(const std::string& parent_id, const protocol::Envelope& failed,
                             const std::string& message) {
  const auto& parent = machines_[parent_id];
  auto e = protocol::newRoutedEnvelope("error", failed.request_id, parent.fleet_id, parent_id, failed.client_id,
                                       failed.session_id, Json{{"message", message}});
  sendLocked(parent_id, e);
}

ClaimEntry* Relay::holdingClaimLocked(const std::string& client_id) {
  for (auto& [id, c] : claims_) {
    if (c.claim.client_id == client_id && c.claim.state != "released") return &c;
  }
  return nullptr;
}

void Relay::sendCleanupLocked(ClaimEntry& c, const std::string& reason) {
  c.claim.cleanup_attempts++;
  auto e = protocol::newRoutedEnvelope("session.cleanup", "cleanup_" + randomHex(8), c.fleet_id, c.claim.parent_id,
                                       c.claim.client_id, c.claim.id, protocol::SessionCleanup{reason});
  if (!sendLocked(c.claim.client_id, e)) {
    cleanupUnverifiedLocked(c, "unverified-client-offline");
    return;
  }
  c.claim.state = "cleaning";
  c.claim.cleanup_status = "pending";
  c.claim.cleanup_retry_at.reset();  // the result decides what comes next
}

void Relay::cleanupUnverifiedLocked(ClaimEntry& c, const std::string& cleanup_status) {
  c.claim.state = "quarantined";
  c.claim.cleanup_status = cleanup_status;
  c.claim.termination_verified = false;
  c.unverified_attempts++;
  const auto cap = cleanup_retry_base_ * kCleanupRetryCapFactor;
  auto delay = cleanup_retry_base_;
  for (int i = 1; i < c.unverified_attempts && delay < cap; ++i) delay *= 2;
  c.claim.cleanup_retry_at = nowUtc() + std::min(delay, cap);
  cv_.notify_all();
}

void Relay::cleanupClientGoneLocked(ClaimEntry& c) {
  if (c.claim.state == "cleaning") {
    cleanupUnverifiedLocked(c, "unverified-client-offline");
  } else if (c.claim.state == "quarantined") {
    c.claim.cleanup_status = "unverified-client-offline";
  }
}

bool Relay::clientReadyLocked(const std::string& client_id) const {
  auto m = machines_.find(client_id);
  return links_.count(client_id) > 0 && m != machines_.end() && !m->second.new_link;
}

void Relay::retryCleanups(const Context& ctx) {
  try {
    std::unique_lock lk(mu_);
    while (!stopped_ && !ctx.done()) {
      const Time now = nowUtc();
      std::optional<Time> next;
      bool sent = false;
      for (auto& [id, c] : claims_) {
        // An offline client gets its cleanup when it says hello again.
        if (c.claim.state != "quarantined" || !c.claim.cleanup_retry_at || !clientReadyLocked(c.claim.client_id)) {
          continue;
        }
        if (*c.claim.cleanup_retry_at <= now) {
          logger_.info("cleanup retried", {{"session_id", c.claim.id}, {"client_id", c.claim.client_id}});
          sendCleanupLocked(c, "released");
          sent = true;
        } else if (!next || *c.claim.cleanup_retry_at < *next) {
          next = c.claim.cleanup_retry_at;
        }
      }
      if (sent) persistLocked();
      if (next) {
        cv_.wait_until(lk, next->toSys());
      } else {
        cv_.wait(lk);
      }
    }
  } catch (const std::exception& e) {
    logger_.error("cleanup retries stopped", {{"error", e}});
  }
}

protocol::Machine Relay::machineViewLocked(const MachineEntry& m) const {
  protocol::Machine r = m.record;
  r.id = m.id;
  r.role = m.role;
  if (r.name.empty()) r.name = m.name;
  r.online = links_.count(m.id) > 0;
  r.paused = m.paused;
  if (m.role == "client") {
    for (const auto& [id, c] : claims_) {
      if (c.claim.client_id != m.id || c.claim.state == "released") continue;
      r.current_session_id = c.claim.id;
      r.claiming_parent_id = c.claim.parent_id;
      // A retry in flight leaves the client quarantined until it is verified.
      r.quarantined = c.claim.state == "quarantined" || (c.claim.state == "cleaning" && c.unverified_attempts > 0);
    }
  }
  return r;
}

MachineEntry* Relay::findClientLocked(const std::string& fleet_id, const std::string& id_or_name) {
  auto it = machines_.find(id_or_name);
  if (it != machines_.end()) {
    return it->second.role == "client" && it->second.fleet_id == fleet_id ? &it->second : nullptr;
  }
  MachineEntry* found = nullptr;
  for (auto& [id, m] : machines_) {
    if (m.role != "client" || m.fleet_id != fleet_id) continue;
    if (m.name == id_or_name || m.record.name == id_or_name) {
      if (found) throw HttpError(409, "client name " + quote(id_or_name) + " is ambiguous");
      found = &m;
    }
  }
  return found;
}

std::string Relay::uniqueIdLocked(const std::string& prefix) const {
  for (;;) {
    std::string id = prefix + randomHex(8);
    if (!machines_.count(id) && !claims_.count(id)) return id;
  }
}

// --- persistence --------------------------------------------------------------

namespace {

Json machineJson(const MachineEntry& m) {
  return Json{{"id", m.id},
              {"role", m.role},
              {"fleet_id", m.fleet_id},
              {"name", m.name},
              {"credential_sha256", m.credential_sha256},
              {"paused", m.paused},
              {"record", toJsonValue(m.record)}};
}

}  // namespace

void Relay::persistLocked() {
  if (options_.state_dir.empty()) return;
  Json doc = Json::object();
  doc["machines"] = Json::array();
  for (const auto& [id, m] : machines_) doc["machines"].push_back(machineJson(m));
  doc["claims"] = Json::array();
  for (const auto& [id, c] : claims_) {
    Json j{{"fleet_id", c.fleet_id}, {"claim", toJsonValue(c.claim)}, {"unverified_attempts", c.unverified_attempts}};
    if (c.cleanup) j["cleanup"] = toJsonValue(*c.cleanup);
    doc["claims"].push_back(std::move(j));
  }
  doc["operations"] = operations_.toJson();
  try {
    state::atomicJSON(options_.state_dir + "/relay-state.json", [&] { return doc; }, 0600);
  } catch (const std::exception& e) {
    logger_.error("save relay state", {{"error", e}});
  }
}

void Relay::load() {
  std::string text;
  try {
    text = readFile(options_.state_dir + "/relay-state.json");
  } catch (const std::exception&) {
    return;  // nothing saved yet
  }
  Json doc = parseJson(text);
  for (const auto& j : doc.value("machines", Json::array())) {
    MachineEntry m;
    m.id = j.at("id").get<std::string>();
    m.role = j.at("role").get<std::string>();
    m.fleet_id = j.at("fleet_id").get<std::string>();
    m.name = j.at("name").get<std::string>();
    m.credential_sha256 = j.at("credential_sha256").get<std::string>();
    m.paused = j.value("paused", false);
    fromJsonValue(j.at("record"), m.record, "record");
    m.record.online = false;
    if (!m.credential_sha256.empty()) by_credential_[m.credential_sha256] = m.id;  // empty: forgotten
    machines_[m.id] = std::move(m);
  }
  for (const auto& j : doc.value("claims", Json::array())) {
    ClaimEntry c;
    c.fleet_id = j.at("fleet_id").get<std::string>();
    fromJsonValue(j.at("claim"), c.claim, "claim");
    if (j.contains("cleanup")) {
      protocol::CleanupResult r;
      fromJsonValue(j.at("cleanup"), r, "cleanup");
      c.cleanup = r;
    }
    c.unverified_attempts = j.value("unverified_attempts", 0);
    // No client is connected yet.
    cleanupClientGoneLocked(c);
    claims_[c.claim.id] = std::move(c);
  }
  operations_.load(doc.value("operations", Json::array()));
}

}  // namespace zorv::relaysim
