#include "fleetapi/enrollment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "core/io.h"
#include "fleetapi/client.h"
#include "support/script.h"
#include "support/temp_env.h"
#include "support/http_server.h"
#include "support/eventually.h"

namespace zorv::fleetapi {
namespace {

using namespace std::chrono_literals;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// One scripted poll outcome.
struct Step {
  Step(std::string s, int code = 0, std::string r = "x", std::string k = "")
      : status(std::move(s)), http(code), reason(std::move(r)), kind(std::move(k)) {}
  std::string status;  // a reply status, or "" for a failure
  int http;            // failure: HTTPStatusError code
  std::string reason;  // failure: relay reason
  std::string kind;    // failure without code: "network", "eof", "other"
  std::string line;    // failure: the status line's text after the code
};

EnrollmentResult pendingResult() {
  EnrollmentResult r;
  r.status = "pending";
  return r;
}

Step pending() { return {"pending"}; }
Step approved() { return {"approved"}; }
Step http(int code, std::string reason = "x") { return {"", code, std::move(reason)}; }
Step statusLine(int code, std::string line, std::string reason) {
  Step s("", code, std::move(reason));
  s.line = std::move(line);
  return s;
}
Step fails(std::string kind) { return {"", 0, "", std::move(kind)}; }

struct PollRun {
  std::vector<std::chrono::seconds> delays;
  int polls = 0;
  std::string error;
};

// Runs the poll loop on a fake clock that only the waits advance.
PollRun runSchedule(std::int64_t interval, std::vector<Step> steps, std::chrono::seconds lifetime = 3600s,
                 std::function<void(Time&)> during_poll = {}) {
  Time clock = Time::parseRfc3339("2026-01-01T00:00:00Z");
  EnrollmentStart start{"dev", "USER-1", "https://relay.example/approve", clock + lifetime, interval};
  PollRun run;
  std::deque<Step> script(steps.begin(), steps.end());
  auto poll = [&](const Context&) {
    ++run.polls;
    if (during_poll) during_poll(clock);
    Step s = script.empty() ? pending() : script.front();
    if (!script.empty()) script.pop_front();
    if (!s.status.empty()) {
      EnrollmentResult r;
      r.status = s.status;
      if (s.status == "approved") r = {"approved", "fleet_1", "client_1", "cred", "", ""};
      return r;
    }
    if (s.http) {
      throw HTTPStatusError(s.http, "relay request failed (" + std::to_string(s.http) + s.line + "): " + s.reason,
                            s.reason);
    }
    if (s.kind == "network") throw TransportError("Post \"http://127.0.0.1:1/v12/enrollment/poll\": refused", false, true);
    if (s.kind == "eof") throw wrap("decode relay response", std::make_exception_ptr(EndOfFile()));
    throw Error("decode relay response: EnrollmentResult.status: expected a string");
  };
  auto wait = [&](const Context&, std::chrono::nanoseconds d) {
    run.delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    clock = clock + d;
  };
  try {
    pollEnrollment(Context(), poll, wait, start, [&] { return clock; });
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  return run;
}

using Delays = std::vector<std::chrono::seconds>;

TEST(EnrollmentPollTest, Schedule) {
  struct Case {
    std::string name;
    std::int64_t interval;
    std::vector<Step> steps;
    Delays delays;
    std::string error;
  } cases[] = {
      {"interval 0 means 2 s", 0, {pending(), pending(), approved()}, {2s, 2s}, ""},
      {"negative interval", -4, {pending(), approved()}, {2s}, ""},
      {"interval kept", 7, {pending(), approved()}, {7s}, ""},
      {"interval 30", 30, {pending(), approved()}, {30s}, ""},
      {"interval clamped", 31, {pending(), approved()}, {30s}, ""},
      {"backoff 2 4 8 10 under interval 1", 1,
       {http(503), fails("network"), fails("eof"), http(429), http(520), approved()}, {2s, 4s, 8s, 10s, 10s}, ""},
      {"backoff never below interval", 5, {http(503), http(503), http(503), http(503), approved()}, {5s, 5s, 8s, 10s}, ""},
      {"pending resets backoff", 5,
       {http(502), http(502), pending(), http(504), http(504), http(504), approved()}, {5s, 5s, 5s, 5s, 5s, 8s}, ""},
      {"428 authorization_pending is pending", 3, {http(428, "authorization_pending"), http(503), approved()}, {3s, 3s}, ""},
      {"interval 30 wins", 30, {http(503), http(503), http(503), http(503), approved()}, {30s, 30s, 30s, 30s}, ""},
      {"428 without the word", 3, {http(428, "slow down")}, {}, "enrollment polling failed (HTTP 428)"},
      {"428 with the word in its status line only", 3, {statusLine(428, " authorization_pending", "slow down")}, {},
       "enrollment polling failed (HTTP 428)"},
      {"410 is terminal", 3, {pending(), http(410)}, {3s},
       "enrollment code expired or credential delivery was already acknowledged or consumed; check enrollment before "
       "requesting a new code"},
      {"404 is terminal", 3, {http(404)}, {}, "enrollment polling failed (HTTP 404)"},
      {"501 is terminal", 3, {http(501)}, {}, "enrollment polling failed (HTTP 501)"},
      {"unexpected status", 3, {Step{"denied"}}, {}, "relay returned an unexpected enrollment status"},
      {"other failure", 3, {fails("other")}, {},
       "enrollment polling failed; check the connection and enrollment before requesting a new code"},
  };
  for (const auto& c : cases) {
    PollRun run = runSchedule(c.interval, c.steps);
    EXPECT_EQ(run.delays, c.delays) << c.name;
    EXPECT_EQ(run.error, c.error) << c.name;
  }
}

TEST(EnrollmentPollTest, Expiry) {
  // Pending every 5 s with 12 s to live: polls at 0, 5 and 10 s, then the wait ends past the expiry.
  PollRun run = runSchedule(5, {}, 12s);
  EXPECT_EQ(run.error, "device enrollment code expired");
  EXPECT_EQ(run.polls, 3);

  // An approval that arrives after the expiry is discarded.
  run = runSchedule(5, {approved()}, 12s, [](Time& clock) { clock = clock + 13s; });
  EXPECT_EQ(run.error, "device enrollment code expired");

  // Already expired: no poll at all.
  run = runSchedule(5, {approved()}, -1s);
  EXPECT_EQ(run.error, "device enrollment code expired");
  EXPECT_EQ(run.polls, 0);

  // Real clock: the deadline ends a wait that would outlast the code.
  EnrollmentStart start{"dev", "U", "https://x", Time::now() + 300ms, 30};
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(std::string([&] {
              try {
                pollEnrollment(Context(), [](const Context&) { return pendingResult(); },
                               &waitEnrollmentPoll, start);
              } catch (const std::exception& e) {
                return std::string(e.what());
              }
              return std::string();
            }()),
            "device enrollment code expired");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(EnrollmentPollTest, CancellationAndWaitFailure) {
  EnrollmentStart start{"dev", "U", "https://x", Time::now() + 1h, 1};
  Context ctx;
  try {
    pollEnrollment(ctx, [&](const Context&) {
      ctx.cancel();
      return EnrollmentResult{"approved", "f", "d", "c", "", ""};
    }, [](const Context&, std::chrono::nanoseconds) {}, start);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is<Canceled>(e)) << e.what();
  }
  try {
    pollEnrollment(Context(), [](const Context&) { return pendingResult(); },
                   [](const Context&, std::chrono::nanoseconds) { throw Error("timer broke"); }, start);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "enrollment polling wait failed");
  }
  try {
    pollEnrollment(Context(), [](const Context&) { return EnrollmentResult{"approved", "f", "d", "", "n", ""}; },
                   [](const Context&, std::chrono::nanoseconds) {}, start);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "approved enrollment response is incomplete; start enrollment again");
  }
}

// A relay that answers the enrollment endpoints from a script.
struct FakeEnrollmentRelay {
  std::string start_reply = R"({"device_code":"dev-123","user_code":"ABCD-EFGH","verification_uri":"https://relay.example/e",)"
                            R"("expires_at":"2099-01-01T00:00:00Z","interval_seconds":1})";
  std::deque<std::string> polls = {R"({"status":"pending"})",
                                   R"({"status":"approved","fleet_id":"fleet_1","device_id":"client_9","credential":"new-cred","role":"parent"})"};
  TestServer server{[this](const TestRequest& r) {
    if (r.target == "/v12/enrollment/start") return TestResponse{200, "", start_reply};
    if (r.target == "/v12/enrollment/poll") {
      std::string reply = polls.size() > 1 ? polls.front() : polls.back();
      if (polls.size() > 1) polls.pop_front();
      return TestResponse{200, "", reply};
    }
    if (r.target == "/v12/enrollment/ack") return TestResponse{200, "", "{}"};
    return TestResponse{404, "", R"({"error":"not found"})"};
  }};
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

struct Saved {
  fleetstate::MachineProfile profile;
  std::string credential;
  int saves = 0;
};

EnrollHooks hooksFor(Saved& saved, std::function<void()> after_save = {}) {
  EnrollHooks h;
  h.wait = [](const Context&, std::chrono::nanoseconds) {};
  h.save = [&saved, after_save](const fleetstate::MachineProfile& p, const std::string& cred) {
    saved.profile = p;
    saved.credential = cred;
    ++saved.saves;
    if (after_save) after_save();
  };
  return h;
}

TEST(EnrollTest, FullFlowSavesThenAcknowledges) {
  FakeEnrollmentRelay relay;
  Saved saved;
  std::vector<std::string> shown;
  auto profile = enroll(Context(), "client", "build-box", relay.server.url() + "/", {},
                        [&](const EnrollmentStart& s) { shown.push_back(s.user_code); }, hooksFor(saved));
  EXPECT_EQ(shown, std::vector<std::string>{"ABCD-EFGH"});
  EXPECT_EQ(relay.targets(), (std::vector<std::string>{"/v12/enrollment/start", "/v12/enrollment/poll",
                                                       "/v12/enrollment/poll", "/v12/enrollment/ack"}));
  auto reqs = relay.server.requests();
  Json start_body = parseJson(reqs[0].body);
  EXPECT_TRUE(start_body["tags"].is_null());
  EXPECT_EQ(start_body["role"], "client");
  EXPECT_EQ(start_body["name"], "build-box");
  EXPECT_FALSE(reqs[0].hasHeader("authorization"));
  EXPECT_EQ(reqs[1].body, R"({"device_code":"dev-123"})");
  EXPECT_FALSE(reqs[1].hasHeader("authorization"));
  EXPECT_EQ(reqs[3].header("authorization"), "Bearer new-cred");
  EXPECT_EQ(reqs[3].body, R"({"device_code":"dev-123"})");

  EXPECT_EQ(saved.saves, 1);
  EXPECT_EQ(saved.credential, "new-cred");
  EXPECT_EQ(profile, saved.profile);
  EXPECT_EQ(profile.version, 12);
  EXPECT_EQ(profile.fleet_id, "fleet_1");
  EXPECT_EQ(profile.device_id, "client_9");
  EXPECT_EQ(profile.role, "client");  // the relay's role is not used
  EXPECT_EQ(profile.name, "build-box");
  EXPECT_EQ(profile.url, relay.server.url() + "/");
  EXPECT_TRUE(profile.tags.empty());
  EXPECT_FALSE(profile.created_at.isZero());
}

TEST(EnrollTest, RelayNameAndTagsAreKept) {
  FakeEnrollmentRelay relay;
  relay.polls = {R"({"status":"approved","fleet_id":"f","device_id":"d","credential":"c","name":"renamed"})"};
  Saved saved;
  auto profile = enroll(Context(), "parent", "mac", relay.server.url(), {"gpu", "linux"}, {}, hooksFor(saved));
  EXPECT_EQ(profile.name, "renamed");
  EXPECT_EQ(profile.tags, (std::vector<std::string>{"gpu", "linux"}));
  EXPECT_EQ(parseJson(relay.server.requests()[0].body)["tags"], Json({"gpu", "linux"}));
}

TEST(EnrollTest, AcknowledgesEvenWhenInterruptedRightAfterApproval) {
  FakeEnrollmentRelay relay;
  Saved saved;
  Context ctx;
  auto profile = enroll(ctx, "client", "box", relay.server.url(), {}, {}, hooksFor(saved, [&] { ctx.cancel(); }));
  EXPECT_EQ(profile.device_id, "client_9");
  EXPECT_EQ(relay.targets().back(), "/v12/enrollment/ack");
}

TEST(EnrollTest, FailuresStopTheFlow) {
  {
    FakeEnrollmentRelay relay;
    Saved saved;
    EXPECT_THROW(enroll(Context(), "client", "box", relay.server.url(), {},
                        [](const EnrollmentStart&) { throw Error("stdout closed"); }, hooksFor(saved)),
                 Error);
    EXPECT_EQ(relay.targets(), std::vector<std::string>{"/v12/enrollment/start"});
    EXPECT_EQ(saved.saves, 0);
  }
  {
    FakeEnrollmentRelay relay;
    Saved saved;
    EXPECT_THROW(enroll(Context(), "client", "box", relay.server.url(), {}, {},
                        hooksFor(saved, [] { throw Error("keychain refused"); })),
                 Error);
    EXPECT_EQ(relay.targets().back(), "/v12/enrollment/poll");  // no acknowledgement
  }
  for (std::string reply : {R"({"device_code":"d","user_code":"u","verification_uri":"https://x"})",
                            R"({"device_code":"d","user_code":"u","verification_uri":"https://x","expires_at":"0001-01-01T00:00:00Z"})",
                            R"({"user_code":"u","verification_uri":"https://x","expires_at":"2099-01-01T00:00:00Z"})"}) {
    FakeEnrollmentRelay relay;
    relay.start_reply = reply;
    try {
      startEnrollment(Context(), relay.server.url(), "client", "box", {});
      ADD_FAILURE() << reply;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "relay returned an incomplete enrollment challenge");
    }
  }
}

TEST(EnrollTest, ApproveSendsTheCodeAsGiven) {
  TestServer server([](const TestRequest&) {
    return TestResponse{200, "", R"({"status":"approved","role":"client","name":"box"})"};
  });
  Client parent = New(server.url(), "parent-cred");
  auto approval = parent.approveEnrollment(Context(), " ABCD-EFGH ");
  EXPECT_EQ(approval.name, "box");
  EXPECT_EQ(server.requests()[0].body, R"({"user_code":" ABCD-EFGH "})");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer parent-cred");
}

TEST(OpenBrowserTest, OnlySafeAddressesReachTheOpener) {
  zorv::testing::TempDir dir;
  std::string tool = zorv::testing::writeScript(dir / "opener", "printf '%s\\n' \"$#\" \"$@\" > '" + (dir / "args.tmp") +
                                                    "' && mv '" + (dir / "args.tmp") + "' '" + (dir / "args") + "'");
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://relay.example/enroll?code=AB", true},
      {"http://127.0.0.1:8080/approve", true},
      {"http://localhost/approve", true},
      {"http://relay.example/approve", false},
      {"http://127.0.0.1.relay.example/approve", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-h", false},
      {"ssh://relay.example", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "args");
    std::string err;
    try {
      openBrowser(c.url, tool);
    } catch (const Error& e) {
      err = e.what();
    }
    if (c.opened) {
      EXPECT_EQ(err, "") << c.url;
      // The opener runs detached; its file appears whole, by a rename.
      zorv::testing::eventually([&] { return std::filesystem::exists(dir / "args"); }, 10s);
      EXPECT_EQ(readFile(dir / "args"), "1\n" + c.url + "\n");
    } else {
      EXPECT_NE(err.find("refusing to open"), std::string::npos) << c.url;
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(std::filesystem::exists(dir / "args")) << c.url;
    }
  }
  try {
    openBrowser("https://relay.example", dir / "missing");
    ADD_FAILURE();
  } catch (const PathError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorv::fleetapi
