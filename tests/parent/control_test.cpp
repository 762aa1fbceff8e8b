// The daemon's control API against a fake relay REST server: bearer check,
// routing replies, the simple routes, operation refusals before a relay
// connection exists, the relay pass-through, the runtime file and shutdown.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/backoff.h"
#include "core/scope.h"
#include "core/version.h"
#include "fleetstate/profile.h"
#include "fleetstate/repos.h"
#include "fleetstate/runtime.h"
#include "net/json_api.h"
#include "parent/fake_relay.h"
#include "parent/forward.h"
#include "parent/parent.h"
#include "parent/relay_link.h"
#include "protocol/inventory.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/joined_thread.h"
#include "support/log_buffer.h"
#include "support/loopback_service.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"

namespace zorv::parent {
namespace {

using testing::FakeRelay;
using testing::HttpCall;
using testing::httpDo;
using testing::HttpReply;
using testing::JoinedThread;

constexpr const char* kCredential = "relay-secret-credential";

// What reached the fake relay's REST side.
struct RelayLog {
  struct Seen {
    std::string method, target, authorization, body, sha_header, forwarded;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  Json clients = Json::array();
  Json claim_reply = {{"status", "claimed"}, {"session", {{"id", "session_1"}}}};

  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  // The REST answers of a relay with a fleet, claims, pause and artifacts.
  FakeRelay::Response answer(const FakeRelay::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back({std::string(req.method_string()), std::string(req.target()),
                    std::string(req[boost::beast::http::field::authorization]), req.body(),
                    std::string(req["X-ZORV-SHA256"]), std::string(req["X-Forwarded-For"])});
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (path == "/v12/fleet") {
      Json fleet = {{"fleet_id", "fleet_1"}, {"parents", Json::array()}, {"clients", clients},
                    {"sessions", Json::array()}, {"extra", "dropped by the daemon"}};
      auto r = FakeRelay::reply(200, dumpJson(fleet));
      r.set("X-Relay", "yes");
      r.set("Cache-Control", "private");
      return r;
    }
    if (path == "/v12/sessions/claim") return FakeRelay::reply(200, dumpJson(claim_reply));
    if (path == "/v12/sessions/release") {
      return FakeRelay::reply(200, R"({"status":"released","session":{"id":"session_1"}})");
    }
    if (path == "/v12/machines/pause") return FakeRelay::reply(401, R"({"error":"relay says no"})");
    if (path.rfind("/v12/artifacts/", 0) == 0) {
      return FakeRelay::reply(201, "got " + std::to_string(req.body().size()) + " bytes", "application/octet-stream");
    }
    return FakeRelay::reply(404, R"({"error":"not found"})");
  }
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.rest = [this](const FakeRelay::Request& req) { return relay_log.answer(req); };
    // Cases that talk to the relay's WebSocket say so (acceptRelayConnections).
    refuseRelayConnections();
    zorv::testing::saveMachineProfile({.url = relay.url}, kCredential);
  }

  void start(std::string listen = "127.0.0.1:0") {
    Options o;
    o.control_listen = std::move(listen);
    o.logger = Logger(log_stream, LogLevel::kDebug, LogFormat::kText);
    o.timing.sleep = [this](const Context& c, std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(waits_mu);
        waits.push_back(d);
      }
      return sleepFor(c, std::chrono::milliseconds(50));
    };
    o.timing.keep_alive_interval = keep_alive;
    o.timing.shutdown_grace = shutdown_grace;
    o.timing.fleet_watch_period = fleet_watch;
    o.timing.dashboard_operation_timeout = dashboard_limit;
    o.timing.forward_reply_stall = forward_reply_stall;
    daemon = Parent::New(std::move(o));
    running = std::async(std::launch::async, [this] { daemon->run(ctx); });
    auto loaded = zorv::testing::eventuallyLoaded([] { return fleetstate::loadRuntime(); });
    ASSERT_TRUE(loaded) << "runtime file never appeared";
    rt = *loaded;
  }
  void stop() {
    if (!daemon) return;
    ctx.cancel();
    running.get();
    daemon.reset();
  }
  void TearDown() override { stop(); }

  void acceptRelayConnections() { relay.refuse_upgrade = nullptr; }
  void refuseRelayConnections() {
    relay.refuse_upgrade = [](const FakeRelay::Request&) -> std::optional<FakeRelay::Response> {
      return FakeRelay::reply(503, "");
    };
  }

  HttpReply call(std::string method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + rt.control_token);
    return httpDo({.method = std::move(method), .url = rt.control_url + path, .headers = headers, .body = body});
  }
  // Read under the buffer's lock while the daemon's threads write to it.
  std::string log() { return log_buf.text(); }
  // A call beside the test's body. A body that ends early cancels the
  // daemon, which ends the call, before the call is joined.
  template <typename F>
  JoinedThread beside(F fn) {
    return JoinedThread(std::move(fn), [this] { ctx.cancel(); });
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  zorv::testing::ScopedEnv backend_env{"ZORV_CREDENTIAL_BACKEND", "file"};
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(10);
  std::chrono::nanoseconds fleet_watch = std::chrono::milliseconds(100);
  std::chrono::nanoseconds dashboard_limit = std::chrono::hours(2);
  std::chrono::nanoseconds forward_reply_stall = kForwardReplyStall;
  std::mutex waits_mu;
  std::vector<std::chrono::nanoseconds> waits;  // backoff waits the daemon asked for
  RelayLog relay_log;
  FakeRelay relay;
  zorv::testing::LogBuffer log_buf;
  std::ostream log_stream{&log_buf};
  std::unique_ptr<Parent> daemon;
  Context ctx;
  std::future<void> running;
  fleetstate::Runtime rt;
};

TEST_F(ControlTest, RuntimeFileNamesTheBoundListenerWithAFreshPrivateToken) {
  start();
  EXPECT_EQ(rt.control_token.size(), 43u);
  EXPECT_EQ(rt.control_token, daemon->controlToken());
  EXPECT_EQ(rt.control_url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(rt.control_url, "http://127.0.0.1:0");
  EXPECT_EQ(rt.parent_id, "parent_1");
  EXPECT_EQ(rt.parent_name, "laptop");
  EXPECT_EQ(rt.fleet_id, "fleet_1");
  EXPECT_EQ(rt.relay_url, relay.url);
  EXPECT_EQ(rt.pid, ::getpid());
  struct stat st {};
  ASSERT_EQ(::stat(fleetstate::runtimePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stop();
  EXPECT_FALSE(std::filesystem::exists(fleetstate::runtimePath()));
  // Written just after the runtime file, so looked for once the daemon ended.
  EXPECT_NE(log().find("msg=\"fleet parent daemon started\""), std::string::npos);
  EXPECT_NE(log().find("msg=\"fleet parent daemon stopped\""), std::string::npos);
}

TEST_F(ControlTest, AnotherDaemonsRuntimeFileIsLeftAlone) {
  start();
  auto other = rt;
  other.control_token = "someone-else";
  fleetstate::saveRuntime(other);
  stop();
  EXPECT_EQ(fleetstate::loadRuntime().control_token, "someone-else");
}

TEST_F(ControlTest, SecondDaemonIsRefusedWhileTheFirstAnswersAndFailsToListenOtherwise) {
  start();
  auto address = rt.control_url.substr(std::string("http://").size());
  Options o;
  o.control_listen = "127.0.0.1:0";
  o.logger = Logger::discard();
  // On another address too: the runtime file names a daemon that answers.
  EXPECT_EQ(zorv::testing::message([&] { Parent::New(o); }),
            "a parent daemon is already running at " + rt.control_url + " (pid " + std::to_string(::getpid()) +
                "); stop it first (kill " + std::to_string(::getpid()) + ") or use the one that runs");
  EXPECT_EQ(fleetstate::loadRuntime().control_token, rt.control_token);

  // A runtime file whose daemon does not answer to its token is stale: the
  // start goes on, and on the same address fails to listen.
  auto stale = rt;
  stale.control_token = "stale";
  fleetstate::saveRuntime(stale);
  o.control_listen = address;
  auto third = Parent::New(o);
  auto err = zorv::testing::message([&] { third->run(Context()); });
  EXPECT_EQ(err.rfind("listen on parent control address " + address + ": ", 0), 0u) << err;
  EXPECT_EQ(fleetstate::loadRuntime().control_token, "stale");
}

TEST_F(ControlTest, BodyPastTheLimitWithoutACompleteValueIsTooLarge) {
  relay_log.clients = Json::array({{{"id", "client_a"}, {"name", "box"}}});
  start();
  const std::string value = R"({"client":"client_a"})";
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"unterminated string past the limit", "{\"client\":\"" + std::string(net::kMaxJsonBody + 1024, 'a'), 413},
      {"complete value, then more than the limit", value + std::string(net::kMaxJsonBody, ' '), 200},
      {"broken value within the limit", "{\"client\":", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/v12/control/session/claim", c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 413) {
      EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n");
    }
    if (c.status == 400) {
      EXPECT_LT(r.body.size(), 200u);
    }
  }
}

TEST_F(ControlTest, BearerCheckComesBeforeRouting) {
  start();
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"Authorization: bearer " + rt.control_token},
      {"Authorization: Bearer  " + rt.control_token},
      {"Authorization: Bearer " + rt.control_token + " extra"},
      {"Authorization: Basic " + rt.control_token},
  };
  for (const auto& headers : bad) {
    for (auto [method, path] : {std::pair{"GET", "/v12/control/health"}, std::pair{"GET", "/v12/control/nothing"},
                                std::pair{"GET", "/v12/control/operation"},
                                std::pair{"GET", "/v12/control/relay/v12/fleet"}}) {
      auto r = httpDo({.method = method, .url = rt.control_url + path, .headers = headers});
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.body, "{\"error\":\"invalid local parent credential\"}\n");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(relay_log.requests().empty());
}

TEST_F(ControlTest, RouterRepliesWithAValidToken) {
  start();
  auto wrong_method = call("GET", "/v12/control/operation");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "POST");
  EXPECT_EQ(wrong_method.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(call("POST", "/v12/control/health", "").header("Allow"), "GET, HEAD");
  auto missing = call("GET", "/v12/control/dashboard");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(call("POST", "/v12/control/sync", "{}").status, 404);
  auto forward = call("POST", "/v12/control/forward", "{}");
  EXPECT_EQ(forward.status, 400);
  EXPECT_EQ(forward.body, "{\"error\":\"local endpoint \\\"\\\" is invalid: address : missing port in address\"}\n");
  auto unclean = call("GET", "/v12/control/./health");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header("Location"), "/v12/control/health");
}

TEST_F(ControlTest, HealthBeforeAnyRelayConnection) {
  start();
  auto r = call("GET", "/v12/control/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  auto j = parseJson(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "fleet_id", "parent_id", "parent_name", "computer_name",
                                            "relay_url", "connected", "connected_at"}));
  EXPECT_EQ(j["version"], 12);
  EXPECT_EQ(j["parent_id"], "parent_1");
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["connected_at"], "0001-01-01T00:00:00Z");
}

TEST_F(ControlTest, FleetClaimAndRelease) {
  relay_log.clients = Json::array({{{"id", "client_a"}, {"name", "client_b"}},
                               {{"id", "client_b"}, {"name", "other"}},
                               {{"id", "client_c"}, {"name", "Box"}},
                               {{"id", "client_d"}, {"name", "bOX"}}});
  start();
  auto fleet = call("GET", "/v12/control/fleet");
  EXPECT_EQ(fleet.status, 200);
  EXPECT_EQ(fleet.body.find("dropped by the daemon"), std::string::npos);
  EXPECT_EQ(parseJson(fleet.body)["clients"].size(), 4u);

  auto extra = call("POST", "/v12/control/session/claim", R"({"client":"a","force":true})");
  EXPECT_EQ(extra.status, 400);
  size_t before = relay_log.requests().size();

  // The identifier of one client wins over the name of another.
  auto by_id = call("POST", "/v12/control/session/claim", R"({"client":"client_b","wait_ms":1500} trailing)");
  EXPECT_EQ(by_id.status, 200);
  auto reqs = relay_log.requests();
  ASSERT_EQ(reqs.size(), before + 2);  // fleet, then claim
  EXPECT_EQ(parseJson(reqs.back().body)["client_id"], "client_b");
  EXPECT_EQ(parseJson(reqs.back().body)["wait_ms"], 1500);
  EXPECT_EQ(reqs.back().authorization, std::string("Bearer ") + kCredential);

  auto ambiguous = call("POST", "/v12/control/session/claim", R"({"client":"BOX"})");
  EXPECT_EQ(ambiguous.status, 404);
  EXPECT_EQ(parseJson(ambiguous.body)["error"], "more than one client is named \"BOX\"; use the client ID");
  auto unknown = call("POST", "/v12/control/session/claim", R"({"client":"nobody"})");
  EXPECT_EQ(parseJson(unknown.body)["error"], "client \"nobody\" was not found");

  relay_log.claim_reply = {{"status", "queued"}, {"session", {{"id", "session_2"}}}, {"position", 2}};
  auto queued = call("POST", "/v12/control/session/claim", R"({"client":"other"})");
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(parseJson(queued.body)["position"], 2);
  relay_log.claim_reply = {{"status", "denied"}, {"error", "client is paused"}};
  auto denied = call("POST", "/v12/control/session/claim", R"({"client":"other"})");
  EXPECT_EQ(denied.status, 409);
  EXPECT_EQ(parseJson(denied.body)["error"], "client is paused");

  auto release = call("POST", "/v12/control/session/release", R"({"target":"session_1"})");
  EXPECT_EQ(release.status, 202);
  EXPECT_EQ(parseJson(relay_log.requests().back().body), Json::parse(R"({"force":false,"target":"session_1"})"));
  EXPECT_EQ(call("POST", "/v12/control/session/release", "").status, 400);
}

TEST_F(ControlTest, OperationRefusalsBeforeTheStream) {
  start();
  auto missing = call("POST", "/v12/control/operation", R"({"client":"client_a","type":"exec.start","terminal_types":[]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(parseJson(missing.body)["error"], "client, operation type, and terminal types are required");
  auto not_connected = call("POST", "/v12/control/operation",
                            R"({"client":"client_a","type":"exec.start","terminal_types":["exec.result"]})");
  EXPECT_EQ(not_connected.status, 502);
  EXPECT_EQ(parseJson(not_connected.body)["error"], "parent is not connected to the ZORV relay");
  EXPECT_FALSE(not_connected.hasHeader("X-ZORV-Request-ID"));
  // A name is resolved through the fleet; upper-case "Client_" is a name.
  auto by_name = call("POST", "/v12/control/operation",
                      R"({"client":"Client_x","type":"exec.start","terminal_types":["exec.result"]})");
  EXPECT_EQ(by_name.status, 404);
  EXPECT_EQ(parseJson(by_name.body)["error"], "client \"Client_x\" was not found");
}

// A burst of commands to a client by name costs one inventory call; a name
// the last inventory does not resolve is looked up afresh.
TEST_F(ControlTest, OperationsResolveNamesThroughARecentInventory) {
  relay_log.clients = Json::array({{{"id", "client_a"}, {"name", "box"}}, {{"id", "client_b"}, {"name", "Twin"}},
                                   {{"id", "client_c"}, {"name", "twin"}}});
  // Only resolution asks for the inventory here.
  fleet_watch = std::chrono::hours(1);
  start();
  auto fleet_calls = [&] {
    size_t n = 0;
    for (const auto& r : relay_log.requests()) n += r.target == "/v12/fleet" ? 1 : 0;
    return n;
  };
  auto operation = [&](const std::string& client) {
    auto r = call("POST", "/v12/control/operation",
                  R"({"client":")" + client + R"(","type":"exec.start","terminal_types":["exec.result"]})");
    return std::pair{r.status, r.status == 200 ? std::string() : parseJson(r.body)["error"].get<std::string>()};
  };
  // Resolved, then refused only because this daemon has no relay connection.
  const auto resolved = std::pair{502, std::string("parent is not connected to the ZORV relay")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(operation("BOX"), resolved);
  EXPECT_EQ(fleet_calls(), 1u);

  {
    std::lock_guard lock(relay_log.mu);
    relay_log.clients.push_back({{"id", "client_d"}, {"name", "late"}});
  }
  EXPECT_EQ(operation("late"), resolved);
  EXPECT_EQ(fleet_calls(), 2u);
  EXPECT_EQ(operation("box"), resolved);
  EXPECT_EQ(operation("nobody"), (std::pair{404, std::string("client \"nobody\" was not found")}));
  EXPECT_EQ(operation("twin"), (std::pair{404, std::string("more than one client is named \"twin\"; use the client ID")}));
  EXPECT_EQ(fleet_calls(), 4u);
}

TEST_F(ControlTest, PassThroughForwardsAdmittedPairsOnly) {
  start();
  auto fleet = call("GET", "/v12/control/relay/v12/fleet");
  EXPECT_EQ(fleet.status, 200);
  EXPECT_EQ(fleet.header("X-Relay"), "yes");
  EXPECT_EQ(fleet.header("Cache-Control"), "private");  // the relay's own reply, as it came
  EXPECT_NE(fleet.body.find("dropped by the daemon"), std::string::npos);

  std::string chunk(3 * 1024 * 1024 + 5, 'z');
  auto put = call("PUT", "/v12/control/relay/v12/artifacts/artifact_1?chunk=3", chunk,
                  {"X-ZORV-SHA256: abc", "X-Forwarded-For: 10.0.0.1", "Content-Type: application/octet-stream"});
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.body, "got " + std::to_string(chunk.size()) + " bytes");
  auto seen = relay_log.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/v12/artifacts/artifact_1?chunk=3");
  EXPECT_EQ(seen[1].authorization, std::string("Bearer ") + kCredential);
  EXPECT_EQ(seen[1].sha_header, "abc");
  EXPECT_EQ(seen[1].forwarded, "");
  EXPECT_EQ(seen[1].body.size(), chunk.size());

  auto relay_error = call("POST", "/v12/control/relay/v12/machines/pause", R"({"paused":true})");
  EXPECT_EQ(relay_error.status, 401);
  EXPECT_EQ(parseJson(relay_error.body)["error"], "relay says no");

  for (auto [method, path] : {std::pair{"POST", "/v12/control/relay/v12/fleet"},
                              std::pair{"DELETE", "/v12/control/relay/v12/artifacts/secret-path"},
                              std::pair{"GET", "/v12/control/relay/v12/fleet/"}}) {
    auto refused = call(method, path, std::string(method) == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_EQ(parseJson(refused.body)["error"], "unsupported parent relay endpoint");
  }
  EXPECT_EQ(relay_log.requests().size(), 3u);
  auto text = log();
  EXPECT_NE(text.find("msg=\"parent relay endpoint rejected\" parent_id=parent_1 method=DELETE"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret-path"), std::string::npos);
  EXPECT_EQ(text.find(kCredential), std::string::npos);
}

TEST_F(ControlTest, UnreachableRelayIsA502WithALabelledLogLine) {
  relay.stop();  // nothing listens at the relay URL any more
  start();
  auto r = call("GET", "/v12/control/relay/v12/tunnels/tunnel-secret");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"parent could not reach the fleet relay\"}\n");
  auto text = log();
  EXPECT_NE(text.find("msg=\"parent relay HTTP request failed\" parent_id=parent_1 method=GET "
                      "endpoint=tunnel.inspect cause=transport_error elapsed_ms="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tunnel-secret"), std::string::npos);
}

TEST_F(ControlTest, LocalShutdownRequest) {
  start();
  auto first = call("POST", "/v12/control/shutdown");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  running.get();
  daemon.reset();
  EXPECT_FALSE(std::filesystem::exists(fleetstate::runtimePath()));
  EXPECT_NE(log().find("msg=\"fleet parent daemon stopped by local request\" parent_id=parent_1"), std::string::npos);
}


// --- the relay connection -------------------------------------------------

TEST_F(ControlTest, AClosedRelayLinkEndsWithoutDialingAgain) {
  // A stopping daemon closes its link and only then ends its tasks: in
  // between, the link must not take the closed connection for a lost one.
  acceptRelayConnections();
  std::ofstream link_log(dir.path() + "/link.log");
  Timing timing;
  timing.sleep = [](const Context& c, std::chrono::nanoseconds) { return sleepFor(c, std::chrono::milliseconds(50)); };
  timing.now = [] { return Context::Clock::now(); };
  DaemonBasics basics{zorv::testing::machineProfile({.url = relay.url}),
                      Logger(link_log, LogLevel::kDebug, LogFormat::kText), timing};
  PendingTable pending(basics.logger);
  RelayLink link(basics, kCredential, pending, [](protocol::Envelope) {});
  Context link_ctx;
  auto link_run = std::async(std::launch::async, [&] { link.run(link_ctx); });
  ScopeExit end_link([&] { link_ctx.cancel(); });
  auto side = relay.nextParent();
  ASSERT_TRUE(side && side->next("hello"));
  link.close();
  auto ended = [&] { return link_run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(zorv::testing::eventually(ended)) << "the closed link is still running";
  EXPECT_EQ(relay.upgrades(), 1);
}

std::string errorMessage(const protocol::Envelope& e) { return protocol::decodePayload<protocol::Error>(e).message; }

TEST_F(ControlTest, HelloAnnouncesTheParentAndItsActiveRepositories) {
  acceptRelayConnections();
  std::filesystem::create_directories(dir.path() + "/work/alpha");
  std::filesystem::create_directories(dir.path() + "/work/beta");
  {
    auto repos = fleetstate::openRepos();
    repos->add(dir.path() + "/work/beta", "Beta");
    repos->add(dir.path() + "/work/alpha", "alpha");
  }
  keep_alive = std::chrono::milliseconds(300);
  start();
  auto side = relay.nextParent();
  ASSERT_TRUE(side);
  auto hello = side->next("hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->request_id.empty() && hello->fleet_id.empty() && hello->client_id.empty());
  auto h = protocol::decodePayload<protocol::Hello>(*hello);
  EXPECT_EQ(h.version, kProgramVersion);
  EXPECT_EQ(h.role, "parent");
  EXPECT_EQ(h.fleet_id, "fleet_1");
  EXPECT_EQ(h.device_id, "parent_1");
  EXPECT_EQ(h.device_name, "laptop");
  // Only operations the daemon carries.
  EXPECT_EQ(h.capabilities, (std::vector<std::string>{"claim", "sync", "exec", "jobs", "files", "forward", "desktop"}));
  EXPECT_FALSE(h.shells.has_value());
  ASSERT_EQ(h.repos.size(), 2u);
  EXPECT_EQ(h.repos[0].name, "alpha");
  EXPECT_EQ(h.repos[1].name, "Beta");
  EXPECT_EQ(hello->payload->at("shells"), nullptr);
  EXPECT_EQ(hello->payload->at("max_jobs"), 0);

  Json health = zorv::testing::connectedHealth(rt);
  EXPECT_EQ(health["connected"], true);
  EXPECT_NE(health["connected_at"], "0001-01-01T00:00:00Z");

  // The keep-alive's next hello carries registry changes.
  fleetstate::openRepos()->remove("Beta");
  bool seen_change = false;
  for (int i = 0; i < 20 && !seen_change; ++i) {
    auto again = side->next("hello");
    ASSERT_TRUE(again);
    seen_change = protocol::decodePayload<protocol::Hello>(*again).repos.size() == 1;
  }
  EXPECT_TRUE(seen_change);
}

TEST_F(ControlTest, OperationStreamsRepliesUntilTheTerminalType) {
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  std::vector<std::string> lines;
  std::string request_id;
  JoinedThread caller = beside([&] {
    auto r = call("POST", "/v12/control/operation",
                  R"({"client":"client_a","type":"exec.start","payload":{"command":"echo hi"},"terminal_types":["exec.result"]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson");
    EXPECT_FALSE(r.hasHeader("Cache-Control"));
    request_id = r.header("X-ZORV-Request-ID");
    std::stringstream ss(r.body);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
  });
  auto op = side->next("exec.start");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->fleet_id, "fleet_1");
  EXPECT_EQ(op->parent_id, "parent_1");
  EXPECT_EQ(op->client_id, "client_a");
  EXPECT_EQ(op->session_id, "");
  EXPECT_EQ(op->request_id.size(), 28u);
  EXPECT_EQ(dumpJson(*op->payload), R"({"command":"echo hi"})");
  auto reply = [&](const std::string& type, const Json& payload) {
    side->send(protocol::newRoutedEnvelope(type, op->request_id, "fleet_1", "parent_1", "client_a", "session_9", payload));
  };
  reply("exec.output", {{"stream", "stdout"}, {"data", "aGk="}});
  reply("exec.output", {{"stream", "stdout"}, {"data", "aGk="}});
  reply("exec.output", {{"stream", "stderr"}, {"data", "aGk="}});
  reply("exec.result", {{"exit_code", 0}, {"duration_ms", 5}});
  reply("exec.output", {{"stream", "stdout"}, {"data", "bGF0ZQ=="}});  // after the end: unsolicited
  caller.join();
  EXPECT_EQ(request_id, op->request_id);
  ASSERT_EQ(lines.size(), 4u);
  auto last = protocol::decodeEnvelope(lines[3]);
  EXPECT_EQ(last.type, "exec.result");
  EXPECT_EQ(last.session_id, "session_9");
  EXPECT_EQ(last.request_id, request_id);
  EXPECT_EQ(side->next("cancel", std::chrono::seconds(1)), std::nullopt);  // a finished caller cancels nothing

  // Without "payload" the client gets {}, with null it gets null.
  JoinedThread absent = beside([&] {
    call("POST", "/v12/control/operation", R"({"client":"client_a","type":"job.inspect","terminal_types":["job.record"]})");
  });
  auto a = side->next("job.inspect");
  ASSERT_TRUE(a);
  EXPECT_EQ(dumpJson(*a->payload), "{}");
  side->send(protocol::newRoutedEnvelope("error", a->request_id, "fleet_1", "parent_1", "client_a", "s",
                                         protocol::Error{"no such job"}));
  absent.join();
  JoinedThread null_payload = beside([&] {
    call("POST", "/v12/control/operation",
         R"({"client":"client_a","type":"job.inspect","payload":null,"terminal_types":["job.record"]})");
  });
  auto n = side->next("job.inspect");
  ASSERT_TRUE(n);
  EXPECT_EQ(dumpJson(*n->payload), "null");
  side->send(protocol::newRoutedEnvelope("job.record", n->request_id, "fleet_1", "parent_1", "client_a", "s", Json::object()));
  null_payload.join();
}

// A program that writes far more than the daemon holds for one bridge (257
// replies of 32 KiB) before it reads any of the echo must get all of it
// back, however the client's echo comes: at once, or held back in bursts
// of up to `held` envelopes, as when the sockets on the way fill up and
// then drain.
class ForwardEchoTest : public ControlTest {
 protected:
  void echoesEverything(std::size_t held);
};

void ForwardEchoTest::echoesEverything(std::size_t held) {
  relay_log.clients = Json::array({{{"id", "client_a"}, {"name", "box"}}});
  fleet_watch = std::chrono::hours(1);  // the client's presence is not under test
  // The client below always echoes in the end: however slowly a loaded
  // machine runs it, the bridge must not read on before it does.
  forward_reply_stall = std::chrono::minutes(1);
  // The forward's stream is open until the daemon stops, which then waits
  // out its grace; the stop is not under test.
  shutdown_grace = std::chrono::milliseconds(100);
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  const int port = zorv::testing::freeLoopbackPort();
  JoinedThread caller = beside([&] {
    call("POST", "/v12/control/forward",
         R"({"client":"client_a","local":"127.0.0.1:)" + std::to_string(port) + R"(","remote":"127.0.0.1:9"})");
  });
  // The program's receive buffer is small, so the kernel cannot hold the
  // replies instead.
  constexpr std::size_t kTotal = 24u << 20;
  std::string data(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  int fd = -1;
  ASSERT_TRUE(zorv::testing::eventually([&] { return (fd = zorv::testing::dialLoopback(port, 256 << 10)) >= 0; }));
  auto open = side->next("forward.open");
  ASSERT_TRUE(open);
  auto conn_id = protocol::decodePayload<protocol::ForwardOpen>(*open).connection_id;
  auto from_client = [&](const std::string& type, const Json& payload) {
    return protocol::newRoutedEnvelope(type, open->request_id, "fleet_1", "parent_1", "client_a", "session_9", payload);
  };
  side->send(from_client("forward.opened", toJsonValue(protocol::ForwardOpened{conn_id})));
  // The client echoes everything the daemon sends.
  std::atomic<int> echoes{0};
  std::atomic<bool> closed{false};
  JoinedThread client([&] {
    std::vector<Json> waiting;
    auto release = [&] {
      for (auto& payload : waiting) side->send(from_client("forward.data", payload));
      waiting.clear();
    };
    while (!closed) {
      // What is held back goes once nothing more comes for a moment.
      auto e = side->next("", waiting.empty() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(30));
      if (!e) {
        release();
        continue;
      }
      if (e->type == "forward.close") closed = true;
      if (e->type == "forward.data") waiting.push_back(*e->payload);
      if (waiting.size() > held) release();
      ++echoes;
    }
  }, [&] { closed = true; });
  std::atomic<std::size_t> written{0};
  std::atomic<bool> wrote_all{false};
  JoinedThread writer([&] {
    constexpr std::size_t kPiece = 32 << 10;
    for (std::size_t off = 0; off < kTotal; off += kPiece) {
      if (!zorv::testing::sendAll(fd, std::string_view(data).substr(off, kPiece))) return;
      written += kPiece;
    }
    wrote_all = true;
  }, [&] { ::shutdown(fd, SHUT_RDWR); });
  // Read once neither the writer nor the client gets anywhere any more:
  // everything the daemon took from the program has come back to it.
  std::size_t seen = 0;
  int echoed = 0;
  zorv::testing::eventually(
      [&] {
        std::size_t now = std::exchange(seen, written.load());
        int replies = std::exchange(echoed, echoes.load());
        return (wrote_all || (now > 0 && now == seen)) && replies > 0 && replies == echoed;
      },
      std::chrono::minutes(2), std::chrono::milliseconds(1000));
  std::string back = zorv::testing::readUpTo(fd, kTotal, std::chrono::minutes(2));
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), kTotal) << "the bridge ended after " << written.load() << " bytes were written";
  EXPECT_TRUE(back == data) << "the echo differs from what was sent";
  EXPECT_EQ(log().find("parent request event buffer exhausted"), std::string::npos);
  EXPECT_TRUE(zorv::testing::eventually([&] { return closed.load(); })) << "the daemon sent no forward.close";
  closed = true;
  client.join();
  stop();
  caller.join();
}

TEST_F(ForwardEchoTest, ForwardBridgeReadsNoMoreOfAProgramWhileItsRepliesWait) { echoesEverything(0); }

// Replies that were all on their way at once would overflow the waiter:
// the bridge reads no more while too much of what it sent has not come back.
TEST_F(ForwardEchoTest, ForwardBridgeKeepsWhatIsOnItsWayWithinTheWaiter) { echoesEverything(300); }

TEST_F(ControlTest, CallerThatLeavesEarlyCancelsTheOperation) {
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  JoinedThread caller = beside([&] {
    httpDo({.method = "POST",
            .url = rt.control_url + "/v12/control/operation",
            .headers = {"Authorization: Bearer " + rt.control_token},
            .body = R"({"client":"client_a","type":"exec.start","payload":{},"terminal_types":["exec.result"]})",
            .on_data = [](const std::string&) { return false; }});
  });
  auto op = side->next("exec.start");
  ASSERT_TRUE(op);
  side->send(protocol::newRoutedEnvelope("exec.ready", op->request_id, "fleet_1", "parent_1", "client_a", "s",
                                         Json{{"pid", 42}}));
  caller.join();
  auto cancel = side->next("cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->request_id, op->request_id);
  EXPECT_EQ(cancel->client_id, "client_a");
  EXPECT_EQ(cancel->session_id, "");
  EXPECT_EQ(protocol::decodePayload<protocol::Cancel>(*cancel).target_request_id, op->request_id);
  zorv::testing::eventually([&] { return log().find("cancelled=true") != std::string::npos; });
  EXPECT_NE(log().find("msg=\"fleet operation finished\" parent_id=parent_1 client_id=client_a request_id=" +
                       op->request_id + " operation=exec.start resolve_ms="),
            std::string::npos);
  EXPECT_NE(log().find("cancelled=true"), std::string::npos);
}

TEST_F(ControlTest, RelayDropEndsEveryOpenStreamAndTheDaemonReconnects) {
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  std::vector<std::string> last_lines(2);
  std::vector<JoinedThread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.push_back(beside([&, i] {
      auto r = call("POST", "/v12/control/operation",
                    R"({"client":"client_a","type":"exec.start","payload":{},"terminal_types":["exec.result"]})");
      auto body = r.body;
      if (!body.empty()) body.pop_back();
      last_lines[i] = body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
    }));
  }
  ASSERT_TRUE(side->next("exec.start"));
  ASSERT_TRUE(side->next("exec.start"));
  // Drop only once both sends have returned: a drop racing a send's
  // completion fails that request with 502 instead, before any stream.
  auto occurrences = [&] {
    std::string l = log();
    int n = 0;
    for (auto p = l.find("fleet operation requested"); p != std::string::npos;
         p = l.find("fleet operation requested", p + 1))
      ++n;
    return n;
  };
  zorv::testing::eventually([&] { return occurrences() >= 2; }, std::chrono::seconds(10));
  ASSERT_EQ(occurrences(), 2);
  side->peer->conn->closeNow();
  for (auto& t : callers) t.join();
  for (const auto& l : last_lines) {
    auto e = protocol::decodeEnvelope(l);
    EXPECT_EQ(e.type, "error");
    EXPECT_EQ(e.request_id.size(), 28u);
    EXPECT_EQ(errorMessage(e), "parent relay connection closed");
  }
  EXPECT_TRUE(relay.connectedParent(rt)) << "the daemon did not connect again";
  EXPECT_NE(log().find("msg=\"fleet parent relay connection lost\" parent_id=parent_1"), std::string::npos);
}

// A client that goes offline or whose claim this parent no longer holds
// ends its waiting operations with an "error" naming the request; the
// operations of other clients go on.
TEST_F(ControlTest, OperationsOfALostClientEndWithAnError) {
  auto machine = [](const std::string& id, const std::string& name, bool online, const std::string& claimed_by) {
    return Json{{"id", id}, {"name", name}, {"role", "client"}, {"online", online}, {"claiming_parent_id", claimed_by}};
  };
  auto set_clients = [&](Json clients) {
    std::lock_guard lock(relay_log.mu);
    relay_log.clients = std::move(clients);
  };
  set_clients(Json::array({machine("client_a", "box", true, "parent_1"), machine("client_b", "", true, "parent_1"),
                          machine("client_c", "gpu", true, "parent_1")}));
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  std::map<std::string, std::future<std::string>> bodies;
  std::map<std::string, std::string> request_ids;
  // client_a goes by its name, so later operations resolve it through the
  // kept inventory; its loss must still be seen.
  for (const char* client : {"client_a", "client_b", "client_c"}) {
    const std::string ref = std::string(client) == "client_a" ? "box" : client;
    bodies[client] = std::async(std::launch::async, [this, ref] {
      return call("POST", "/v12/control/operation",
                  R"({"client":")" + ref + R"(","type":"exec.start","payload":{},"terminal_types":["exec.result"]})")
          .body;
    });
    auto op = side->next("exec.start");
    ASSERT_TRUE(op);
    request_ids[op->client_id] = op->request_id;
  }
  // Several watch periods with every client online and claimed end nothing.
  for (auto& [client, body] : bodies) {
    EXPECT_EQ(body.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << client;
  }

  struct Loss {
    std::string client, shown;
  } losses[] = {{"client_a", "\"box\""}, {"client_b", "\"client_b\""}};
  set_clients(Json::array({machine("client_a", "box", false, "parent_1"), machine("client_b", "", true, "parent_1"),
                          machine("client_c", "gpu", true, "parent_1")}));
  ASSERT_EQ(bodies["client_a"].wait_for(std::chrono::seconds(30)), std::future_status::ready);
  set_clients(Json::array({machine("client_a", "box", false, "parent_1"), machine("client_b", "", true, "parent_2"),
                          machine("client_c", "gpu", true, "parent_1")}));
  ASSERT_EQ(bodies["client_b"].wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (const auto& loss : losses) {
    std::string body = bodies[loss.client].get();
    ASSERT_FALSE(body.empty()) << loss.client;
    auto e = protocol::decodeEnvelope(body.substr(0, body.size() - 1));
    EXPECT_EQ(e.type, "error");
    EXPECT_EQ(e.request_id, request_ids[loss.client]);
    EXPECT_EQ(errorMessage(e), "client " + loss.shown +
                                   " was lost (offline or no longer claimed by this parent) before request " +
                                   request_ids[loss.client] + " ended");
  }
  EXPECT_EQ(bodies["client_c"].wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  side->send(protocol::newRoutedEnvelope("exec.result", request_ids["client_c"], "fleet_1", "parent_1", "client_c", "s",
                                         Json{{"exit_code", 0}, {"duration_ms", 1}}));
  EXPECT_EQ(protocol::decodeEnvelope(bodies["client_c"].get()).type, "exec.result");
  EXPECT_NE(log().find("msg=\"fleet client lost while operations wait\" parent_id=parent_1 client_id=client_a"),
            std::string::npos);
}

// A client's first hello on a new relay connection, as the relay passes it on.
protocol::Envelope clientHello(const std::string& client_id, const std::string& name) {
  protocol::Hello h;
  h.role = "client";
  h.fleet_id = "fleet_1";
  h.device_id = client_id;
  h.device_name = name;
  return protocol::newRoutedEnvelope("hello", "", "fleet_1", "parent_1", client_id, "session_9", toJsonValue(h));
}

// A client's hello on a new relay connection ends what waits on that client
// with an "error" naming the request: the agent ended everything its
// earlier connection carried. What waits on another client goes on, and a
// hello with nothing waiting on its client says nothing.
TEST_F(ControlTest, AClientsNewRelayConnectionEndsWhatWaitsOnIt) {
  relay_log.clients = Json::array({{{"id", "client_a"}, {"name", "box"}}, {{"id", "client_b"}, {"name", "gpu"}}});
  fleet_watch = std::chrono::hours(1);  // only the hello may end the waits
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  struct Waiting {
    std::string body;
    std::atomic<bool> done{false};
    std::string request_id;
  };
  std::map<std::string, Waiting> waiting;
  std::vector<JoinedThread> callers;
  for (const char* client : {"client_a", "client_b"}) {
    Waiting& w = waiting[client];
    callers.push_back(beside([this, &w, client] {
      w.body = call("POST", "/v12/control/operation",
                    R"({"client":")" + std::string(client) +
                        R"(","type":"exec.start","payload":{},"terminal_types":["exec.result"]})")
                   .body;
      w.done = true;
    }));
    auto op = side->next("exec.start");
    ASSERT_TRUE(op);
    waiting[op->client_id].request_id = op->request_id;
  }
  side->send(clientHello("client_c", "idle"));
  side->send(clientHello("client_a", "box"));
  Waiting& a = waiting["client_a"];
  ASSERT_TRUE(zorv::testing::eventually([&] { return a.done.load(); }));
  ASSERT_FALSE(a.body.empty()) << "the call ended without an answer";
  auto e = protocol::decodeEnvelope(a.body.substr(0, a.body.size() - 1));
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.request_id, a.request_id);
  EXPECT_EQ(errorMessage(e), "client \"box\" connected to the relay again before request " + a.request_id +
                                 " ended; what its earlier connection carried for the request has ended");
  // Logged beside the answer, so it may come just after the call ended.
  const std::string warned = "msg=\"fleet client reconnected while operations wait\"";
  EXPECT_TRUE(zorv::testing::eventually([&] {
    return log().find(warned + " parent_id=parent_1 client_id=client_a session_id=session_9") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find(warned), log().rfind(warned)) << log();

  Waiting& b = waiting["client_b"];
  side->send(protocol::newRoutedEnvelope("exec.result", b.request_id, "fleet_1", "parent_1", "client_b", "s",
                                         Json{{"exit_code", 0}, {"duration_ms", 1}}));
  ASSERT_TRUE(zorv::testing::eventually([&] { return b.done.load(); }));
  EXPECT_EQ(protocol::decodeEnvelope(b.body.substr(0, b.body.size() - 1)).type, "exec.result");
}

// A bridged connection that cannot end in order resets the program's
// connection, and the client, which may hold a connection to the service
// for it, is told to drop it: a "forward.close" or a "forward.opened" for
// another connection, and the client's hello on a new relay connection,
// also while the forward is opening.
TEST_F(ControlTest, ForwardsThatCannotEndInOrderResetTheProgram) {
  relay_log.clients = Json::array({{{"id", "client_a"}, {"name", "box"}}});
  fleet_watch = std::chrono::hours(1);
  // The forward's stream is open until the daemon stops.
  shutdown_grace = std::chrono::milliseconds(100);
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  const int port = zorv::testing::freeLoopbackPort();
  JoinedThread caller = beside([&] {
    call("POST", "/v12/control/forward",
         R"({"client":"client_a","local":"127.0.0.1:)" + std::to_string(port) + R"(","remote":"127.0.0.1:9"})");
  });
  auto from_client = [](const protocol::Envelope& open, const std::string& type, const Json& payload) {
    return protocol::newRoutedEnvelope(type, open.request_id, "fleet_1", "parent_1", "client_a", "session_9",
                                       payload);
  };
  struct Case {
    const char* name;
    bool opened;  // the client opened the connection first
    std::function<protocol::Envelope(const protocol::Envelope& open)> then;
    std::string session;  // of the daemon's "forward.close"
    std::function<std::string(const protocol::Envelope& open)> error;  // of that close
  };
  const Case cases[] = {
      {"a close for another connection", true,
       [&](const protocol::Envelope& open) {
         return from_client(open, "forward.close", toJsonValue(protocol::ForwardClose{"conn_other", ""}));
       },
       "session_9", [](const protocol::Envelope&) { return std::string("forward.close for another connection"); }},
      {"an opened for another connection", false,
       [&](const protocol::Envelope& open) {
         return from_client(open, "forward.opened", toJsonValue(protocol::ForwardOpened{"conn_other"}));
       },
       "", [](const protocol::Envelope&) { return std::string("forward.opened for another connection"); }},
      {"the client's new relay connection", true,
       [](const protocol::Envelope&) { return clientHello("client_a", "box"); }, "session_9",
       [](const protocol::Envelope& open) {
         return "client \"box\" connected to the relay again before request " + open.request_id +
                " ended; what its earlier connection carried for the request has ended";
       }},
      // The open may have reached the client's new connection before the
      // hello reached this daemon.
      {"the client's new relay connection while opening", false,
       [](const protocol::Envelope&) { return clientHello("client_a", "box"); }, "",
       [](const protocol::Envelope& open) {
         return "client \"box\" connected to the relay again before request " + open.request_id +
                " ended; what its earlier connection carried for the request has ended";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    ASSERT_TRUE(zorv::testing::eventually([&] { return (fd = zorv::testing::dialLoopback(port)) >= 0; }));
    auto open = side->next("forward.open");
    ASSERT_TRUE(open);
    const std::string conn_id = protocol::decodePayload<protocol::ForwardOpen>(*open).connection_id;
    if (c.opened) side->send(from_client(*open, "forward.opened", toJsonValue(protocol::ForwardOpened{conn_id})));
    side->send(c.then(*open));
    EXPECT_EQ(zorv::testing::streamEnd(fd, std::chrono::seconds(60)), std::strerror(ECONNRESET));
    ::close(fd);
    auto close = side->next("forward.close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->request_id, open->request_id);
    EXPECT_EQ(close->session_id, c.session);
    auto closed = protocol::decodePayload<protocol::ForwardClose>(*close);
    EXPECT_EQ(closed.connection_id, conn_id);
    EXPECT_EQ(closed.error, c.error(*open));
  }
  stop();
  caller.join();
}

// A "dashboard.operation" as the relay delivers it; no payload when absent.
protocol::Envelope dashboardOperation(const std::string& request_id, std::optional<Json> payload,
                                      const std::string& client_id = "client_a") {
  auto e = protocol::newRoutedEnvelope("dashboard.operation", request_id, "fleet_1", "parent_1", client_id,
                                       "session_4", Json::object());
  e.payload = std::move(payload);
  return e;
}

// The event envelope a "dashboard.event" carries, after checking that the
// event names the dashboard's own request, client and session.
protocol::Envelope eventOf(const protocol::Envelope& event, const std::string& request_id,
                           const std::string& client_id = "client_a") {
  EXPECT_EQ(event.type, "dashboard.event");
  EXPECT_EQ(event.fleet_id, "fleet_1");
  EXPECT_EQ(event.parent_id, "parent_1");
  EXPECT_EQ(event.client_id, client_id);
  EXPECT_EQ(event.session_id, "session_4");
  EXPECT_EQ(event.request_id, request_id);
  if (!event.payload) return {};
  return protocol::decodeEnvelope(dumpJson(*event.payload));
}

// A routed dashboard operation goes to the client under the dashboard's
// session and request identifiers, and every reply comes back as one event
// until a terminal type or "error".
TEST_F(ControlTest, DashboardOperationRelaysEachReplyUntilItEnds) {
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  side->send(dashboardOperation(
      "req_dash", Json{{"type", "exec.start"}, {"terminal_types", {"exec.result"}}, {"payload", {{"command", "ls"}}}}));
  auto op = side->next("exec.start");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->client_id, "client_a");
  EXPECT_EQ(op->session_id, "session_4");
  EXPECT_EQ(op->request_id, "req_dash");
  EXPECT_EQ(dumpJson(*op->payload), R"({"command":"ls"})");
  auto reply = [&](const std::string& type, const Json& payload) {
    side->send(protocol::newRoutedEnvelope(type, "req_dash", "fleet_1", "parent_1", "client_a", "session_4", payload));
  };
  reply("exec.ready", Json{{"pid", 7}});
  reply("exec.output", Json{{"stream", "stdout"}, {"data", "aGk="}});
  reply("exec.result", Json{{"exit_code", 0}});
  reply("exec.output", Json{{"stream", "stdout"}, {"data", "bGF0ZQ=="}});
  for (const char* type : {"exec.ready", "exec.output", "exec.result"}) {
    auto event = side->next("dashboard.event");
    ASSERT_TRUE(event) << type;
    auto inner = eventOf(*event, "req_dash");
    EXPECT_EQ(inner.type, type);
    EXPECT_EQ(inner.request_id, "req_dash");
  }

  // The payload's client wins for the operation, not for the events; no
  // payload is sent as {}, and "error" ends an operation whatever its
  // terminal types.
  side->send(dashboardOperation("req_dash2", Json{{"client_id", "client_b"}, {"type", "job.list"},
                                                  {"terminal_types", {"job.list.result"}}}));
  op = side->next("job.list");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->client_id, "client_b");
  EXPECT_EQ(op->session_id, "session_4");
  EXPECT_EQ(dumpJson(*op->payload), "{}");
  side->send(protocolErrorEnvelope("req_dash2", "client said no"));
  // The next event is this one: the late output of the first was not relayed.
  auto event = side->next("dashboard.event");
  ASSERT_TRUE(event);
  auto inner = eventOf(*event, "req_dash2");
  EXPECT_EQ(inner.type, "error");
  EXPECT_EQ(errorMessage(inner), "client said no");
  EXPECT_NE(log().find("msg=\"dashboard fleet operation requested\" fleet_id=fleet_1 parent_id=parent_1 "
                       "client_id=client_b session_id=session_4 request_id=req_dash2 operation=job.list"),
            std::string::npos)
      << log();
}

// A dashboard operation that cannot start ends with exactly one error event
// of its request, sends nothing to a client, and the daemon goes on.
TEST_F(ControlTest, DashboardOperationRefusalsEndWithOneErrorEvent) {
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  // Holds its request identifier for the duplicate below.
  side->send(dashboardOperation("req_held", Json{{"type", "exec.start"}, {"terminal_types", {"exec.result"}}}));
  ASSERT_TRUE(side->next("exec.start"));

  const std::string required = "dashboard operation type and terminal types are required";
  struct Case {
    std::string request_id;
    std::optional<Json> payload;
    std::string message;  // a prefix when it ends in ": "
  } cases[] = {
      {"req_none", std::nullopt, "decode dashboard.operation payload: unexpected end of JSON input"},
      {"req_list", Json::array({1}), "decode dashboard.operation payload: "},
      {"req_kind", Json{{"type", 5}, {"terminal_types", {"x"}}}, "decode dashboard.operation payload: "},
      {"req_no_terminal", Json{{"type", "exec.start"}}, required},
      {"req_empty_terminal", Json{{"type", "exec.start"}, {"terminal_types", Json::array()}}, required},
      {"req_no_type", Json{{"terminal_types", {"x"}}}, required},
      {"req_held", Json{{"type", "exec.start"}, {"terminal_types", {"exec.result"}}}, "request ID is already pending"},
  };
  // Anything the daemon writes but its hello refreshes.
  auto next = [&] {
    for (;;) {
      auto e = side->next();
      if (!e || e->type != "hello") return e;
    }
  };
  for (const auto& c : cases) {
    side->send(dashboardOperation(c.request_id, c.payload));
    auto event = next();
    ASSERT_TRUE(event) << c.request_id;
    auto inner = eventOf(*event, c.request_id);
    EXPECT_EQ(inner.type, "error") << c.request_id;
    EXPECT_EQ(inner.request_id, c.request_id);
    std::string message = errorMessage(inner);
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.request_id;
    }
  }
  // The held operation is still served and ends with its own reply.
  side->send(protocol::newRoutedEnvelope("exec.result", "req_held", "fleet_1", "parent_1", "client_a", "session_4",
                                         Json{{"exit_code", 3}}));
  auto event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(eventOf(*event, "req_held").type, "exec.result");
}

// An operation whose client does not answer within its limit ends with the
// limit's error; nothing is sent to the client, and the identifier is free
// by the time the error is out.
TEST_F(ControlTest, DashboardOperationEndsAtItsLimitWithoutTellingTheClient) {
  dashboard_limit = std::chrono::seconds(1);
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  auto next = [&] {
    for (;;) {
      auto e = side->next();
      if (!e || e->type != "hello") return e;
    }
  };
  // On a loaded machine the limit may pass before the request goes out to
  // the client; then the limit's error comes alone.
  auto ended = [&](const protocol::Envelope& event) {
    auto inner = eventOf(event, "req_slow");
    EXPECT_EQ(inner.type, "error");
    EXPECT_EQ(errorMessage(inner), "context deadline exceeded") << protocol::encodeEnvelope(event);
  };
  auto op = dashboardOperation("req_slow", Json{{"type", "exec.start"}, {"terminal_types", {"exec.result"}}});
  side->send(op);
  auto sent = next();
  ASSERT_TRUE(sent);
  if (sent->type == "exec.start") {
    EXPECT_EQ(sent->request_id, "req_slow");
    sent = next();
    ASSERT_TRUE(sent);
  }
  ended(*sent);
  // Sent again as soon as the error came, the same request is taken: the
  // next thing the daemon writes is that request, neither a "cancel" nor a
  // refusal.
  side->send(op);
  sent = next();
  ASSERT_TRUE(sent);
  if (sent->type == "exec.start") {
    EXPECT_EQ(sent->request_id, "req_slow");
  } else {
    ended(*sent);
  }
}

// Without a relay connection the operation ends at once; its error event
// cannot be delivered either, which leaves only the warning.
TEST_F(ControlTest, DashboardOperationWithoutAConnectionLeavesAWarning) {
  start();
  daemon->dispatch(dashboardOperation("req_lost", Json{{"type", "exec.start"}, {"terminal_types", {"exec.result"}}}));
  EXPECT_TRUE(zorv::testing::eventually([&] {
    return log().find("level=WARN msg=\"dashboard fleet event delivery failed\" parent_id=parent_1 client_id=client_a "
                      "request_id=req_lost event_type=error error=\"parent is not connected to the ZORV relay\"") !=
           std::string::npos;
  })) << log();
}

TEST_F(ControlTest, AnEnvelopeOfAnotherVersionDropsTheConnection) {
  acceptRelayConnections();
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  std::string body;
  JoinedThread caller = beside([&] {
    body = call("POST", "/v12/control/operation",
                R"({"client":"client_a","type":"exec.start","payload":{},"terminal_types":["exec.result"]})")
               .body;
  });
  auto op = side->next("exec.start");
  ASSERT_TRUE(op) << "no exec.start on the first connection\n" << log();
  auto old = protocol::newEnvelope("exec.output", op->request_id, Json::object());
  old.version = 11;
  // The daemon drops the connection as soon as it reads this. The relay's
  // reader may see the drop before the write reports, and the write then
  // fails ("Operation canceled") although its bytes went out: the end of
  // the connection is what tells.
  const std::string sent = zorv::testing::message([&] { side->send(old); });
  ASSERT_TRUE(side->waitEnded()) << "the daemon kept the connection; the write: " << sent;
  caller.join();
  EXPECT_NE(body.find("parent relay connection closed"), std::string::npos) << body;
  // The daemon says why before it dials again.
  EXPECT_TRUE(relay.nextParent());
  EXPECT_NE(log().find("unsupported protocol version 11"), std::string::npos) << log();
}

TEST_F(ControlTest, RefusedHandshakesAreRetriedWithTheirReasons) {
  std::atomic<int> n{0};
  relay.refuse_upgrade = [&](const FakeRelay::Request&) -> std::optional<FakeRelay::Response> {
    switch (n++) {
      case 0:
        return FakeRelay::reply(401, R"({"error":"unknown credential"})");
      case 1:
        return FakeRelay::reply(503, "   \n");
      case 2:
        return FakeRelay::reply(503, "maintenance\n", "text/plain");
      default:
        return std::nullopt;
    }
  };
  start();
  auto side = relay.nextParent();
  ASSERT_TRUE(side);
  auto text = log();
  EXPECT_NE(text.find("error=\"parent credential rejected; run `zorv parent enroll`\""), std::string::npos) << text;
  EXPECT_NE(text.find("error=\"parent WebSocket handshake returned HTTP 503: maintenance\""), std::string::npos);
  EXPECT_NE(text.find("retry_in=1s"), std::string::npos);
  std::lock_guard lock(waits_mu);
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(waits.begin(), waits.begin() + 3),
            (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4)}));
}

TEST_F(ControlTest, StoppingClosesTheRelaySocketWithGoingAway) {
  acceptRelayConnections();
  shutdown_grace = std::chrono::milliseconds(300);
  start();
  auto side = relay.connectedParent(rt);
  ASSERT_TRUE(side);
  std::string body;
  JoinedThread caller = beside([&] {
    body = call("POST", "/v12/control/operation",
                R"({"client":"client_a","type":"exec.start","payload":{},"terminal_types":["exec.result"]})")
               .body;
  });
  ASSERT_TRUE(side->next("exec.start"));
  stop();
  caller.join();
  EXPECT_TRUE(side->waitEnded());
  EXPECT_EQ(side->close_code, 1001);
  EXPECT_EQ(side->close_reason, "parent stopped");
  EXPECT_NE(body.find("parent relay connection closed"), std::string::npos) << body;
}

TEST(RequireLoopback, AcceptedAndRefusedAddresses) {
  for (auto ok : {"localhost:9000", "LocalHost:9000", "127.9.9.9:9000", "[::1]:9000", "127.0.0.1:0",
                  "[::ffff:127.0.0.1]:1"}) {
    EXPECT_NO_THROW(requireLoopback(ok)) << ok;
  }
  for (auto bad : {"0.0.0.0:8788", "192.168.1.5:8788", ":8788", "myhost:8788", "[fe80::1%lo]:1", "[::]:1"}) {
    try {
      requireLoopback(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "parent control listener must use a loopback address") << bad;
    }
  }
  try {
    requireLoopback("127.0.0.1");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "address 127.0.0.1: missing port in address");
  }
}

TEST(ValidateLoopbackEndpoint, ForwardEndpoints) {
  auto validateLoopbackEndpoint = [](const std::string& endpoint) {
    net::requireLoopbackEndpoint(endpoint, kForwardEndpointRule);
  };
  // A port that is not a number passes here and fails where it is used.
  for (auto ok : {"localhost:5432", "LOCALHOST:1", "127.1.2.3:80", "[::1]:80", "127.0.0.1:http"}) {
    EXPECT_NO_THROW(validateLoopbackEndpoint(ok)) << ok;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"localhost:0", "endpoint port must be nonzero"},
      {"127.0.0.1:", "endpoint port must be nonzero"},
      {"192.168.1.10:22", "endpoint must use a loopback host"},
      {"0.0.0.0:80", "endpoint must use a loopback host"},
      {"db.internal:5432", "endpoint must use a loopback host"},
      {"nocolon", "endpoint \"nocolon\" is invalid: address nocolon: missing port in address"},
  };
  for (const auto& [endpoint, message] : refused) {
    try {
      validateLoopbackEndpoint(endpoint);
      ADD_FAILURE() << endpoint;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), message) << endpoint;
    }
  }
}

TEST(ReconnectLoop, OneSecondDoublingToThirtyResetAfterSixty) {
  using namespace std::chrono_literals;
  Context ctx;
  std::vector<std::chrono::nanoseconds> durations = {0s, 0s, 0s, 0s, 0s, 0s, 0s, 59s, 60s, 0s, 120s};
  size_t attempt = 0;
  std::vector<std::chrono::nanoseconds> waits, logged;
  // The parent's schedule: the default policy, without a random part.
  ReconnectHooks hooks;
  hooks.attempt = [&](const Context&) { return durations[attempt++]; };
  hooks.sleep = [&](const Context& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (attempt == durations.size()) c.cancel();
    return !c.done();
  };
  hooks.lost = [&](std::chrono::nanoseconds, std::chrono::nanoseconds retry) { logged.push_back(retry); };
  reconnectLoop(ctx, BackoffPolicy{}, hooks);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 1s, 2s, 1s}));
  EXPECT_EQ(logged, waits);
}

}  // namespace
}  // namespace zorv::parent
