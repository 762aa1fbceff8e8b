// Session commands: the status read's checks and its error texts, the claim
// wait, and the records printed beside failures.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "cli/session.h"
#include "cli/testing.h"
#include "cli/fake_daemon.h"

namespace zorv::cli {
namespace {

using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

protocol::Claim claimOf(const std::string& id, const std::string& parent, const std::string& state,
                        const std::string& cleanup = "", bool verified = false) {
  protocol::Claim c;
  c.id = id;
  c.parent_id = parent;
  c.client_id = "client_a";
  c.state = state;
  c.cleanup_status = cleanup;
  c.termination_verified = verified;
  return c;
}

fleetapi::ReleaseStatus rs(const std::string& word, protocol::Claim session, bool verified = false) {
  return fleetapi::ReleaseStatus{word, std::move(session), verified};
}

void quickWait(const Context& ctx) {
  if (!sleepFor(ctx, std::chrono::milliseconds(5))) ctx.throwIfDone();
}

TEST(SessionStatus, ConsistencyTable) {
  const std::string id = "session_1";
  struct Case {
    std::string name;
    fleetapi::ReleaseStatus reply;
    std::string next_action;  // empty: the read fails
  } cases[] = {
      {"unknown", rs("unknown", {}),
       "Preserve quarantine and stop client work; missing or inconsistent evidence does not prove cleanup."},
      {"released", rs("released", claimOf(id, "parent_1", "released", "verified", true), true),
       "This session has verified release evidence. Discover current client availability before further work."},
      {"active", rs("active", claimOf(id, "parent_1", "active")),
       "Session remains active. This read did not request release or change the claim."},
      {"cleaning", rs("cleaning", claimOf(id, "parent_1", "cleaning")),
       "Wait for verified cleanup and read this exact session again; do not bypass quarantine."},
      {"quarantined", rs("quarantined", claimOf(id, "parent_1", "quarantined", "unverified")),
       "Cleanup recovery is pending. The relay retries automatically; read this session after cleanup_retry_at or "
       "reconnect. For older relays, retry release of this exact owned session. Do not clear the flag or replay work."},
      {"another session", rs("active", claimOf("session_2", "parent_1", "active")), ""},
      {"another parent", rs("active", claimOf(id, "parent_2", "active")), ""},
      {"state differs", rs("active", claimOf(id, "parent_1", "cleaning")), ""},
      {"released unverified cleanup", rs("released", claimOf(id, "parent_1", "released", "pending", true), true), ""},
      {"released without top-level proof", rs("released", claimOf(id, "parent_1", "released", "verified", true)), ""},
      {"active yet verified", rs("active", claimOf(id, "parent_1", "active"), true), ""},
      {"active with verified session", rs("active", claimOf(id, "parent_1", "active", "", true)), ""},
      {"active without session", rs("active", {}), ""},
      {"odd word", rs("paused", claimOf(id, "parent_1", "paused")), ""},
  };
  for (const auto& c : cases) {
    auto request = [&](const Context&, const std::string& sid) {
      EXPECT_EQ(sid, id);
      return c.reply;
    };
    try {
      auto r = readSessionStatus(Context(), request, id, "parent_1", quickWait);
      EXPECT_EQ(r.next_action, c.next_action) << c.name;
      EXPECT_EQ(r.session_id, id);
      EXPECT_EQ(toJsonValue(r.release), toJsonValue(c.reply));
    } catch (const std::exception& e) {
      EXPECT_EQ("", c.next_action) << c.name << ": " << e.what();
      EXPECT_EQ(sessionStatusError(std::current_exception()),
                "session status could not be verified; check parent connectivity and response consistency");
    }
  }
}

TEST(SessionStatus, RetriesAndErrorTexts) {
  int calls = 0;
  auto busy = [&](const Context&, const std::string&) -> fleetapi::ReleaseStatus {
    ++calls;
    throw fleetapi::HTTPStatusError(503, "relay request failed (503 Service Unavailable): busy");
  };
  Context ctx = Context().withTimeout(100ms);
  std::exception_ptr err;
  try {
    readSessionStatus(ctx, busy, "session_1", "parent_1", quickWait);
  } catch (...) {
    err = std::current_exception();
  }
  EXPECT_GT(calls, 2);
  EXPECT_EQ(sessionStatusError(err), "session status read deadline reached; cleanup remains unverified");

  calls = 0;
  auto missing = [&](const Context&, const std::string&) -> fleetapi::ReleaseStatus {
    ++calls;
    throw fleetapi::HTTPStatusError(404, "relay request failed (404 Not Found): gone");
  };
  try {
    readSessionStatus(Context(), missing, "session_1", "parent_1", quickWait);
  } catch (...) {
    err = std::current_exception();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sessionStatusError(err), "session status read failed (HTTP 404); cleanup remains unverified");

  Context cancelled;
  cancelled.cancel();
  try {
    readSessionStatus(cancelled, missing, "session_1", "parent_1", quickWait);
  } catch (...) {
    err = std::current_exception();
  }
  EXPECT_EQ(sessionStatusError(err), "session status read was cancelled; cleanup remains unverified");
}

// A relay behind the fake daemon's pass-through: claim replies, fleet
// snapshots and release-status replies as the test sets them.
struct Relay {
  std::mutex mu;
  Json claim_reply;
  Json fleet_reply;
  Json status_reply;
  int status_code = 200;
  FakeDaemon daemon{[this](const TestRequest& r) -> TestResponse {
    std::lock_guard lock(mu);
    std::string path = r.path();
    if (path == "/v12/control/relay/v12/sessions/claim") return TestResponse(200, "", dumpJson(claim_reply));
    if (path == "/v12/control/relay/v12/fleet") return TestResponse(200, "", dumpJson(fleet_reply));
    if (path == "/v12/control/relay/v12/sessions/release-status") {
      return TestResponse(status_code, "", dumpJson(status_reply));
    }
    return TestResponse(404, "", R"({"error":"unsupported parent relay endpoint"})");
  }};
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : daemon.server.requests()) n += r.path() == "/v12/control/relay" + path;
    return n;
  }
};

TEST(SessionClaim, QueuedClaimWaitsForThisParentsGrant) {
  Relay relay;
  relay.claim_reply = {{"status", "queued"}, {"session", Json::object()}, {"position", 2}};
  Json other = toJsonValue(claimOf("session_x", "parent_2", "active"));
  Json mine = toJsonValue(claimOf("session_1", "parent_1", "active"));
  relay.fleet_reply = {{"fleet_id", "fleet_1"},
                       {"caller_id", "parent_1"},
                       {"clients", Json::array({{{"id", "client_a"}, {"name", "Build-Box"}}})},
                       {"sessions", Json::array({other, mine})}};
  auto api = fleetapi::New(relay.daemon.server.url(), "tok");
  api.base_url += "/v12/control/relay";
  auto got = claimWithWait(Context(), api, "build-box", 1s, 10ms);
  EXPECT_EQ(got.status, "claimed");
  EXPECT_EQ(got.session.id, "session_1");
  EXPECT_EQ(got.position, 2);
  auto reqs = relay.daemon.server.requests();
  EXPECT_EQ(parseJson(reqs[0].body), (Json{{"client_id", "build-box"}, {"wait_ms", 1000}}));

  // Only another parent's claim, or an earlier claim of this parent still
  // cleaning up: the wait runs out.
  relay.fleet_reply["sessions"] =
      Json::array({other, toJsonValue(claimOf("session_0", "parent_1", "quarantined", "unverified")),
                   toJsonValue(claimOf("session_2", "parent_1", "cleaning", "pending"))});
  auto start = std::chrono::steady_clock::now();
  try {
    claimWithWait(Context(), api, "client_a", 100ms, 10ms);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "timed out waiting for the client claim");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Without a wait a queued reply is printed as it came.
  std::size_t fleet_reads = relay.count("/v12/fleet");
  auto r = runRoot({"--json", "session", "claim", "client_a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"status":"queued","session":{"id":"","parent_id":"","client_id":"","state":"","claimed_at":"0001-01-01T00:00:00Z","idle_deadline":"0001-01-01T00:00:00Z"},"position":2})"
                   "\n");
  EXPECT_EQ(relay.count("/v12/fleet"), static_cast<int>(fleet_reads));

  // A wait beyond what the clock holds waits for the grant, with no deadline
  // that wrapped into the past.
  relay.fleet_reply["sessions"] = Json::array({other, mine});
  for (auto wait : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1ms}) {
    EXPECT_EQ(claimWithWait(Context(), api, "build-box", wait, 10ms).session.id, "session_1");
  }
}

TEST(SessionClaim, TextLineShowsTheIdleDeadlineInLocalTime) {
  zorv::testing::ScopedEnv tz("TZ", "UTC");
  Relay relay;
  Json granted = toJsonValue(claimOf("session_1", "parent_1", "active"));
  granted["idle_deadline"] = "2026-03-01T10:20:30.5Z";
  relay.claim_reply = {{"status", "claimed"}, {"session", granted}};
  auto r = runRoot({"session", "claim", "client_a"});
  EXPECT_EQ(r.out, "Session session_1 claims client client_a until 2026-03-01T10:20:30Z when idle.\n");
}

// A queued claim is no claim: its text line says so instead of naming a
// session that does not exist.
TEST(SessionClaim, QueuedReplyIsNotPrintedAsAClaim) {
  Relay relay;
  struct Case {
    Json reply;
    std::string line;
  } cases[] = {
      {{{"status", "queued"}, {"session", Json::object()}, {"position", 2}},
       "Client client_a is not claimed yet: this parent's claim is queued at position 2.\n"},
      {{{"status", "queued"}, {"session", {{"client_id", "client_b"}, {"state", "queued"}}}},
       "Client client_b is not claimed yet: this parent's claim is queued.\n"},
  };
  for (const auto& c : cases) {
    relay.claim_reply = c.reply;
    auto r = runRoot({"session", "claim", "client_a"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
  }
}

TEST(SessionCommands, StatusAndReleasePrintRecordsBesideFailures) {
  Relay relay;
  // A reply about another parent's claim is refused and shown as unknown.
  relay.status_reply = toJsonValue(rs("active", claimOf("session_1", "parent_2", "active")));
  auto r = runRoot({"--json", "session", "status", "session_1"});
  EXPECT_EQ(r.code, 1);
  const std::string why = "session status could not be verified; check parent connectivity and response consistency";
  EXPECT_EQ(r.out, R"({"status":"unknown","session":{"id":"","parent_id":"","client_id":"","state":"","claimed_at":"0001-01-01T00:00:00Z","idle_deadline":"0001-01-01T00:00:00Z"},"termination_verified":false,"session_id":"session_1","next_action":"Preserve quarantine and stop client work; missing or inconsistent evidence does not prove cleanup.","error":")" +
                       why + "\"}\n");
  EXPECT_EQ(r.err, R"({"error":")" + why + R"(","type":"error"})" "\n");

  relay.status_reply = toJsonValue(rs("active", claimOf("session_1", "parent_1", "active")));
  auto ok = runRoot({"session", "status", "session_1"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out,
            "Session session_1: active; termination_verified=false\n"
            "Session remains active. This read did not request release or change the claim.\n");

  relay.status_code = 404;
  EXPECT_EQ(runRoot({"session", "status", "session_1"}).err,
            "error: session status read failed (HTTP 404); cleanup remains unverified\n");

  std::size_t before = relay.daemon.server.requestCount();
  for (std::string bad : {std::string("client_a"), "session_" + std::string(129, 'a'), std::string("session_a.b")}) {
    EXPECT_EQ(runRoot({"session", "status", bad}).err, "error: use the exact session_ ID, not a client name or ID\n");
  }
  EXPECT_EQ(relay.daemon.server.requestCount(), before);

  // Release of another parent's claim: the record and the error, exit 1.
  relay.fleet_reply = {{"fleet_id", "fleet_1"},
                       {"caller_id", "parent_1"},
                       {"sessions", Json::array({toJsonValue(claimOf("session_9", "parent_2", "active"))})}};
  auto rel = runRoot({"--json", "session", "release", "session_9"});
  EXPECT_EQ(rel.code, 1);
  Json printed = parseJson(rel.out);
  EXPECT_EQ(printed["status"], "cleanup_unknown");
  EXPECT_EQ(printed["error"], "session belongs to another parent");
  EXPECT_EQ(rel.err, R"({"error":"session belongs to another parent","type":"error"})" "\n");
  auto text = runRoot({"session", "release", "session_9"});
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "error: session belongs to another parent\n");
}

}  // namespace
}  // namespace zorv::cli
