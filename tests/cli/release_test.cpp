// Claim release with verified cleanup against a scripted relay: matching the
// target, the watch over release states, retries and their limits.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "cli/release.h"
#include "support/http_server.h"

namespace zorv::cli {
namespace {

using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

Json claim(const std::string& id, const std::string& client, const std::string& parent, const std::string& state,
           const std::string& cleanup = "") {
  Json c = {{"id", id},       {"parent_id", parent}, {"client_id", client}, {"state", state},
            {"claimed_at", "2026-01-01T00:00:00Z"}, {"idle_deadline", "2026-01-01T01:00:00Z"}};
  if (!cleanup.empty()) c["cleanup_status"] = cleanup;
  return c;
}

Json fleet(std::vector<Json> sessions) {
  return {{"fleet_id", "fleet_1"},
          {"caller_id", "parent_1"},
          {"parents", Json::array()},
          {"clients", Json::array({{{"id", "client_a"}, {"name", "Build-Box"}}, {{"id", "client_b"}, {"name", "other"}}})},
          {"sessions", sessions}};
}

Json status(const std::string& word, Json session = Json::object(), bool verified = false) {
  return {{"status", word}, {"session", session}, {"termination_verified", verified}};
}

// The relay's fleet reply, then its release-status replies in order (the
// last one repeats); release requests answer with release_reply.
struct FakeRelay {
  Json fleet_reply;
  std::deque<TestResponse> statuses;
  TestResponse release_reply{200, "", R"({"status":"cleanup_pending","session":{}})"};
  std::function<void()> on_status;  // runs as a release-status request arrives
  std::mutex mu;
  zorv::testing::TestServer server{[this](const TestRequest& r) -> TestResponse {
    std::lock_guard lock(mu);
    if (r.path() == "/v12/fleet") return TestResponse(200, "", dumpJson(fleet_reply));
    if (r.path() == "/v12/sessions/release") return release_reply;
    if (r.path() == "/v12/sessions/release-status") {
      if (on_status) on_status();
      TestResponse next = statuses.front();
      if (statuses.size() > 1) statuses.pop_front();
      return next;
    }
    return TestResponse(404, "", R"({"error":"no route"})");
  }};
  fleetapi::Client api = fleetapi::New(server.url(), "cred");

  void script(std::vector<Json> replies) {
    for (auto& j : replies) statuses.emplace_back(200, "", dumpJson(j));
  }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path() == path;
    return n;
  }
};

// Retries without the real second, still ending with the context.
void quickWait(const Context& ctx) {
  if (!sleepFor(ctx, std::chrono::milliseconds(5))) ctx.throwIfDone();
}

ReleaseOutcome release(FakeRelay& relay, const std::string& target) {
  Context ctx = Context().withTimeout(60s);
  return releaseV12Claim(ctx, relay.api, target, quickWait);
}

// The run is cut at its waits-th wait, however slow the machine: a deadline
// in time could end it before its first request.
ReleaseOutcome releaseCutAtWait(FakeRelay& relay, const std::string& target, int waits) {
  Context ctx = Context().withTimeout(60s);
  int seen = 0;
  return releaseV12Claim(ctx, relay.api, target, [&](const Context& c) {
    if (++seen >= waits) c.cancel();
    quickWait(c);
  });
}

std::string message(const ReleaseOutcome& o) { return o.error ? messageOf(o.error) : "<none>"; }

// What an ending without a verdict adds: where the answer can be read later.
const std::string kReadLater = "; read it again later with `zorv session status session_1`";

TEST(ReleaseClaim, MatchesByIDOrNameAndWatchesToVerifiedRelease) {
  Json mine = claim("session_1", "client_a", "parent_1", "active");
  for (std::string target : {"session_1", "client_a", "build-box", "BUILD-BOX"}) {
    FakeRelay relay;
    relay.fleet_reply = fleet({mine});
    relay.script({status("active", mine), status("cleaning", claim("session_1", "client_a", "parent_1", "cleaning")),
                  status("released", claim("session_1", "client_a", "parent_1", "released"), true)});
    auto out = release(relay, target);
    EXPECT_EQ(message(out), "<none>") << target;
    EXPECT_EQ(out.result.status, "released");
    EXPECT_EQ(out.result.session.id, "session_1");
    EXPECT_EQ(out.result.session.cleanup_status, "verified");
    EXPECT_TRUE(out.result.session.termination_verified);
    EXPECT_EQ(relay.count("/v12/sessions/release"), 1) << target;
    auto reqs = relay.server.requests();
    EXPECT_EQ(reqs.back().target, "/v12/sessions/release-status?session_id=session_1");
  }
  // Ids must match exactly.
  FakeRelay relay;
  relay.fleet_reply = fleet({mine});
  relay.script({status("unknown")});
  EXPECT_EQ(message(release(relay, "SESSION_1")),
            "session was not found and verified cleanup could not be established: no claim is held on \"SESSION_1\", "
            "so there is nothing to release; `zorv sessions` lists the current claims");
}

TEST(ReleaseClaim, RefusesWithoutReleasing) {
  struct Case {
    std::string name;
    std::vector<Json> sessions;
    std::string target;
    std::string error;
  } cases[] = {
      {"two matches", {claim("session_1", "client_a", "parent_1", "active"), claim("client_a", "client_b", "parent_1", "active")},
       "client_a", "more than one session matched; use the session ID"},
      {"another parent", {claim("session_1", "client_a", "parent_2", "active")}, "session_1",
       "session belongs to another parent"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.fleet_reply = fleet(c.sessions);
    relay.script({status("active")});
    auto out = release(relay, c.target);
    EXPECT_EQ(message(out), c.error) << c.name;
    EXPECT_EQ(out.result.status, "cleanup_unknown");
    EXPECT_EQ(relay.server.requestCount(), 1u) << c.name << ": one fleet read only";
  }
}

TEST(ReleaseClaim, TargetOutsideTheInventory) {
  Json gone = claim("session_9", "client_a", "parent_1", "released", "verified");
  const std::string not_held =
      "session was not found and verified cleanup could not be established: no claim is held on \"session_9\", so "
      "there is nothing to release; `zorv sessions` lists the current claims";
  struct Case {
    TestResponse reply;
    std::string error;
  } cases[] = {
      {TestResponse(200, "", dumpJson(status("released", gone, true))), "<none>"},
      {TestResponse(200, "", dumpJson(status("released", gone, false))),
       "session was not found and verified cleanup could not be established"},
      {TestResponse(200, "", dumpJson(status("quarantined", gone))),
       "session was not found and verified cleanup could not be established"},
      // Nothing held: the relay knows no such session.
      {TestResponse(200, "", dumpJson(status("unknown"))), not_held},
      {TestResponse(404, "", R"({"error":"unknown session \"session_9\""})"), not_held},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.fleet_reply = fleet({});
    relay.statuses.push_back(c.reply);
    auto out = release(relay, "session_9");
    EXPECT_EQ(message(out), c.error);
    if (c.error == "<none>") {
      EXPECT_EQ(out.result.status, "released");
      EXPECT_EQ(out.result.session.id, "session_9");
    }
    EXPECT_EQ(relay.count("/v12/sessions/release"), 0);
  }
}

TEST(ReleaseClaim, WatchOutcomes) {
  Json mine = claim("session_1", "client_a", "parent_1", "active");
  Json released = claim("session_1", "client_a", "parent_1", "released", "verified");
  struct Case {
    std::string name;
    std::vector<Json> replies;
    std::string error;
    std::string status;
  } cases[] = {
      {"active resets the unknown count",
       {status("unknown"), status("unknown"), status("active", mine), status("unknown"), status("unknown"),
        status("released", released, true)},
       "<none>", "released"},
      {"three unknowns", {status("unknown")}, "session disappeared without verified cleanup evidence; inspect relay state",
       "cleanup_unknown"},
      {"released without proof", {status("released", released, false)}, "unexpected cleanup status \"released\"",
       "cleanup_unknown"},
      {"quarantined", {status("quarantined", claim("session_1", "client_a", "parent_1", "quarantined", "unverified"))},
       "client cleanup was not verified; client is quarantined; the client agent's log names the processes that keep "
       "it so and how to end them (its warning \"fleet session cleanup NOT verified; client remains quarantined\"); "
       "once they are gone the relay's next cleanup verifies, as `zorv session status session_1` shows",
       "cleanup_unverified"},
      {"odd word", {status("paused", mine)}, "unexpected cleanup status \"paused\"", "cleanup_unknown"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.fleet_reply = fleet({mine});
    relay.script(c.replies);
    auto out = release(relay, "session_1");
    EXPECT_EQ(message(out), c.error) << c.name;
    EXPECT_EQ(out.result.status, c.status) << c.name;
  }
}

TEST(ReleaseClaim, ActiveClaimGetsItsReleaseRequestRepeated) {
  Json mine = claim("session_1", "client_a", "parent_1", "active");
  FakeRelay relay;
  relay.fleet_reply = fleet({mine});
  relay.script({status("active", mine), status("active", mine), status("active", mine),
                status("released", claim("session_1", "client_a", "parent_1", "released", "verified"), true)});
  auto out = release(relay, "session_1");
  EXPECT_EQ(message(out), "<none>");
  EXPECT_EQ(relay.count("/v12/sessions/release"), 3);
  auto reqs = relay.server.requests();
  for (const auto& r : reqs) {
    if (r.path() == "/v12/sessions/release") {
      EXPECT_EQ(parseJson(r.body)["target"], "session_1");
    }
  }

  // A refused release request is final and leaves the status unknown.
  FakeRelay refused;
  refused.fleet_reply = fleet({mine});
  refused.script({status("active", mine)});
  refused.release_reply = TestResponse(403, "", R"({"error":"forbidden"})");
  auto r = release(refused, "session_1");
  EXPECT_EQ(message(r).rfind("request release: ", 0), 0u) << message(r);
  EXPECT_EQ(r.result.status, "cleanup_unknown");

  // After an accepted request, a cut wait keeps "cleanup_pending".
  FakeRelay pending;
  pending.fleet_reply = fleet({mine});
  pending.script({status("cleaning", claim("session_1", "client_a", "parent_1", "cleaning"))});
  auto p = releaseCutAtWait(pending, "session_1", 1);
  EXPECT_EQ(p.result.status, "cleanup_pending");
  EXPECT_EQ(message(p), "wait for verified release: context canceled" + kReadLater);
}

TEST(ReleaseClaim, RetriesUntilTheDeadlineOnlyForRetryableFailures) {
  Json mine = claim("session_1", "client_a", "parent_1", "active");
  for (int code : {429, 503}) {
    FakeRelay relay;
    relay.fleet_reply = fleet({mine});
    relay.statuses.emplace_back(code, "", R"({"error":"busy"})");
    auto out = releaseCutAtWait(relay, "session_1", 5);
    std::string m = message(out);
    EXPECT_EQ(m, "wait for cleanup status: context canceled" + kReadLater);
    EXPECT_EQ(relay.count("/v12/sessions/release-status"), 5);
  }
  FakeRelay relay;
  relay.fleet_reply = fleet({mine});
  relay.statuses.emplace_back(404, "", R"({"error":"no such session"})");
  auto out = release(relay, "session_1");
  EXPECT_EQ(message(out).rfind("check cleanup status: ", 0), 0u) << message(out);
  EXPECT_FALSE(message(out).ends_with(kReadLater)) << "a session the relay refuses has nothing to read later";
  EXPECT_EQ(relay.count("/v12/sessions/release-status"), 1);

  // The deadline during a request.
  FakeRelay cut;
  cut.fleet_reply = fleet({mine});
  cut.statuses.emplace_back(503, "", R"({"error":"busy"})");
  Context ctx = Context().withTimeout(60s);
  cut.on_status = [&] { ctx.cancel(); };
  auto during = releaseV12Claim(ctx, cut.api, "session_1", quickWait);
  EXPECT_EQ(message(during).rfind("check cleanup status: ", 0), 0u) << message(during);
  EXPECT_TRUE(message(during).ends_with(kReadLater)) << message(during);

  // An offline client's quarantine is watched until the deadline.
  FakeRelay offline;
  offline.fleet_reply = fleet({mine});
  offline.script({status("quarantined", claim("session_1", "client_a", "parent_1", "quarantined", "unverified-client-offline"))});
  auto q = releaseCutAtWait(offline, "session_1", 5);
  EXPECT_EQ(q.result.status, "cleanup_unverified");
  EXPECT_EQ(message(q), "client cleanup was not verified; client is quarantined" + kReadLater);
  EXPECT_EQ(offline.count("/v12/sessions/release-status"), 5);
}

TEST(ReleaseClaim, RetryableErrors) {
  auto http = [](int code) { return std::make_exception_ptr(wrap("outer", std::make_exception_ptr(fleetapi::HTTPStatusError(code, "x")))); };
  EXPECT_TRUE(retryableReleaseError(http(429)));
  EXPECT_TRUE(retryableReleaseError(http(500)));
  EXPECT_TRUE(retryableReleaseError(http(503)));
  EXPECT_FALSE(retryableReleaseError(http(404)));
  EXPECT_FALSE(retryableReleaseError(http(409)));
  EXPECT_TRUE(retryableReleaseError(std::make_exception_ptr(fleetapi::TransportError("Get: refused", false, true))));
  EXPECT_FALSE(retryableReleaseError(std::make_exception_ptr(Error("decode relay response: bad"))));
}

}  // namespace
}  // namespace zorv::cli
