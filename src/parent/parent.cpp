#include "parent/parent.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <thread>

#include "core/backoff.h"
#include "core/crypto.h"
#include "core/duration.h"
#include "core/text.h"
#include "core/unicode.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "net/loopback.h"
#include "parent/passthrough.h"
#include "protocol/types.h"
#include "protocol/websocket.h"
#include "updater/installed.h"
#include "updater/watcher.h"

namespace zorv::parent {

namespace {

const std::string kLoopbackMessage = "parent control listener must use a loopback address";

constexpr std::string_view kHealthPath = "/v12/control/health";

std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}


// A daemon already published for this configuration that still answers its
// health route keeps it: a second one would knock it off the relay and take
// its runtime file. A stale file (nobody answers) is no obstacle.
void refuseWhileAnotherRuns() {
  fleetstate::Runtime rt;
  try {
    rt = fleetstate::loadRuntime();
  } catch (...) {
    return;
  }
  // The token goes only to this machine.
  if (!net::isLoopbackHttpUrl(rt.control_url)) return;
  try {
    auto api = fleetapi::New(rt.control_url, rt.control_token);
    api.json(Context().withTimeout(kRunningDaemonProbeTimeout), "GET", std::string(kHealthPath));
  } catch (...) {
    return;
  }
  throw zorv::Error("a parent daemon is already running at " + rt.control_url + " (pid " + std::to_string(rt.pid) +
                    "); stop it first (kill " + std::to_string(rt.pid) + ") or use the one that runs");
}

}  // namespace

void requireLoopback(const std::string& address) {
  if (!net::isLoopbackHost(net::splitHostPort(address).host)) throw zorv::Error(kLoopbackMessage);
}

// --- construction and run ---------------------------------------------------

Parent::Parent(Options options)
    : options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : zorv::Logger(std::cerr, LogLevel::kInfo, LogFormat::kText)),
      pending_(logger_) {
  if (!options_.timing.sleep) options_.timing.sleep = [](const Context& c, std::chrono::nanoseconds d) {
    return sleepFor(c, d);
  };
  if (!options_.timing.now) options_.timing.now = [] { return Context::Clock::now(); };
  options_.logger = logger_;
}

Parent::~Parent() {
  dashboard_tasks_.cancel();
  dashboard_tasks_.wait();
  abandoned_syncs_.cancel();
  abandoned_syncs_.wait();
  if (server_) server_->close();
}

std::unique_ptr<Parent> Parent::New(Options options) {
  auto loaded = fleetstate::loadProfile(fleetstate::kRoleParent);
  if (options.control_listen.empty()) options.control_listen = std::string(kDefaultControlListen);
  requireLoopback(options.control_listen);
  refuseWhileAnotherRuns();
  std::unique_ptr<Parent> p(new Parent(std::move(options)));
  p->profile_ = loaded.profile;
  p->credential_ = loaded.credential;
  p->api_ = fleetapi::New(p->profile_.url, p->credential_);
  fleetstate::openRepos();
  p->sync_bases_ = std::make_unique<SyncBaseStore>(fleetstate::syncBaseDir());
  p->control_token_ = fleetstate::randomId(fleetstate::kControlTokenBytes);
  Parent* self = p.get();
  auto bind = [self](void (Parent::*fn)(net::ServerRequest&, net::ResponseWriter&)) {
    return [self, fn](net::ServerRequest& req, net::ResponseWriter& res) { (self->*fn)(req, res); };
  };
  p->router_.handle("GET", std::string(kHealthPath), bind(&Parent::handleHealth));
  p->router_.handle("GET", "/v12/control/fleet", bind(&Parent::handleFleet));
  p->router_.handle("POST", "/v12/control/session/claim", bind(&Parent::handleClaim));
  p->router_.handle("POST", "/v12/control/session/release", bind(&Parent::handleRelease));
  p->router_.handle("POST", "/v12/control/operation", bind(&Parent::handleOperation));
  p->router_.handle("POST", "/v12/control/sync", bind(&Parent::handleSync));
  p->router_.handle("POST", "/v12/control/forward", bind(&Parent::handleForward));
  p->router_.handle("POST", "/v12/control/shutdown", bind(&Parent::handleShutdown));
  p->router_.handlePrefix(std::string(kRelayPrefix) + "/", bind(&Parent::handleRelay));
  net::ServerLimits limits;
  limits.reserved_paths = {std::string(kHealthPath)};
  p->server_ = std::make_unique<net::HttpServer>(p->controlHandler(), limits, p->logger_);
  return p;
}

net::Handler Parent::controlHandler() {
  return [this](net::ServerRequest& req, net::ResponseWriter& res) {
    if (!constantTimeEqual(req.header("Authorization"), "Bearer " + control_token_)) {
      net::writeError(res, 401, "invalid local parent credential");
      return;
    }
    router_.serve(req, res);
  };
}

void Parent::run(const Context& outer) {
  // The daemon's tasks end on the way out, after the graceful steps, so that
  // a signal still lets the relay see the closing handshake.
  Context ctx;
  // The update watcher runs for as long as the daemon; it returns at once
  // unless this program is the one inside the installed application.
  TaskGroup updating(ctx);
  updating.go([this](const Context& watch_ctx) { updater::watch(watch_ctx, fleetstate::kRoleParent, logger_); });
  std::string bound;
  try {
    bound = server_->listen(options_.control_listen);
  } catch (...) {
    ctx.cancel();
    throw wrap("listen on parent control address " + options_.control_listen, std::current_exception());
  }
  // "localhost" may resolve anywhere; serve only on what is really loopback.
  if (!net::isLoopbackIP(net::splitHostPort(bound).host)) {
    server_->close();
    ctx.cancel();
    throw zorv::Error(kLoopbackMessage);
  }

  fleetstate::Runtime rt;
  rt.control_url = "http://" + bound;
  rt.control_token = control_token_;
  rt.parent_id = profile_.device_id;
  rt.parent_name = profile_.name;
  rt.fleet_id = profile_.fleet_id;
  rt.relay_url = profile_.url;
  rt.pid = ::getpid();
  rt.started_at = Time::now();
  try {
    fleetstate::saveRuntime(rt);
  } catch (...) {
    server_->close();
    ctx.cancel();
    throw;
  }

  logger_.info("fleet parent daemon started", {{"fleet_id", profile_.fleet_id},
                                               {"parent_id", profile_.device_id},
                                               {"parent_name", profile_.name},
                                               {"relay_url", profile_.url},
                                               {"control_listen", bound},
                                               {"pid", static_cast<std::int64_t>(rt.pid)}});
  if (options_.on_started) options_.on_started(bound);

  // The first of: cancellation, a local shutdown request, a failed server,
  // the end of the relay loop (which only follows cancellation).
  std::exception_ptr serve_error;
  bool serve_failed = false;
  bool loop_done = false;
  auto notify = [this](const std::function<void()>& change) {
    std::lock_guard lock(stop_mu_);
    change();
    stop_cv_.notify_all();
  };
  // They are joined in their order below; the groups also join them if
  // anything in between throws.
  TaskGroup serving(Context{});
  TaskGroup relay(ctx);
  serving.go([&](const Context&) {
    try {
      server_->serve();
    } catch (...) {
      auto err = std::current_exception();
      notify([&] {
        serve_error = err;
        serve_failed = true;
      });
    }
  });
  relay.go([&](const Context& relay_ctx) {
    try {
      connectLoop(relay_ctx);
    } catch (...) {
      // Every attempt reports its own failure; the loop only ends with ctx.
    }
    notify([&] { loop_done = true; });
  });
  TaskGroup watching(ctx);
  watching.go([&](const Context& watch_ctx) { watchFleet(watch_ctx); });
  auto outer_reg = outer.onCancel([&] { notify([] {}); });

  enum class Why { kCancelled, kStopped, kServeFailed, kLoopDone } why;
  {
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [&] { return outer.done() || stop_ || serve_failed || loop_done; });
    why = outer.done() ? Why::kCancelled : stop_ ? Why::kStopped : serve_failed ? Why::kServeFailed : Why::kLoopDone;
  }

  if (why == Why::kCancelled || why == Why::kStopped) {
    server_->shutdown(Context().withTimeout(options_.timing.shutdown_grace));
    closePeer();
    logger_.info(why == Why::kCancelled ? "fleet parent daemon stopped" : "fleet parent daemon stopped by local request",
                 {{"parent_id", profile_.device_id}});
  }

  try {
    fleetstate::removeRuntime(control_token_);
  } catch (...) {
  }
  ctx.cancel();
  relay.wait();
  watching.wait();
  // Requests still streaming get what the ended connection put in their
  // queues before the server takes their connections away.
  server_->close();
  serving.wait();
  if (why == Why::kServeFailed) std::rethrow_exception(serve_error);
}

void Parent::handleShutdown(net::ServerRequest&, net::ResponseWriter& res) {
  res.setHeader("Content-Length", "0");
  res.writeHeader(202);
  res.flush();
  std::lock_guard lock(stop_mu_);
  stop_ = true;
  stop_cv_.notify_all();
}

// --- relay connection ---------------------------------------------------------

void Parent::connectLoop(const Context& ctx) {
  // Without a random part: the parent is one machine, not a fleet.
  std::exception_ptr error;
  ReconnectHooks hooks;
  hooks.attempt = [this, &error](const Context& c) {
    Attempt a = connectOnce(c);
    error = a.error;
    return a.duration;
  };
  hooks.lost = [this, &error](std::chrono::nanoseconds connected_for, std::chrono::nanoseconds retry) {
    logger_.warn("fleet parent relay connection lost", {{"parent_id", profile_.device_id},
                                                         {"error", error},
                                                         {"connected_for", connected_for},
                                                         {"retry_in", retry}});
  };
  hooks.sleep = options_.timing.sleep;
  reconnectLoop(ctx, BackoffPolicy{}, hooks);
}

Attempt Parent::connectOnce(const Context& ctx) {
  Attempt a;
  std::shared_ptr<protocol::Connection> conn;
  try {
    std::string url = fleetapi::webSocketUrl(profile_.url, fleetstate::kRoleParent);
    protocol::DialOptions opts;
    opts.headers.emplace_back("Authorization", "Bearer " + credential_);
    conn = protocol::dial(ctx, url, opts);
  } catch (...) {
    a.error = std::current_exception();
    if (const auto* hs = as<protocol::HandshakeError>(a.error)) {
      if (hs->status == 401 || hs->status == 403) {
        a.error = std::make_exception_ptr(zorv::Error("parent credential rejected; run `zorv parent enroll`"));
      } else {
        auto body = trimSpace(std::string_view(hs->body).substr(0, kHandshakeBodyLimit));
        if (!body.empty()) {
          a.error = std::make_exception_ptr(
              zorv::errorf("parent WebSocket handshake returned HTTP {}: {}", hs->status, body));
        }
      }
    }
    return a;
  }

  auto peer = std::make_shared<protocol::Peer>(conn, protocol::kWriteTimeout);
  peer->keep_alive_interval = options_.timing.keep_alive_interval;
  {
    std::unique_lock lock(peer_mu_);
    peer_ = peer;
    connected_at_ = Time::now();
  }
  TaskGroup keeper(ctx);
  auto finish = [&] {
    keeper.cancel();
    keeper.wait();
    {
      std::unique_lock lock(peer_mu_);
      if (peer_ == peer) peer_.reset();
    }
    failPending(std::string(kRelayClosedMessage));
    conn->closeNow();
  };

  try {
    sendHello(ctx, *peer);
  } catch (...) {
    a.error = std::current_exception();
    finish();
    return a;
  }
  keeper.go([this, peer](const Context& keep_ctx) { refreshHello(keep_ctx, peer); });
  logger_.info("fleet parent connected", {{"fleet_id", profile_.fleet_id},
                                          {"parent_id", profile_.device_id},
                                          {"relay_url", profile_.url},
                                          {"protocol", static_cast<std::int64_t>(protocol::kVersion)}});
  auto start = options_.timing.now();
  try {
    for (;;) dispatch(peer->read(ctx));
  } catch (...) {
    a.error = std::current_exception();
  }
  a.duration = options_.timing.now() - start;
  finish();
  return a;
}

void Parent::sendHello(const Context& ctx, protocol::Peer& peer) {
  protocol::Hello h = protocol::daemonHello(std::string(fleetstate::kRoleParent), profile_.fleet_id,
                                            profile_.device_id, profile_.name);
  for (auto c : kCapabilities) h.capabilities.emplace_back(c);
  try {
    updater::installedTarget(fleetstate::kRoleParent);
    h.capabilities.emplace_back("update");
  } catch (const std::exception&) {
    // Not the installed application: this parent cannot update itself.
  }
  h.tags = profile_.tags;
  std::vector<fleetstate::Repo> repos;
  try {
    repos = fleetstate::openRepos()->list(false);
  } catch (...) {
    throw wrap("refresh repository registry", std::current_exception());
  }
  for (const auto& r : repos) h.repos.push_back({r.id, r.name, r.slug});
  peer.writeMessage(ctx, "hello", "", h);
}

void Parent::refreshHello(const Context& ctx, const std::shared_ptr<protocol::Peer>& peer) {
  try {
    peer->keepAlive(ctx, [this, peer](const Context& check) {
      try {
        sendHello(check, *peer);
      } catch (...) {
        auto err = std::current_exception();
        if (!(is<Canceled>(err) && !is<DeadlineExceeded>(err))) {
          logger_.warn("fleet parent inventory refresh failed", {{"parent_id", profile_.device_id}, {"error", err}});
        }
      }
    });
  } catch (...) {
    if (!ctx.done()) {
      logger_.warn("fleet parent connection health check failed",
                   {{"parent_id", profile_.device_id}, {"error", std::current_exception()}});
    }
  }
}

void Parent::watchFleet(const Context& ctx) {
  while (sleepFor(ctx, options_.timing.fleet_watch_period)) {
    auto waiting = pending_.clients();
    if (waiting.empty()) continue;
    std::vector<protocol::Machine> clients;
    try {
      Context ask = ctx.withTimeout(kFleetWatchRequestTimeout);
      clients = api_.discover(ask).clients.value_or(std::vector<protocol::Machine>{});
      rememberClients(clients);
    } catch (...) {
      // Without a view of the fleet nothing is known to be lost.
      if (!ctx.done()) logger_.debug("fleet watch failed", {{"error", std::current_exception()}});
      continue;
    }
    for (const auto& c : clients) {
      if (!waiting.count(c.id) || (c.online && c.claiming_parent_id == profile_.device_id)) continue;
      logger_.warn("fleet client lost while operations wait", {{"parent_id", profile_.device_id},
                                                               {"client_id", c.id},
                                                               {"online", c.online},
                                                               {"claiming_parent_id", c.claiming_parent_id}});
      pending_.failClient(c.id, [&](const std::string& request_id) {
        return "client " + quote(c.name.empty() ? c.id : c.name) +
               " was lost (offline or no longer claimed by this parent) before request " + request_id + " ended";
      });
    }
  }
}

void Parent::closePeer() {
  std::shared_ptr<protocol::Peer> p;
  {
    std::unique_lock lock(peer_mu_);
    p.swap(peer_);
  }
  if (p) {
    p->conn->close(Context().withTimeout(kCloseHandshakeTimeout), protocol::kCloseGoingAway, "parent stopped");
  }
}

fleetstate::Repo Parent::activeRepo(const std::string& ref) { return fleetstate::openRepos()->get(ref, false); }

// --- reply routing -------------------------------------------------------------

void Parent::dispatch(protocol::Envelope e) {
  if (e.type == protocol::kTypeDashboardOperation) {
    // Not a reply, so it never reaches a waiter; a task of its own keeps a
    // long operation from holding up the read loop.
    dashboard_tasks_.go([this, e = std::move(e)](const Context&) { handleDashboardOperation(e); });
    return;
  }
  pending_.dispatch(std::move(e));
}

void Parent::send(const Context& ctx, const std::string& client_id, const std::string& session_id,
                  const std::string& type, const std::string& request_id, const Json& payload) {
  std::shared_ptr<protocol::Peer> p;
  {
    std::shared_lock lock(peer_mu_);
    p = peer_;
  }
  if (!p) throw zorv::Error("parent is not connected to the ZORV relay");
  p->writeRouted(ctx, type, request_id, profile_.fleet_id, profile_.device_id, client_id, session_id, payload);
}

// --- control routes --------------------------------------------------------------

namespace {

// The client ref names among clients: by identifier, else by its only name
// match without regard to letter case.
protocol::Machine matchClient(const std::vector<protocol::Machine>& clients, const std::string& ref) {
  for (const auto& c : clients) {
    if (c.id == ref) return c;
  }
  std::vector<const protocol::Machine*> named;
  for (const auto& c : clients) {
    if (equalFold(c.name, ref)) named.push_back(&c);
  }
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) throw zorv::Error("more than one client is named " + quote(ref) + "; use the client ID");
  throw zorv::Error("client " + quote(ref) + " was not found");
}

}  // namespace

protocol::Machine Parent::resolveClient(const Context& ctx, const std::string& ref) {
  auto fleet = api_.discover(ctx);
  std::vector<protocol::Machine> clients = fleet.clients.value_or(std::vector<protocol::Machine>{});
  rememberClients(clients);
  return matchClient(clients, ref);
}

std::optional<protocol::Machine> Parent::routeClient(const Context& ctx, const std::string& ref,
                                                    net::ResponseWriter& res, bool from_cache) {
  try {
    return from_cache ? resolveOperationClient(ctx, ref) : resolveClient(ctx, ref);
  } catch (...) {
    net::writeError(res, 404, messageOf(std::current_exception()));
    return std::nullopt;
  }
}

void Parent::rememberClients(const std::vector<protocol::Machine>& clients) {
  std::lock_guard lock(clients_mu_);
  clients_ = clients;
  clients_at_ = options_.timing.now();
}

protocol::Machine Parent::resolveOperationClient(const Context& ctx, const std::string& ref) {
  constexpr auto kFetchCheck = std::chrono::milliseconds(50);
  std::optional<std::vector<protocol::Machine>> cached;
  {
    std::unique_lock lock(clients_mu_);
    while (clients_fetching_) {
      ctx.throwIfDone();
      clients_cv_.wait_for(lock, kFetchCheck);
    }
    if (clients_ && options_.timing.now() - clients_at_ < kClientCacheTTL) {
      cached = clients_;
    } else {
      clients_fetching_ = true;
    }
  }
  if (cached) {
    try {
      return matchClient(*cached, ref);
    } catch (...) {
      // Perhaps enrolled or renamed since: the relay has the last word.
      return resolveClient(ctx, ref);
    }
  }
  struct Fetching {
    Parent* self;
    ~Fetching() {
      {
        std::lock_guard lock(self->clients_mu_);
        self->clients_fetching_ = false;
      }
      self->clients_cv_.notify_all();
    }
  } fetching{this};
  return resolveClient(ctx, ref);
}

void Parent::handleHealth(net::ServerRequest&, net::ResponseWriter& res) {
  bool connected;
  Time at;
  {
    std::shared_lock lock(peer_mu_);
    connected = peer_ != nullptr;
    at = connected_at_;
  }
  Json j = Json::object();
  j["version"] = protocol::kVersion;
  j["fleet_id"] = profile_.fleet_id;
  j["parent_id"] = profile_.device_id;
  j["parent_name"] = profile_.name;
  j["computer_name"] = protocol::computerName();
  j["relay_url"] = profile_.url;
  j["connected"] = connected;
  j["connected_at"] = at.rfc3339();
  net::writeJSON(res, 200, j);
}

void Parent::handleFleet(net::ServerRequest& req, net::ResponseWriter& res) {
  try {
    net::writeJSON(res, 200, toJsonValue(api_.discover(req.context())));
  } catch (...) {
    net::writeError(res, 502, messageOf(std::current_exception()));
  }
}

void Parent::handleClaim(net::ServerRequest& req, net::ResponseWriter& res) {
  std::string client;
  std::int64_t wait_ms = 0;
  try {
    Json j = net::decodeJSON(req, {"client", "wait_ms"});
    JsonReader(j, "claim request").get("client", client).get("wait_ms", wait_ms);
  } catch (...) {
    net::writeDecodeError(res, std::current_exception());
    return;
  }
  auto machine = routeClient(req.context(), client, res);
  if (!machine) return;
  try {
    auto result = api_.claim(req.context(), machine->id, saturatingMillis(wait_ms));
    net::writeJSON(res, 200, toJsonValue(result));
  } catch (...) {
    net::writeError(res, 409, messageOf(std::current_exception()));
  }
}

void Parent::handleRelease(net::ServerRequest& req, net::ResponseWriter& res) {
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

std::chrono::nanoseconds Parent::sinceStart(Context::Clock::time_point start) const {
  return options_.timing.now() - start;
}

void Parent::handleOperation(net::ServerRequest& req, net::ResponseWriter& res) {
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
  auto start = options_.timing.now();
  std::string client_id;
  if (startsWith(op.client, "client_")) {
    client_id = op.client;
  } else {
    auto client = routeClient(req.context(), op.client, res, true);
    if (!client) return;
    client_id = client->id;
  }
  auto resolve_ms = millis(sinceStart(start));
  std::string request_id;
  PendingRequest waiter;
  try {
    request_id = randomRequestID();
    waiter = addPending(request_id, op.terminal_types, client_id);
  } catch (...) {
    net::writeError(res, 500, messageOf(std::current_exception()));
    return;
  }
  ReleaseOnExit release{waiter};
  try {
    send(req.context(), client_id, "", op.type, request_id, op.payload.value_or(Json::object()));
  } catch (...) {
    net::writeError(res, 502, messageOf(std::current_exception()));
    return;
  }
  res.setHeader("X-ZORV-Request-ID", request_id);
  std::string terminal;
  for (const auto& t : op.terminal_types) terminal += (terminal.empty() ? "" : " ") + t;
  logger_.info("fleet operation requested", {{"fleet_id", profile_.fleet_id},
                                             {"parent_id", profile_.device_id},
                                             {"client_id", client_id},
                                             {"request_id", request_id},
                                             {"operation", op.type},
                                             {"terminal_types", "[" + terminal + "]"}});
  stream(req, res, *waiter.events, op.terminal_types, [&] {
    try {
      send(Context().withTimeout(kCancelSendTimeout), client_id, "", "cancel", request_id,
           toJsonValue(protocol::Cancel{request_id}));
    } catch (...) {
    }
  });
  logger_.info("fleet operation finished", {{"parent_id", profile_.device_id},
                                            {"client_id", client_id},
                                            {"request_id", request_id},
                                            {"operation", op.type},
                                            {"resolve_ms", resolve_ms},
                                            {"duration_ms", millis(sinceStart(start))},
                                            {"cancelled", req.context().done()}});
}

void Parent::handleRelay(net::ServerRequest& req, net::ResponseWriter& res) {
  auto parts = net::splitTarget(req.target());
  std::string path = parts.path.substr(kRelayPrefix.size());
  const std::string& method = req.method();
  if (!allowedRelayEndpoint(method, path)) {
    logger_.warn("parent relay endpoint rejected", {{"parent_id", profile_.device_id}, {"method", method}});
    net::writeError(res, 404, "unsupported parent relay endpoint");
    return;
  }
  auto start = options_.timing.now();
  std::string url = api_.base_url + net::escapePath(path);
  if (parts.has_query) url += "?" + parts.raw_query;
  try {
    proxyRelayRequest(req.context(), req, res, url, credential_);
  } catch (...) {
    auto err = std::current_exception();
    logger_.error("parent relay HTTP request failed", {{"parent_id", profile_.device_id},
                                                       {"method", method},
                                                       {"endpoint", relayEndpointLabel(method, path)},
                                                       {"cause", relayFailureCause(req.context(), err)},
                                                       {"elapsed_ms", millis(sinceStart(start))}});
    net::writeError(res, 502, "parent could not reach the fleet relay");
  }
}

}  // namespace zorv::parent
