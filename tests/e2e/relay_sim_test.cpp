// Two real peers against a running relay-sim process: claims, routing with
// session stamping, replies, release with cleanup, quarantine and cleanup
// retries, the fleet listing, the test hooks and the refusal of bad input;
// `zorv session claim` beside a quarantined claim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time.h"
#include "fleetapi/client.h"
#include "tools/relay-sim/process.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"
#include "protocol/sync.h"
#include "protocol/websocket.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/raw_connection.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using relaysim::RelaySimProcess;
using ::testing::HasSubstr;

// A test daemon: one socket, a reader task queueing what arrives.
class Daemon {
 public:
  Daemon(const RelaySimProcess& sim, const std::string& role, const std::string& credential) {
    peer = std::make_shared<protocol::Peer>(protocol::dial(
        Context(), sim.wsUrl(role), {.headers = {{"Authorization", "Bearer " + credential}}}));
    reader_ = std::thread([this] {
      try {
        for (;;) {
          auto e = peer->read(ctx_);
          std::lock_guard lk(mu_);
          inbox_.push_back(e);
          cv_.notify_all();
        }
      } catch (...) {
        std::lock_guard lk(mu_);
        ended_ = std::current_exception();
        cv_.notify_all();
      }
    });
  }
  ~Daemon() {
    ctx_.cancel();
    peer->conn->closeNow();
    reader_.join();
  }

  void hello(const protocol::Hello& h) { peer->writeMessage(Context(), "hello", "", h); }

  // The next envelope of the type (others are skipped); fails the test after 10 s.
  protocol::Envelope next(const std::string& type) {
    std::unique_lock lk(mu_);
    protocol::Envelope found;
    bool ok = cv_.wait_for(lk, 10s, [&] {
      while (!inbox_.empty()) {
        auto e = inbox_.front();
        inbox_.pop_front();
        if (e.type == type) {
          found = e;
          return true;
        }
      }
      return ended_ != nullptr;
    });
    EXPECT_TRUE(ok && found.type == type) << "no " << type << "; ended: " << messageOf(ended_);
    return found;
  }

  // The failure that ended the reader, waiting up to 10 s for it.
  std::exception_ptr ended() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return ended_ != nullptr; });
    return ended_;
  }

  std::shared_ptr<protocol::Peer> peer;

 private:
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Envelope> inbox_;
  std::exception_ptr ended_;
  std::thread reader_;
};

protocol::ExecResult exitCode(int64_t code) {
  protocol::ExecResult r;
  r.exit_code = code;
  return r;
}

protocol::CleanupResult cleanupResult(bool verified, const std::string& error) {
  protocol::CleanupResult r;
  r.reason = "released";
  r.termination_verified = verified;
  r.error = error;
  return r;
}

// The client's answer to a "session.cleanup", on the cleanup's own route.
void answerCleanup(Daemon& client, const protocol::Envelope& cleanup, bool verified) {
  client.peer->writeRouted(Context(), "session.cleanup.result", cleanup.request_id, cleanup.fleet_id,
                           cleanup.parent_id, cleanup.client_id, cleanup.session_id,
                           cleanupResult(verified, verified ? "" : "remaining process IDs: [42]"));
}

protocol::Hello clientHello() {
  protocol::Hello h;
  h.version = "v1.2.3";
  h.role = "client";
  h.fleet_id = "fleet_sim";
  h.device_id = "client_b";
  h.device_name = "bravo";
  h.os = "linux";
  h.arch = "amd64";
  h.shells = std::vector<std::string>{"sh"};
  h.max_jobs = 4;
  h.home_directory = "/home/bravo";
  h.capabilities = {"shell", "exec"};
  h.jobs = {{"job_1", "running", {}}};
  return h;
}

protocol::Hello parentHello() {
  protocol::Hello h;
  h.version = "v1.2.3";
  h.role = "parent";
  h.fleet_id = "fleet_sim";
  h.device_id = "parent_a";
  h.device_name = "alpha";
  h.os = "linux";
  h.arch = "amd64";
  h.repos = {{"repo_1", "web", "web"}};
  return h;
}

const protocol::Machine* find(const std::optional<std::vector<protocol::Machine>>& list, const std::string& id) {
  if (!list) return nullptr;
  for (const auto& m : *list) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const std::vector<std::string> kSeed = {"--machine", "parent:parent_a:cred-parent:alpha", "--machine",
                                        "client:client_b:cred-client:bravo"};

TEST(RelaySimTest, ClaimOperateReplyReleaseCleanup) {
  RelaySimProcess sim(kSeed);
  Daemon parent(sim, "parent", "cred-parent");
  Daemon client(sim, "client", "cred-client");
  parent.hello(parentHello());
  client.hello(clientHello());
  auto api = fleetapi::New(sim.url(), "cred-parent");
  Context ctx;

  // Hellos fill the inventory.
  protocol::FleetSnapshot fleet;
  testing::eventually([&] {
    fleet = api.discover(ctx);
    const auto* c = find(fleet.clients, "client_b");
    return c && !c->home_directory.empty() && find(fleet.parents, "parent_a")->repos.size() == 1;
  });
  EXPECT_EQ(fleet.fleet_id, "fleet_sim");
  EXPECT_EQ(fleet.caller_id, "parent_a");
  const auto* c = find(fleet.clients, "client_b");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->online);
  EXPECT_EQ(c->name, "bravo");
  EXPECT_EQ(c->home_directory, "/home/bravo");
  EXPECT_EQ(c->active_jobs, 1);
  EXPECT_FALSE(c->quarantined);
  EXPECT_EQ(find(fleet.parents, "parent_a")->repos.at(0).slug, "web");

  // Claim by name; a second parent queues behind it.
  auto granted = api.claim(ctx, "bravo", 0ms);
  EXPECT_EQ(granted.status, "claimed");
  const std::string session = granted.session.id;
  EXPECT_THAT(session, ::testing::StartsWith("session_"));
  EXPECT_EQ(api.claim(ctx, "client_b", 0ms).session.id, session);  // asking again keeps the claim
  auto second = sim.admin("POST", "/admin/machines", Json{{"role", "parent"}});
  auto api2 = fleetapi::New(sim.url(), second["credential"].get<std::string>());
  auto queued = api2.claim(ctx, "client_b", 0ms);
  EXPECT_EQ(queued.status, "queued");
  EXPECT_EQ(queued.position, 1);

  fleet = api.discover(ctx);
  EXPECT_EQ(find(fleet.clients, "client_b")->current_session_id, session);
  EXPECT_EQ(find(fleet.clients, "client_b")->claiming_parent_id, "parent_a");
  ASSERT_EQ(fleet.sessions->size(), 1u);

  // An operation reaches the client stamped with the claim; the reply returns.
  parent.peer->writeRouted(ctx, "exec.start", "req_1", "fleet_sim", "parent_a", "client_b", "",
                           Json{{"command", "true"}});
  auto op = client.next("exec.start");
  EXPECT_EQ(op.session_id, session);
  EXPECT_EQ(op.parent_id, "parent_a");
  EXPECT_EQ(op.fleet_id, "fleet_sim");
  EXPECT_EQ(op.request_id, "req_1");
  protocol::RoutedWriter replies(client.peer, op.fleet_id, op.parent_id, op.client_id, op.session_id);
  replies.writeMessage(ctx, "exec.result", "req_1", exitCode(3));
  auto result = parent.next("exec.result");
  EXPECT_EQ(result.request_id, "req_1");
  EXPECT_EQ(protocol::decodePayload<protocol::ExecResult>(result).exit_code, 3);

  // A retained outcome is stored and acknowledged with the receipt's own route.
  replies.writeMessage(ctx, "exec.receipt", "req_1", exitCode(3));
  auto ack = client.next("exec.result.ack");
  EXPECT_EQ(ack.request_id, "req_1");
  EXPECT_EQ(ack.session_id, session);
  EXPECT_EQ(ack.parent_id, "parent_a");
  EXPECT_EQ(ack.client_id, "client_b");
  auto outcome = sim.call("GET", "/v12/operations/status?request_id=req_1", "", "cred-parent");
  ASSERT_EQ(outcome.status, 200) << outcome.body;
  EXPECT_EQ(outcome.json()["status"], "completed");
  EXPECT_EQ(outcome.json()["receipt"]["session_id"], session);

  // Release sends the cleanup; an unverified one quarantines the client.
  auto released = api.release(ctx, session, false);
  EXPECT_EQ(released.status, "cleaning");
  auto cleanup = client.next("session.cleanup");
  EXPECT_EQ(cleanup.session_id, session);
  EXPECT_EQ(cleanup.parent_id, "parent_a");
  EXPECT_EQ(cleanup.client_id, "client_b");
  auto unverified = cleanupResult(false, "pid 42 alive");
  client.peer->writeRouted(ctx, "session.cleanup.result", cleanup.request_id, cleanup.fleet_id, cleanup.parent_id,
                           "client_b", cleanup.session_id, unverified);
  fleetapi::ReleaseStatus status;
  testing::eventually([&] {
    status = api.releaseStatus(ctx, session);
    return status.status == "quarantined";
  });
  EXPECT_EQ(status.status, "quarantined");
  EXPECT_FALSE(status.termination_verified);
  fleet = api.discover(ctx);
  EXPECT_TRUE(find(fleet.clients, "client_b")->quarantined);
  EXPECT_EQ(api2.claim(ctx, "client_b", 0ms).status, "queued");

  // Operations after the release are answered with an error for their request.
  parent.peer->writeRouted(ctx, "exec.start", "req_2", "fleet_sim", "parent_a", "client_b", "", Json::object());
  auto refused = parent.next("error");
  EXPECT_EQ(refused.request_id, "req_2");
  EXPECT_THAT(protocol::decodePayload<protocol::Error>(refused).message, HasSubstr("no claim"));

  // The cleanup is sent again on request; a verified one frees the client.
  sim.admin("POST", "/admin/cleanup", Json{{"session_id", session}});
  auto again = client.next("session.cleanup");
  EXPECT_EQ(again.session_id, session);
  auto verified = cleanupResult(true, "");
  client.peer->writeRouted(ctx, "session.cleanup.result", again.request_id, again.fleet_id, again.parent_id,
                           "client_b", again.session_id, verified);
  testing::eventually([&] {
    status = api.releaseStatus(ctx, session);
    return status.status == "released";
  });
  EXPECT_EQ(status.status, "released");
  EXPECT_TRUE(status.termination_verified);
  fleet = api.discover(ctx);
  EXPECT_FALSE(find(fleet.clients, "client_b")->quarantined);
  EXPECT_EQ(find(fleet.clients, "client_b")->current_session_id, "");
  EXPECT_EQ(api.release(ctx, session, false).status, "released");
  // The queued parent gets the client now.
  EXPECT_EQ(api2.claim(ctx, "client_b", 0ms).status, "claimed");
}

// A parent that connects again tells the clients it claims with its first
// hello on the new connection, stamped with the claim; refreshes stay at the
// relay.
TEST(RelaySimTest, AParentsNewConnectionGreetsTheClientsItClaims) {
  RelaySimProcess sim(kSeed);
  Daemon client(sim, "client", "cred-client");
  client.hello(clientHello());
  std::string session;
  {
    Daemon parent(sim, "parent", "cred-parent");
    parent.hello(parentHello());
    auto api = fleetapi::New(sim.url(), "cred-parent");
    // Claimed only once that hello is in: it came before the claim.
    ASSERT_TRUE(testing::eventually([&] {
      const protocol::FleetSnapshot fleet = api.discover(Context());
      const auto* p = find(fleet.parents, "parent_a");
      return p && p->repos.size() == 1;
    }));
    session = api.claim(Context(), "client_b", 0ms).session.id;
  }
  Daemon again(sim, "parent", "cred-parent");
  again.hello(parentHello());
  auto hello = client.next("hello");
  EXPECT_EQ(hello.fleet_id, "fleet_sim");
  EXPECT_EQ(hello.parent_id, "parent_a");
  EXPECT_EQ(hello.client_id, "client_b");
  EXPECT_EQ(hello.session_id, session);
  EXPECT_EQ(protocol::decodePayload<protocol::Hello>(hello).device_id, "parent_a");
  again.hello(parentHello());
  again.peer->writeRouted(Context(), "exec.start", "req_1", "fleet_sim", "parent_a", "client_b", "", Json::object());
  client.next("exec.start");
  int hellos = 0;
  const Json sent = sim.admin("GET", "/admin/messages?machine_id=client_b&direction=to");
  for (const auto& m : sent["messages"]) {
    if (m["type"] == "hello") ++hellos;
  }
  EXPECT_EQ(hellos, 1);
}

// A client that connects again tells the parent that claims it with its
// first hello on the new connection, stamped with the claim; refreshes stay
// at the relay.
TEST(RelaySimTest, AClientsNewConnectionGreetsTheParentThatClaimsIt) {
  RelaySimProcess sim(kSeed);
  Daemon parent(sim, "parent", "cred-parent");
  parent.hello(parentHello());
  std::string session;
  {
    Daemon client(sim, "client", "cred-client");
    client.hello(clientHello());
    auto api = fleetapi::New(sim.url(), "cred-parent");
    ASSERT_TRUE(testing::eventually([&] {
      const protocol::FleetSnapshot fleet = api.discover(Context());
      const auto* c = find(fleet.clients, "client_b");
      return c && c->online && !c->home_directory.empty();
    }));
    session = api.claim(Context(), "client_b", 0ms).session.id;
  }
  Daemon again(sim, "client", "cred-client");
  again.hello(clientHello());
  auto hello = parent.next("hello");
  EXPECT_EQ(hello.fleet_id, "fleet_sim");
  EXPECT_EQ(hello.parent_id, "parent_a");
  EXPECT_EQ(hello.client_id, "client_b");
  EXPECT_EQ(hello.session_id, session);
  EXPECT_EQ(protocol::decodePayload<protocol::Hello>(hello).device_id, "client_b");
  again.hello(clientHello());
  again.peer->writeRouted(Context(), "exec.ready", "req_1", "fleet_sim", "parent_a", "client_b", session,
                          Json::object());
  parent.next("exec.ready");
  int hellos = 0;
  const Json sent = sim.admin("GET", "/admin/messages?machine_id=parent_a&direction=to");
  for (const auto& m : sent["messages"]) {
    if (m["type"] == "hello") ++hellos;
  }
  EXPECT_EQ(hellos, 1);
}

TEST(RelaySimTest, RefusesBadInputAndKeepsServing) {
  RelaySimProcess sim(kSeed);
  sim.admin("POST", "/admin/machines",
            Json{{"role", "client"}, {"id", "client_x"}, {"fleet_id", "fleet_other"}, {"credential", "cred-x"}});
  Context ctx;

  // Unknown credentials: REST and handshake.
  EXPECT_EQ(sim.call("GET", "/v12/fleet", "", "wrong").status, 401);
  EXPECT_EQ(sim.call("GET", "/v12/fleet").status, 401);
  auto err = [&](const std::function<void()>& fn) -> std::exception_ptr {
    try {
      fn();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  auto e = err([&] { Daemon d(sim, "client", "wrong"); });
  ASSERT_NE(as<protocol::HandshakeError>(e), nullptr) << messageOf(e);
  EXPECT_EQ(as<protocol::HandshakeError>(e)->status, 401);
  // A client credential on the parent path.
  e = err([&] { Daemon d(sim, "parent", "cred-client"); });
  ASSERT_NE(as<protocol::HandshakeError>(e), nullptr);
  EXPECT_EQ(as<protocol::HandshakeError>(e)->status, 403);

  // Scripted handshake answers, then normal service again.
  for (int status : {401, 403, 404, 426, 500, 503}) {
    sim.admin("POST", "/admin/handshake", Json{{"status", status}, {"body", "maintenance\n"}, {"role", "client"}});
    e = err([&] { Daemon d(sim, "client", "cred-client"); });
    ASSERT_NE(as<protocol::HandshakeError>(e), nullptr) << status;
    EXPECT_EQ(as<protocol::HandshakeError>(e)->status, status);
    EXPECT_EQ(as<protocol::HandshakeError>(e)->body, "maintenance\n");
  }

  Daemon parent(sim, "parent", "cred-parent");
  auto api = fleetapi::New(sim.url(), "cred-parent");
  {
    // A malformed envelope ends only its own socket, with 1007.
    Daemon client(sim, "client", "cred-client");
    client.peer->conn->writeText(ctx, "this is not json\n");
    auto closed = client.ended();
    ASSERT_NE(as<protocol::ConnectionClosed>(closed), nullptr) << messageOf(closed);
    EXPECT_EQ(as<protocol::ConnectionClosed>(closed)->code, protocol::kCloseInvalidPayload);
  }
  EXPECT_EQ(api.discover(ctx).fleet_id, "fleet_sim");

  // A client of another fleet cannot be claimed or reached.
  e = err([&] { api.claim(ctx, "client_x", 0ms); });
  ASSERT_NE(as<fleetapi::HTTPStatusError>(e), nullptr) << messageOf(e);
  EXPECT_EQ(as<fleetapi::HTTPStatusError>(e)->statusCode(), 404);
  EXPECT_EQ(find(api.discover(ctx).clients, "client_x"), nullptr);
  Daemon other(sim, "client", "cred-x");
  parent.peer->writeRouted(ctx, "exec.start", "req_x", "fleet_sim", "parent_a", "client_x", "", Json::object());
  auto refused = parent.next("error");
  EXPECT_EQ(refused.request_id, "req_x");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(refused).message, "unknown client \"client_x\"");
  // Bad request bodies.
  EXPECT_EQ(sim.call("POST", "/v12/sessions/claim", "{", "cred-parent").status, 400);
  EXPECT_EQ(sim.call("POST", "/v12/sessions/claim", R"({"client_id":5})", "cred-parent").status, 400);
  EXPECT_EQ(sim.call("GET", "/v12/sessions/release-status?session_id=session_nope", "", "cred-parent").status, 404);
  EXPECT_EQ(sim.call("POST", "/v12/sessions/claim", R"({"client_id":"client_b"})", "cred-client").status, 403);
  EXPECT_EQ(sim.call("DELETE", "/v12/fleet", "", "cred-parent").status, 405);

  // An oversized header is answered, and the relay goes on serving.
  {
    auto port = static_cast<std::uint16_t>(std::stoi(sim.url().substr(sim.url().rfind(':') + 1)));
    zorv::testing::RawConnection conn(port);
    ASSERT_TRUE(conn.ok());
    conn.send("GET /v12/fleet HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n");
    auto reply = conn.readUntilClosed();
    EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply.substr(0, 80);
  }
  EXPECT_EQ(api.discover(ctx).fleet_id, "fleet_sim");
}

TEST(RelaySimTest, TestHooks) {
  RelaySimProcess sim(kSeed);
  Daemon parent(sim, "parent", "cred-parent");
  Daemon client(sim, "client", "cred-client");
  Context ctx;

  // Inject an envelope and list what the daemon was sent and what it sent.
  auto stray = protocol::newRoutedEnvelope("exec.result.ack", "req_9", "fleet_sim", "parent_a", "client_b",
                                           "session_old", Json::object());
  sim.admin("POST", "/admin/inject", Json{{"machine_id", "client_b"}, {"envelope", toJsonValue(stray)}});
  EXPECT_EQ(client.next("exec.result.ack").session_id, "session_old");
  auto sent = sim.admin("GET", "/admin/messages?machine_id=client_b");
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["type"], "exec.result.ack");
  client.hello(clientHello());
  testing::eventually(
      [&] { return !sim.admin("GET", "/admin/messages?machine_id=client_b&direction=from")["messages"].empty(); });
  EXPECT_EQ(sim.admin("GET", "/admin/messages?machine_id=client_b&direction=from")["messages"][0]["type"], "hello");

  // An oversize message makes the daemon close with 1009.
  sim.admin("POST", "/admin/inject", Json{{"machine_id", "client_b"}, {"raw_size", protocol::kMaxMessageBytes + 1}});
  EXPECT_THAT(messageOf(client.ended()), ::testing::StartsWith("failed to read JSON message: "));

  // A stalled relay stops answering pings: the keep-alive gives up.
  parent.peer->keep_alive_interval = 20ms;
  parent.peer->keep_alive_timeout = 200ms;
  // The stall starts once the relay's pending read ends, i.e. at the next hello.
  sim.admin("POST", "/admin/stall", Json{{"machine_id", "parent_a"}});
  try {
    parent.peer->keepAlive(Context().withTimeout(20s), [&](const Context& c) {
      parent.peer->writeMessage(c, "hello", "", parentHello());
    });
    ADD_FAILURE() << "keep-alive returned";
  } catch (const std::exception& err) {
    EXPECT_THAT(err.what(), ::testing::StartsWith("connection health check: "));
  }
  EXPECT_NE(parent.ended(), nullptr);

  // Dropping a socket ends the daemon's read; the drop waits until the relay
  // reads the new socket, so it cannot hit the stalled one.
  const auto parent_sent = [&] {
    return sim.admin("GET", "/admin/messages?machine_id=parent_a&direction=from")["messages"].size();
  };
  const auto sent_before = parent_sent();
  Daemon again(sim, "parent", "cred-parent");
  again.hello(parentHello());
  ASSERT_TRUE(testing::eventually([&] { return parent_sent() > sent_before; }));
  sim.admin("POST", "/admin/drop", Json{{"machine_id", "parent_a"}});
  EXPECT_NE(again.ended(), nullptr);
}

// The edge where tunnels are reached is printed at start, not only found
// through an /admin call.
TEST(RelaySimTest, PrintsItsTunnelEdgeAfterItsURL) {
  RelaySimProcess sim(kSeed);
  EXPECT_TRUE(startsWith(sim.edgeUrl(), "http://127.0.0.1:")) << sim.edgeUrl();
  EXPECT_NE(sim.edgeUrl(), sim.url());
  EXPECT_EQ(sim.edgeUrl(), sim.admin("GET", "/admin/edge")["url"]);
}

TEST(RelaySimTest, AnInstallingUpdateSucceedsOnTheReplacementsHelloNotOnARefresh) {
  RelaySimProcess sim(kSeed);
  auto view = [&] { return sim.admin("POST", "/admin/updates", Json{{"machine_id", "parent_a"}}); };
  auto waitName = [&](const std::string& name) {
    testing::eventually([&] { return view().value("name", "") == name; });
    ASSERT_EQ(view().value("name", ""), name);
  };
  auto hello = [](const std::string& name) {
    protocol::Hello h = parentHello();
    h.device_name = name;
    return h;
  };
  auto old = std::make_unique<Daemon>(sim, "parent", "cred-parent");
  old->hello(hello("alpha"));
  waitName("alpha");
  sim.admin("POST", "/admin/updates",
            Json{{"machine_id", "parent_a"},
                 {"update", Json{{"id", "upd_1"}, {"version", "v1.2.3"}, {"state", "installing"}}}});
  // The daemon being replaced refreshes its hello with that same version.
  old->hello(hello("alpha-refreshed"));
  waitName("alpha-refreshed");
  EXPECT_EQ(view()["update"]["state"], "installing");
  old.reset();
  // Its replacement connects and says hello.
  Daemon replacement(sim, "parent", "cred-parent");
  replacement.hello(hello("alpha-new"));
  waitName("alpha-new");
  EXPECT_EQ(view()["update"]["state"], "succeeded");
}

// A cleanup that was not verified is sent again on the relay's own: first
// after the base pause, doubling with each unverified attempt up to ten
// times the base. The due times are checked, not waited for.
TEST(RelaySimTest, AnUnverifiedCleanupIsSentAgainWithDoublingPauses) {
  RelaySimProcess sim(kSeed);
  Daemon client(sim, "client", "cred-client");
  client.hello(clientHello());
  auto api = fleetapi::New(sim.url(), "cred-parent");
  Context ctx;
  // Pauses long enough that each due time stands while the test reads it;
  // the next attempt is asked for at once.
  sim.admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 60000}});
  const std::string session = api.claim(ctx, "client_b", 0ms).session.id;
  api.release(ctx, session, false);
  const std::chrono::seconds pauses[] = {60s, 120s, 240s, 480s, 600s, 600s};
  std::optional<Time> previous;
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    if (n > 0) sim.admin("POST", "/admin/cleanup", Json{{"session_id", session}});
    const auto cleanup = client.next("session.cleanup");
    const Time before = Time::now();
    answerCleanup(client, cleanup, false);
    fleetapi::ReleaseStatus status;
    ASSERT_TRUE(testing::eventually([&] {
      status = api.releaseStatus(ctx, session);
      return status.status == "quarantined" && status.session.cleanup_retry_at != previous;
    }));
    const Time after = Time::now();
    EXPECT_EQ(status.session.cleanup_status, "unverified");
    EXPECT_EQ(status.session.cleanup_attempts, n + 1);
    ASSERT_TRUE(status.session.cleanup_retry_at);
    const Time due = *status.session.cleanup_retry_at;
    EXPECT_GE(due - before, pauses[n]) << due.rfc3339() << " set after " << before.rfc3339();
    EXPECT_LE(due - after, pauses[n]) << due.rfc3339() << " set before " << after.rfc3339();
    EXPECT_TRUE(find(api.discover(ctx).clients, "client_b")->quarantined);
    previous = due;
  }

  // With a short pause the relay sends the cleanup again by itself.
  sim.admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 50}});
  sim.admin("POST", "/admin/cleanup", Json{{"session_id", session}});
  answerCleanup(client, client.next("session.cleanup"), false);
  const auto retried = client.next("session.cleanup");
  EXPECT_EQ(retried.session_id, session);
  EXPECT_EQ(protocol::decodePayload<protocol::SessionCleanup>(retried).reason, "released");
  // The client stays quarantined while the retry runs.
  auto running = api.releaseStatus(ctx, session);
  EXPECT_EQ(running.status, "cleaning");
  EXPECT_FALSE(running.session.cleanup_retry_at);
  EXPECT_TRUE(find(api.discover(ctx).clients, "client_b")->quarantined);

  answerCleanup(client, retried, true);
  fleetapi::ReleaseStatus status;
  ASSERT_TRUE(testing::eventually([&] {
    status = api.releaseStatus(ctx, session);
    return status.status == "released";
  }));
  EXPECT_TRUE(status.termination_verified);
  EXPECT_EQ(status.session.cleanup_status, "verified");
  EXPECT_EQ(status.session.cleanup_attempts, 8);
  EXPECT_FALSE(status.session.cleanup_retry_at);
  EXPECT_FALSE(find(api.discover(ctx).clients, "client_b")->quarantined);
}

// A client that is away when its cleanup is due, whenever it left, keeps
// the claim quarantined as "unverified-client-offline" and gets the cleanup
// as soon as it is back and has said hello, long before the due time.
TEST(RelaySimTest, AnOfflineClientGetsItsCleanupAsSoonAsItIsBack) {
  RelaySimProcess sim(kSeed);
  sim.admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 600000}});
  auto api = fleetapi::New(sim.url(), "cred-parent");
  Context ctx;
  auto online = [&] { return find(api.discover(ctx).clients, "client_b")->online; };
  enum class Left { kBeforeTheRelease, kDuringTheCleanup, kWhileQuarantined };
  const std::pair<const char*, Left> cases[] = {{"before the release", Left::kBeforeTheRelease},
                                                {"during the cleanup", Left::kDuringTheCleanup},
                                                {"while quarantined", Left::kWhileQuarantined}};
  for (const auto& [name, left] : cases) {
    SCOPED_TRACE(name);
    auto client = std::make_unique<Daemon>(sim, "client", "cred-client");
    client->hello(clientHello());
    ASSERT_TRUE(testing::eventually(online));
    const std::string session = api.claim(ctx, "client_b", 0ms).session.id;
    if (left == Left::kBeforeTheRelease) {
      client.reset();
      ASSERT_TRUE(testing::eventually([&] { return !online(); }));
      EXPECT_EQ(api.release(ctx, session, false).status, "quarantined");
    } else {
      api.release(ctx, session, false);
      const auto cleanup = client->next("session.cleanup");
      if (left == Left::kWhileQuarantined) {
        answerCleanup(*client, cleanup, false);
        ASSERT_TRUE(testing::eventually([&] { return api.releaseStatus(ctx, session).status == "quarantined"; }));
      }
      client.reset();
    }

    fleetapi::ReleaseStatus status;
    ASSERT_TRUE(testing::eventually([&] {
      status = api.releaseStatus(ctx, session);
      return status.session.cleanup_status == "unverified-client-offline";
    }));
    EXPECT_EQ(status.status, "quarantined");
    ASSERT_TRUE(status.session.cleanup_retry_at);
    EXPECT_GT(*status.session.cleanup_retry_at, Time::now() + 60s);
    const auto fleet = api.discover(ctx);
    EXPECT_FALSE(find(fleet.clients, "client_b")->online);
    EXPECT_TRUE(find(fleet.clients, "client_b")->quarantined);
    EXPECT_EQ(find(fleet.clients, "client_b")->current_session_id, session);

    client = std::make_unique<Daemon>(sim, "client", "cred-client");
    client->hello(clientHello());
    const auto cleanup = client->next("session.cleanup");
    EXPECT_EQ(cleanup.session_id, session);
    answerCleanup(*client, cleanup, true);
    ASSERT_TRUE(testing::eventually([&] { return api.releaseStatus(ctx, session).status == "released"; }));
    EXPECT_FALSE(find(api.discover(ctx).clients, "client_b")->quarantined);
  }
}

// A quarantine outlives the relay: the due time is kept, a cleanup the
// relay was waiting for when it ended counts as unverified, and each
// client gets its cleanup when it connects to the restarted relay.
TEST(RelaySimTest, QuarantineSurvivesARestart) {
  const testing::TempDir dir;  // outlives the relays that write to it
  std::vector<std::string> args = kSeed;
  args.insert(args.end(), {"--machine", "client:client_c:cred-c:charlie", "--state-dir", dir.path()});
  auto api = [](const RelaySimProcess& sim) { return fleetapi::New(sim.url(), "cred-parent"); };
  Context ctx;
  std::string away;     // released while its client was away: due at once
  std::string running;  // its cleanup was running when the relay ended
  Time due;
  {
    RelaySimProcess sim(args);
    sim.admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 1}});
    away = api(sim).claim(ctx, "client_b", 0ms).session.id;
    api(sim).release(ctx, away, false);
    due = api(sim).releaseStatus(ctx, away).session.cleanup_retry_at.value_or(Time());
    Daemon charlie(sim, "client", "cred-c");
    charlie.hello(clientHello());
    running = api(sim).claim(ctx, "client_c", 0ms).session.id;
    api(sim).release(ctx, running, false);
    charlie.next("session.cleanup");
    // Ended without a word to anyone, as a crash would.
    ASSERT_EQ(::kill(sim.pid(), SIGKILL), 0);
    sim.stop();
  }
  RelaySimProcess sim(args);
  auto before = api(sim).releaseStatus(ctx, away);
  EXPECT_EQ(before.status, "quarantined");
  EXPECT_EQ(before.session.cleanup_status, "unverified-client-offline");
  ASSERT_TRUE(before.session.cleanup_retry_at);
  EXPECT_EQ(*before.session.cleanup_retry_at, due);
  EXPECT_LT(due, Time::now());
  auto cut = api(sim).releaseStatus(ctx, running);
  EXPECT_EQ(cut.status, "quarantined");
  EXPECT_EQ(cut.session.cleanup_status, "unverified-client-offline");
  EXPECT_TRUE(cut.session.cleanup_retry_at);

  for (const auto& [credential, session] : {std::pair{"cred-client", away}, std::pair{"cred-c", running}}) {
    Daemon client(sim, "client", credential);
    client.hello(clientHello());
    const auto cleanup = client.next("session.cleanup");
    EXPECT_EQ(cleanup.session_id, session);
    answerCleanup(client, cleanup, true);
    ASSERT_TRUE(testing::eventually([&] { return api(sim).releaseStatus(ctx, session).status == "released"; }));
  }
}

// `session claim --wait` takes only an active claim as granted: an earlier
// claim of this parent that is still quarantined is passed over until the
// relay's retry verifies that cleanup and a new claim is granted.
TEST(RelaySimTest, ClaimWaitPassesOverThisParentsQuarantinedClaim) {
  testing::Fleet fleet({.start_parent = false,
                        .start_client = false,
                        .relay_args = {"--machine", "client:client_s:cred-s:scripted"}});
  auto& sim = fleet.relay();
  sim.admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 600000}});
  Daemon client(sim, "client", "cred-s");
  client.hello(clientHello());
  auto claimed = fleet.runParent({"--json", "session", "claim", "client_s"});
  ASSERT_EQ(claimed.code, 0) << claimed.err;
  const std::string old = parseJson(claimed.out)["session"]["id"].get<std::string>();

  testing::ZorvProcess release({"session", "release", old}, fleet.parentEnv(), fleet.dir(),
                               {.cwd = fleet.parentHome()});
  answerCleanup(client, client.next("session.cleanup"), false);
  EXPECT_EQ(release.wait(std::chrono::seconds(60)), 1);
  EXPECT_TRUE(release.err().starts_with("error: client cleanup was not verified; client is quarantined; the client "
                                        "agent's log names the processes that keep it so"))
      << release.err();

  auto waited = fleet.runParent({"session", "claim", "client_s", "--wait", "3s"});
  EXPECT_EQ(waited.code, 1);
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(waited.err, "error: timed out waiting for the client claim\n");

  // The relay's own retry verifies the cleanup: a waiting claim is granted.
  // (Its wait stays below the relay request's time limit.)
  testing::ZorvProcess claim({"--json", "session", "claim", "client_s", "--wait", "25s"}, fleet.parentEnv(),
                             fleet.dir(), {.cwd = fleet.parentHome()});
  sim.admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 50}});
  sim.admin("POST", "/admin/cleanup", Json{{"session_id", old}});
  answerCleanup(client, client.next("session.cleanup"), false);
  answerCleanup(client, client.next("session.cleanup"), true);
  ASSERT_EQ(claim.wait(std::chrono::seconds(120)), 0) << claim.err();
  const Json granted = parseJson(claim.out());
  EXPECT_EQ(granted["status"], "claimed");
  EXPECT_EQ(granted["session"]["state"], "active");
  EXPECT_NE(granted["session"]["id"], old);
}

TEST(RelaySimTest, StateFolderSurvivesRestartAndStopIsClean) {
  char tmpl[] = "/tmp/relay-sim-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string credential;
  {
    RelaySimProcess sim({"--state-dir", dir});
    credential = sim.admin("POST", "/admin/machines", Json{{"role", "parent"}, {"id", "parent_kept"}})["credential"];
    EXPECT_EQ(sim.call("GET", "/v12/fleet", "", credential).status, 200);
    EXPECT_EQ(sim.call("POST", "/v12/machines/pause", R"({"paused":"yes"})", credential).status, 400);
    EXPECT_EQ(sim.call("POST", "/v12/machines/pause", R"({"paused":true})", credential).status, 200);
    int status = sim.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The credential itself is not written down, only its digest.
  std::string saved = readFile(dir + "/relay-state.json");
  EXPECT_EQ(saved.find(credential), std::string::npos);
  RelaySimProcess again({"--state-dir", dir});
  auto reply = again.call("GET", "/v12/fleet", "", credential);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["caller_id"], "parent_kept");
  EXPECT_EQ(reply.json()["parents"][0]["paused"], true);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv
