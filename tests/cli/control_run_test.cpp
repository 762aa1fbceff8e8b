// `zorv control run` against a scripted parent daemon and relay: the steps
// sent and recorded, the process id handed on by use_last_process, where a
// run stops, and which claim the cleanup releases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "cli/control_plan.h"
#include "cli/fake_daemon.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::kFakeParentID;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

constexpr const char* kSession = "ctrl_0123456789abcdef0123456789abcdef";
constexpr const char* kClaim = "session_run";
constexpr const char* kRelay = "/v12/control/relay";

std::string record(bool active) {
  Json r = {{"id", kSession},
            {"workspace", {{"id", ""}, {"name", ""}}},
            {"started_at", "2026-01-02T03:04:05Z"},
            {"expires_at", "2026-01-02T03:05:05Z"},
            {"active", active}};
  if (!active) r["stop_reason"] = "stopped";
  return dumpJson(r);
}

std::string uiResult(const std::string& operation, std::int64_t pid) {
  Json r = {{"session_id", kSession}, {"operation", operation}, {"matched", 1}, {"duration_ms", 3}};
  if (pid) r["process_id"] = pid;
  return event("ui.result", dumpJson(r));
}

std::string failure(const std::string& message) { return event("error", dumpJson(Json{{"message", message}})); }

// The daemon and, behind its relay pass-through, a relay with one client
// "client_b" named "Builder" whose claim the test sets.
struct PlanFixture {
  PlanFixture() : d([this](const TestRequest& r) { return serve(r); }) {}

  TestResponse serve(const TestRequest& r) {
    std::lock_guard lock(mu);
    const std::string path = r.path();
    if (path == "/v12/control/operation") {
      Json op = parseJson(r.body);
      ops.push_back(op);
      std::string type = op["type"];
      if (type == "control.session.start")
        return eventStream(start_answer.empty() ? event("control.session.record", record(true)) : start_answer);
      if (type == "control.session.stop") return eventStream(event("control.session.record", record(false)));
      auto& queue = answers[type];
      if (queue.empty()) return eventStream(failure("unexpected " + type));
      std::string next = queue.front();
      queue.pop_front();
      return eventStream(next);
    }
    relay.push_back(r.method + " " + path);
    if (path == std::string(kRelay) + "/v12/fleet") return TestResponse(200, "", dumpJson(fleet()));
    if (path == std::string(kRelay) + "/v12/sessions/claim") {
      claimed_by = kFakeParentID;
      return TestResponse(200, "", dumpJson(Json{{"status", "claimed"}, {"session", claim("active")}}));
    }
    if (path == std::string(kRelay) + "/v12/sessions/release") {
      release_requested = true;
      return TestResponse(200, "", dumpJson(Json{{"status", "cleanup_pending"}, {"session", claim("cleaning")}}));
    }
    if (path == std::string(kRelay) + "/v12/sessions/release-status") {
      if (!release_requested)
        return TestResponse(200, "", dumpJson(Json{{"status", "active"}, {"session", claim("active")}}));
      claimed_by.clear();
      return TestResponse(
          200, "",
          dumpJson(Json{{"status", "released"}, {"session", claim("released")}, {"termination_verified", true}}));
    }
    return TestResponse(404, "", R"({"error":"no route"})");
  }

  Json claim(const std::string& state) const {
    return {{"id", kClaim},
            {"parent_id", claimed_by.empty() ? kFakeParentID : claimed_by},
            {"client_id", "client_b"},
            {"state", state},
            {"claimed_at", "2026-01-02T03:04:05Z"},
            {"idle_deadline", "2026-01-02T04:04:05Z"}};
  }

  Json fleet() const {
    Json clients = Json::array();
    Json builder = {{"id", "client_b"}, {"name", "Builder"}, {"role", "client"}, {"online", true}};
    if (!claimed_by.empty()) {
      builder["claiming_parent_id"] = claimed_by;
      builder["current_session_id"] = kClaim;
    }
    clients.push_back(builder);
    for (const auto& [id, name] : extra_clients)
      clients.push_back({{"id", id}, {"name", name}, {"role", "client"}, {"online", true}});
    Json sessions = Json::array();
    if (!claimed_by.empty()) sessions.push_back(claim("active"));
    return {{"fleet_id", "fleet_1"}, {"caller_id", kFakeParentID}, {"clients", clients}, {"sessions", sessions}};
  }

  std::vector<Json> sent() {
    std::lock_guard lock(mu);
    return ops;
  }
  std::vector<std::string> relayCalls() {
    std::lock_guard lock(mu);
    return relay;
  }
  int relayCount(const std::string& suffix) {
    int n = 0;
    for (const auto& call : relayCalls()) n += call.ends_with(suffix) ? 1 : 0;
    return n;
  }

  std::mutex mu;
  std::string claimed_by;  // the parent holding client_b's claim; empty when free
  bool release_requested = false;
  std::map<std::string, std::string> extra_clients;
  std::string start_answer;
  std::map<std::string, std::deque<std::string>> answers;  // by operation type, in order
  std::vector<Json> ops;
  std::vector<std::string> relay;
  FakeDaemon d;
};

const std::string kLaunch = R"({"ui":{"operation":"launch","executable":"notepad.exe"}})";

TEST(ControlRunTest, StepsRunInOrderAndStopAtTheFirstFailure) {
  PlanFixture f;
  f.answers["ui.request"] = {uiResult("launch", 100), uiResult("find", 200), failure("text \"Saved\" was not found")};
  const std::string plan = R"({"steps":[)" + kLaunch +
                           R"(,{"ui":{"operation":"find","selector":{"name":"Editor"}}},)"
                           R"({"ui":{"operation":"assert-text","value":"Saved"},"use_last_process":true},)"
                           R"({"input":{"kind":"click"}}]})";
  auto r = runRoot({"control", "run", "builder"}, plan);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "") << "the failure is in the printed result";

  Json out = parseJson(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "parent_id", "duration_ms", "cleanup_ms", "released", "steps",
                                            "error"}));
  EXPECT_EQ(out["client_id"], "client_b");
  EXPECT_EQ(out["parent_id"], kFakeParentID);
  EXPECT_EQ(out["released"], true) << "the run's own claim was given back";
  EXPECT_EQ(out["error"], "step 2 (ui.assert-text): text \"Saved\" was not found");
  ASSERT_EQ(out["steps"].size(), 3u) << "later steps are not run";
  const char* labels[] = {"ui.launch", "ui.find", "ui.assert-text"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out["steps"][i]["index"], i);
    EXPECT_EQ(out["steps"][i]["operation"], labels[i]);
  }
  EXPECT_EQ(out["steps"][1]["result"]["process_id"], 200);
  EXPECT_FALSE(out["steps"][1].contains("error"));
  EXPECT_EQ(out["steps"][2]["error"], "text \"Saved\" was not found");
  EXPECT_EQ(dumpJson(out["steps"][2]["result"]), R"({"session_id":"","operation":"","matched":0,"duration_ms":0})")
      << "a refused UI step still carries its empty record";

  auto ops = f.sent();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(dumpJson(ops[0]["payload"]["capabilities"]), R"(["ui","input"])");
  EXPECT_EQ(ops[1]["client"], "client_b") << "operations name the resolved client";
  EXPECT_EQ(dumpJson(ops[1]["payload"]), std::string(R"({"workspace":{"id":"","name":""},"session_id":")") + kSession +
                                              R"(","operation":"launch","selector":{},"executable":"notepad.exe"})")
      << "no defaults are added";
  EXPECT_EQ(ops[3]["payload"]["selector"]["process_id"], 200) << "the latest process id, not the launch's";
  EXPECT_EQ(ops[4]["type"], "control.session.stop");
  EXPECT_EQ(f.relayCount("/v12/sessions/claim"), 1);
  EXPECT_EQ(f.relayCount("/v12/fleet"), 3) << "to resolve, to find the run's claim, and by the release";
  EXPECT_EQ(f.relayCount("/v12/sessions/release"), 1);
}

TEST(ControlRunTest, UseLastProcessWithoutAProcessID) {
  PlanFixture f;
  f.answers["ui.request"] = {uiResult("launch", 0)};
  f.answers["input.perform"] = {
      event("input.result",
            R"({"session_id":"x","kind":"key","completed_at":"2026-01-02T03:04:05Z","cursor_x":1,"cursor_y":2})")};
  auto r = runRoot(
      {"control", "run", "client_b", "--json"},
      R"({"steps":[)" + kLaunch +
          R"(,{"input":{"kind":"key","keys":["enter"]}},{"ui":{"operation":"invoke"},"use_last_process":true}]})");
  EXPECT_EQ(r.code, 1);
  Json out = parseJson(r.out);
  EXPECT_EQ(out["error"], "use_last_process requires a preceding launch");
  ASSERT_EQ(out["steps"].size(), 2u) << "the refused step gets no entry";
  EXPECT_EQ(out["steps"][1]["operation"], "input.key");
  EXPECT_EQ(out["steps"][1]["result"]["cursor_y"], 2);
  EXPECT_EQ(r.err, R"({"error":"use_last_process requires a preceding launch","type":"error"})"
                   "\n");
}

TEST(ControlRunTest, AClaimHeldBeforeTheRunIsKept) {
  PlanFixture f;
  f.claimed_by = kFakeParentID;
  f.answers["input.perform"] = {
      event("input.result",
            R"({"session_id":"x","kind":"click","completed_at":"2026-01-02T03:04:05Z","cursor_x":0,"cursor_y":0})")};
  auto r = runRoot({"control", "run", "Builder"}, R"({"steps":[{"input":{"kind":"click"}}]})");
  EXPECT_EQ(r.code, 0) << r.err;
  Json out = parseJson(r.out);
  EXPECT_EQ(out["released"], false);
  EXPECT_LT(out["cleanup_ms"].get<std::int64_t>(), 100);
  EXPECT_FALSE(out.contains("error"));
  EXPECT_EQ(f.relayCalls(), std::vector<std::string>{"GET " + std::string(kRelay) + "/v12/fleet"})
      << "no claim, no second fleet read, no release";
}

TEST(ControlRunTest, AFailedStartStillCleansUp) {
  PlanFixture f;
  f.start_answer = failure("desktop capability \"ui\" is not enabled on this child");
  auto r = runRoot({"control", "run", "Builder"}, R"({"steps":[{"ui":{"operation":"find"}}]})");
  EXPECT_EQ(r.code, 1);
  Json out = parseJson(r.out);
  EXPECT_TRUE(out["steps"].is_null());
  EXPECT_EQ(out["error"], "desktop capability \"ui\" is not enabled on this child");
  EXPECT_EQ(out["released"], true);
  EXPECT_EQ(f.sent().size(), 1u) << "no step and no stop without a session";
}

TEST(ControlRunTest, RefusalsBeforeAnyStep) {
  zorv::testing::TempDir dir;
  std::ofstream(dir / "taken.png") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  const std::string capture = R"({"steps":[{"capture":{"output":"new.png"}}]})";
  struct Case {
    std::vector<std::string> args;
    std::string plan;
    std::string err;
    std::string claimed_by = "";
    std::map<std::string, std::string> extra_clients = {};
  };
  const Case cases[] = {
      {{"Builder", "--timeout", "0s"}, capture, "plan timeout must be positive"},
      {{"Builder", "--timeout", "-1s"}, capture, "plan timeout must be positive"},
      {{"Builder"},
       R"({"steps":[{"capture":{"output":")" + dir / "taken.png" + R"("}}]})",
       "screenshot destination \"" + dir / "taken.png" + "\" already exists; choose a new path"},
      {{"Builder", "--file", dir / "missing.json"}, "", "open " + dir / "missing.json" + ": no such file or directory"},
      {{"Builder", "--file", dir / "fifo.json"}, "", "open " + dir / "fifo.json" + ": not a regular file"},
      {{"Builder"},
       R"({"steps":[{"ui":{"operation":"find"},"input":{"kind":"click"}}]})",
       "each step must specify exactly one of ui, input, or capture"},
      {{"nobody"}, capture, "client was not found"},
      {{"builder"}, capture, "ambiguous client name; use its ID", "", {{"builder", "spare"}}},
      {{"builder"}, capture, "ambiguous client name; use its ID", "", {{"client_c", "BUILDER"}}},
      {{"Builder"}, capture, "client is claimed by another parent", "parent_other"},
  };
  for (const auto& c : cases) {
    PlanFixture f;
    f.claimed_by = c.claimed_by;
    f.extra_clients = c.extra_clients;
    std::vector<std::string> args{"control", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runRoot(args, c.plan);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_TRUE(f.sent().empty()) << c.err;
    EXPECT_EQ(f.relayCount("/v12/sessions/claim"), 0) << c.err;
  }
}

}  // namespace
}  // namespace zorv::cli
