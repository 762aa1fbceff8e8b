// `zorv operation status`: the receipt consistency rules and what is printed.
#include <gtest/gtest.h>

#include "cli/operation.h"
#include "cli/testing.h"
#include "cli/fake_daemon.h"
#include "fleetstate/profile.h"

namespace zorv::cli {
namespace {

using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

std::string at(std::chrono::seconds offset) { return (Time::now() + offset).rfc3339(); }

// A consistent record of the given status; tests then break one rule.
Json record(const std::string& status) {
  Json receipt = {{"request_id", "req_1"},       {"parent_id", "parent_1"},    {"client_id", "client_a"},
                  {"session_id", "session_a"},   {"status", status},           {"admitted_at", at(-60s)},
                  {"expires_at", at(86400s)}};
  if (status == "running") receipt["acknowledged_at"] = at(-59s);
  if (status == "completed") {
    receipt["completed_at"] = at(-30s);
    receipt["result"] = {{"exit_code", 7}, {"duration_ms", 1200}, {"cancelled", false}, {"timed_out", false},
                         {"has_error", false}, {"extra", "ignored"}};
  }
  Json r = {{"request_id", "req_1"}, {"parent_id", "parent_1"}, {"status", status},
            {"receipt", status == "not_found" ? Json(nullptr) : receipt}, {"next_action", "relay says replay it"}};
  return r;
}

struct Relay {
  Json reply;
  int status = 200;
  FakeDaemon daemon{[this](const TestRequest&) { return TestResponse(status, "", dumpJson(reply)); }};
};

TEST(OperationStatus, ConsistencyRules) {
  struct Case {
    std::string name;
    std::string status;
    std::function<void(Json&)> change;
    bool ok;
  } cases[] = {
      {"not found", "not_found", [](Json&) {}, true},
      {"not found with receipt", "not_found", [](Json& r) { r["receipt"] = record("unknown")["receipt"]; }, false},
      {"unknown", "unknown", [](Json&) {}, true},
      {"unknown acknowledged", "unknown", [](Json& r) { r["receipt"]["acknowledged_at"] = at(-59s); }, false},
      {"running", "running", [](Json&) {}, true},
      {"running unacknowledged", "running", [](Json& r) { r["receipt"].erase("acknowledged_at"); }, false},
      {"running acknowledged before admission", "running",
       [](Json& r) { r["receipt"]["acknowledged_at"] = at(-61s); }, false},
      {"completed", "completed", [](Json&) {}, true},
      {"completed in zero time", "completed", [](Json& r) { r["receipt"]["result"]["duration_ms"] = 0; }, true},
      {"negative duration", "completed", [](Json& r) { r["receipt"]["result"]["duration_ms"] = -1; }, false},
      {"null duration", "completed", [](Json& r) { r["receipt"]["result"]["duration_ms"] = nullptr; }, false},
      {"null exit code", "completed", [](Json& r) { r["receipt"]["result"]["exit_code"] = nullptr; }, false},
      {"no completion time", "completed", [](Json& r) { r["receipt"].erase("completed_at"); }, false},
      {"expired", "completed", [](Json& r) { r["receipt"]["expires_at"] = at(-1s); }, false},
      {"no admission", "unknown", [](Json& r) { r["receipt"].erase("admitted_at"); }, false},
      {"another parent", "completed",
       [](Json& r) {
         r["parent_id"] = "parent_2";
         r["receipt"]["parent_id"] = "parent_2";
       },
       false},
      {"another request", "unknown", [](Json& r) { r["receipt"]["request_id"] = "req_2"; }, false},
      {"status differs", "unknown", [](Json& r) { r["receipt"]["status"] = "running"; }, false},
      {"no client", "unknown", [](Json& r) { r["receipt"]["client_id"] = ""; }, false},
      {"unknown status word", "done", [](Json&) {}, false},
  };
  for (const auto& c : cases) {
    Relay relay;
    relay.reply = record(c.status);
    c.change(relay.reply);
    auto api = fleetapi::New(relay.daemon.server.url(), "tok");
    try {
      auto s = readOperationStatus(Context(), api, "req_1", "parent_1");
      EXPECT_TRUE(c.ok) << c.name;
      EXPECT_NE(s.next_action, "relay says replay it");
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.ok) << c.name << ": " << e.what();
      if (!c.ok) {
        EXPECT_EQ(std::string(e.what()),
                  "command receipt is inconsistent; outcome remains unknown, never replay automatically");
      }
    }
  }
}

TEST(OperationStatus, PrintsTheReceiptWithoutAdoptingItsExitCode) {
  Relay relay;
  relay.reply = record("completed");
  auto r = runRoot({"operation", "status", "req_1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Command req_1: completed\n"
            "Client-reported result retained. Verify application state when needed; this is not cleanup proof.\n"
            "Client reported exit=7; timed_out=false; cancelled=false; has_error=false\n");
  auto reqs = relay.daemon.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v12/control/relay/v12/operations/status?request_id=req_1");

  // No receipt is an answer too: printed, exit 0; the text mode says what it
  // may mean.
  relay.reply = record("not_found");
  auto json = runRoot({"--json", "operation", "status", "req_1"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            R"({"request_id":"req_1","parent_id":"parent_1","status":"not_found","receipt":null,"next_action":"Execution outcome is unconfirmed. Never replay automatically; reconcile application state through separately authorized work."})"
            "\n");
  EXPECT_EQ(json.err, "");
  auto text = runRoot({"operation", "status", "req_1"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "Command req_1: not_found\nExecution outcome is unconfirmed. Never replay automatically; reconcile "
            "application state through separately authorized work.\n");
  EXPECT_EQ(text.err,
            "No retained receipt for command req_1: the ID is mistyped, was never admitted, or its 24-hour retention "
            "ended\n");
}

// A receipt keeps no error text; the text mode says when its shape is that
// of a command the client refused before starting it.
TEST(OperationStatus, SaysWhenTheClientRefusedTheCommandBeforeStartingIt) {
  struct Case {
    std::string name;
    int exit_code;
    int duration_ms;
    bool cancelled, timed_out, has_error;
    bool refused;
  } cases[] = {
      {"refused before start", -1, 0, false, false, true, true},
      {"failed while it ran", -1, 1200, false, false, true, false},
      {"cancelled at once", -1, 0, true, false, true, false},
      {"ended by a signal at once", -1, 0, false, false, false, false},
      {"exited with an error at once", 7, 0, false, false, true, false},
      {"failed at once after its process existed", -1, 1, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    relay.reply = record("completed");
    relay.reply["receipt"]["result"] = {{"exit_code", c.exit_code}, {"duration_ms", c.duration_ms},
                                        {"cancelled", c.cancelled},  {"timed_out", c.timed_out},
                                        {"has_error", c.has_error}};
    auto text = runRoot({"operation", "status", "req_1"});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.err, c.refused ? "Nothing ran: the client refused command req_1 before starting it (no free "
                                    "command slot, a workspace not synced there or being changed by a sync or its "
                                    "rollback, or a program that could not be started; `zorv exec` printed which); "
                                    "it is safe to run it again\n"
                                  : "");
    EXPECT_EQ(runRoot({"--json", "operation", "status", "req_1"}).err, "");
  }
}

TEST(OperationStatus, Failures) {
  Relay relay;
  relay.reply = {{"error", "boom"}};
  relay.status = 503;
  EXPECT_EQ(runRoot({"operation", "status", "req_1"}).err,
            "error: command receipt read failed (HTTP 503); outcome remains unknown, never replay automatically\n");
  relay.status = 200;
  relay.reply = "not a record";
  EXPECT_EQ(runRoot({"operation", "status", "req_1"}).err,
            "error: command receipt read failed; outcome remains unknown, never replay automatically\n");
  std::size_t before = relay.daemon.server.requestCount();
  for (std::string bad : {std::string(129, 'a'), std::string("req.1"), std::string("a/b")}) {
    auto r = runRoot({"operation", "status", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: use the exact command request ID\n");
  }
  EXPECT_EQ(relay.daemon.server.requestCount(), before);
  // What exec names when no id was assigned is asked like any other.
  relay.reply = record("not_found");
  relay.reply["request_id"] = "unavailable";
  auto unavailable = runRoot({"operation", "status", "unavailable"});
  EXPECT_EQ(unavailable.code, 0);
  EXPECT_EQ(unavailable.out.rfind("Command unavailable: not_found\n", 0), 0u);
}

TEST(OperationStatus, NamesTheStoppedDaemon) {
  const std::string want =
      "error: command receipt read failed; outcome remains unknown, never replay automatically; the parent daemon "
      "is not running; start it with `zorv parent run` and ask again\n";
  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config("ZORV_CONFIG_DIR", dir.path() + "/config");
  zorv::testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  // Without a runtime file the saved enrollment is used; its relay does not
  // answer either.
  testing::saveParentEnrollment();
  auto r = runRoot({"operation", "status", "req_1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, want);
  // A killed daemon's runtime file names a process that is gone.
  testing::saveKilledDaemonRuntime();
  r = runRoot({"operation", "status", "req_1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, want);
}

}  // namespace
}  // namespace zorv::cli
