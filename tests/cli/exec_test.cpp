// `zorv exec` against a scripted daemon: what is sent, how output and exit
// codes come back, and every path on which the outcome stays unknown.
#include <gtest/gtest.h>

#include "cli/errors.h"
#include "cli/exec.h"
#include "cli/testing.h"
#include "cli/fake_daemon.h"
#include "fleetstate/profile.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

// The operations sent, not counting the reads that explain a failure.
std::size_t operationsSent(const FakeDaemon& d) {
  std::size_t n = 0;
  for (const auto& req : d.server.requests()) n += req.path() == "/v12/control/operation";
  return n;
}

Json sentPayload(const FakeDaemon& d) {
  auto reqs = d.server.requests();
  if (reqs.empty()) return nullptr;
  return parseJson(reqs.back().body);
}

const std::string kMixed = event("exec.ready", R"({"pid":42})") +
                           event("exec.output", R"({"stream":"stdout","data":"b3V0Cg=="})") +
                           event("exec.output", R"({"stream":"stderr","data":"ZXJyCg=="})") +
                           event("exec.result", R"({"exit_code":7,"duration_ms":3})");

TEST(Exec, TextModeSplitsStreamsAndTakesTheExitCode) {
  FakeDaemon d([](const TestRequest&) { return eventStream(kMixed); });
  auto r = runRoot({"exec", "box", "--", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  auto reqs = d.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/v12/control/operation");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  Json op = parseJson(reqs[0].body);
  EXPECT_EQ(op["client"], "box");
  EXPECT_EQ(op["type"], "exec.start");
  EXPECT_EQ(op["terminal_types"], Json::array({"exec.result"}));
  // Outside a registered repository: the empty workspace and ".".
  EXPECT_EQ(dumpJson(op["payload"]),
            R"({"workspace":{"id":"","name":""},"command":"echo out; echo err >&2; exit 7","shell":"auto","cwd":".","timeout_ms":1800000})");
}

TEST(Exec, JSONModeEchoesEnvelopesAndReportsTheCodeOnce) {
  FakeDaemon d([](const TestRequest&) { return eventStream(kMixed); });
  auto r = runRoot({"--json", "exec", "box", "--", "exit 7"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, kMixed);
  EXPECT_EQ(r.err, "{\"error\":\"remote command exited with code 7\",\"type\":\"error\"}\n");

  FakeDaemon ok(
      [](const TestRequest&) { return eventStream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
  auto fine = runRoot({"exec", "--json", "box", "--", "true"});
  EXPECT_EQ(fine.code, 0);
  EXPECT_EQ(fine.err, "");
}

TEST(Exec, ResultErrorTextAndOddExitCodes) {
  FakeDaemon d([](const TestRequest& req) {
    std::string cmd = parseJson(req.body)["payload"]["command"];
    if (cmd == "errtext") {
      return eventStream(event("exec.result", R"({"exit_code":3,"duration_ms":1,"error":"shell died"})"));
    }
    return eventStream(event("exec.result", R"({"exit_code":)" + cmd + R"(,"duration_ms":1})"));
  });
  struct Case {
    std::string command;
    int code;
  } cases[] = {{"255", 255}, {"300", 1}, {"-1", 1}};
  for (const auto& c : cases) EXPECT_EQ(runRoot({"exec", "box", "--", c.command}).code, c.code) << c.command;
  auto text = runRoot({"exec", "box", "--", "errtext"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "error: shell died\n");
  // In JSON mode the exit code wins over the error text.
  auto json = runRoot({"--json", "exec", "box", "--", "errtext"});
  EXPECT_EQ(json.code, 3);
  EXPECT_EQ(json.err, "{\"error\":\"remote command exited with code 3\",\"type\":\"error\"}\n");
}

std::string lost(const std::string& id, const std::string& cause) {
  return "exec outcome unknown (request_id=" + id + "): " + cause +
         "; do not replay automatically; query `zorv operation status " + id +
         "` for a retained receipt, then verify intended state through separately authorized work";
}

TEST(Exec, UnconfirmedOutcomesNameTheRequest) {
  struct Case {
    std::string name;
    TestResponse reply;
    std::string message;
  } cases[] = {
      {"error after ready",
       eventStream(
           event("exec.ready", "{}", "req_ev") + event("error", R"({"message":"client went away"})", "req_ev"), ""),
       lost("req_ev", "client went away")},
      {"stream ends after output", eventStream(event("exec.output", R"({"stream":"stdout","data":"aGk="})")),
       lost("req_1", "unexpected EOF")},
      // An error before any answer of the client, for a request the relay
      // did hand to it: the command may have started.
      {"error first, admitted", eventStream(event("error", R"({"message":"client went away"})", "req_adm"), ""),
       lost("req_adm", "client went away")},
  };
  for (auto& c : cases) {
    FakeDaemon d([&](const TestRequest& req) {
      if (req.path() == "/v12/control/relay/v12/operations/status") {
        Json s = {{"request_id", "req_adm"}, {"parent_id", testing::kFakeParentID}, {"status", "unknown"},
                  {"receipt", {{"request_id", "req_adm"}, {"parent_id", testing::kFakeParentID},
                               {"client_id", "client_b"}, {"session_id", "session_b"}, {"status", "unknown"},
                               {"admitted_at", Time::now().rfc3339()},
                               {"expires_at", (Time::now() + 3600s).rfc3339()}}},
                  {"next_action", ""}};
        return TestResponse(200, "", dumpJson(s));
      }
      return c.reply;
    });
    auto r = runRoot({"exec", "box", "--", "true"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, "error: " + c.message + "\n") << c.name;
    EXPECT_EQ(operationsSent(d), 1u) << c.name << ": sent once, never again";
  }
}

// A daemon that answers the fleet listing and receipts like the relay behind
// it, and the operation itself as the case says.
struct Fleet {
  TestResponse operation;
  Json clients = Json::array();
  std::string receipt_status = "not_found";
  bool relay_connected = true;  // the daemon's own relay connection
};

TestResponse fleetReply(const Fleet& f, const TestRequest& req) {
  if (req.path() == "/v12/control/health") {
    return TestResponse(200, "", dumpJson(Json{{"parent_id", testing::kFakeParentID}, {"connected", f.relay_connected}}));
  }
  if (req.path() == "/v12/control/relay/v12/fleet") {
    return TestResponse(200, "", dumpJson(Json{{"parents", Json::array()}, {"clients", f.clients}}));
  }
  if (req.path() == "/v12/control/relay/v12/operations/status") {
    Json s = {{"request_id", "req_9"}, {"parent_id", testing::kFakeParentID}, {"status", f.receipt_status},
              {"receipt", nullptr}, {"next_action", ""}};
    return TestResponse(200, "", dumpJson(s));
  }
  return f.operation;
}

Json machine(const std::string& claiming_parent, bool online) {
  return {{"id", "client_b"}, {"name", "Box"}, {"role", "client"}, {"online", online},
          {"claiming_parent_id", claiming_parent}};
}

TEST(Exec, RequestsThatNeverReachedTheClientSaySoAndWhatToDo) {
  const std::string kNotFound = R"({"error":"client \"box\" was not found"})";
  const std::string kCutOff = R"({"error":"parent is not connected to the ZORV relay"})";
  const std::string kReconnect =
      "the parent daemon's relay connection is down and it reconnects by itself; once `zorv parent status` shows "
      "\"Relay connected: true\", run the command again";
  struct Case {
    std::string name;
    Fleet fleet;
    std::string err;
  } cases[] = {
      {"unknown client", {TestResponse(404, "", kNotFound)},
       "error: exec did not reach client \"box\": client \"box\" was not found; see the enrolled clients with "
       "`zorv clients`\n"},
      {"no claim",
       {eventStream(event("error", R"({"message":"parent holds no claim on client \"client_b\""})", "req_9"), "req_9"),
        Json::array({machine("", true)})},
       "error: exec did not reach client \"box\": parent holds no claim on client \"client_b\"; claim it with "
       "`zorv session claim box`, then run the command again\n"},
      {"claimed by another parent",
       {eventStream(event("error", R"({"message":"parent holds no claim on client \"client_b\""})", "req_9"), "req_9"),
        Json::array({machine("parent_other", true)})},
       "error: exec did not reach client \"box\": parent holds no claim on client \"client_b\"; claim it with "
       "`zorv session claim box`, then run the command again\n"},
      {"client offline",
       {eventStream(event("error", R"({"message":"client \"client_b\" is offline"})", "req_9"), "req_9"),
        Json::array({machine(testing::kFakeParentID, false)})},
       "error: exec did not reach client \"box\": client \"client_b\" is offline; start `zorv client run` on it, "
       "then run the command again\n"},
      // Whatever the inventory says of the client (one that is running may
      // not be back yet after a relay restart), the daemon's own connection
      // is what is wrong.
      {"daemon without relay connection",
       {TestResponse(502, "", kCutOff), Json::array({machine(testing::kFakeParentID, true)}), "not_found", false},
       "error: exec did not reach client \"box\": parent is not connected to the ZORV relay; " + kReconnect + "\n"},
      {"daemon without relay connection, client not back yet",
       {TestResponse(502, "", kCutOff), Json::array({machine(testing::kFakeParentID, false)}), "not_found", false},
       "error: exec did not reach client \"box\": parent is not connected to the ZORV relay; " + kReconnect + "\n"},
  };
  for (auto& c : cases) {
    FakeDaemon d([&](const TestRequest& req) { return fleetReply(c.fleet, req); });
    auto r = runRoot({"exec", "box", "--", "true"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.err.find("outcome unknown"), std::string::npos) << c.name;
    EXPECT_EQ(operationsSent(d), 1u) << c.name;
  }
}

TEST(Exec, NothingIsSentWithoutEnrollmentOrDaemon) {
  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config("ZORV_CONFIG_DIR", dir.path() + "/config");
  zorv::testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  auto r = runRoot({"exec", "box", "--", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no ZORV v12 parent enrollment was found; run `zorv parent enroll`\n");

  testing::saveParentEnrollment();
  const std::string not_running = "error: the parent daemon is not running; start it with `zorv parent run`\n";
  r = runRoot({"exec", "box", "--", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, not_running);

  // A daemon that was killed leaves its runtime file behind.
  testing::saveKilledDaemonRuntime();
  r = runRoot({"exec", "box", "--", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, not_running);
}

TEST(Exec, TimedOutCommandSaysSo) {
  FakeDaemon d([](const TestRequest&) {
    return eventStream(event("exec.ready", R"({"pid":42})") +
                  event("exec.result",
                        R"({"exit_code":-1,"duration_ms":1004,"cancelled":true,"timed_out":true,"error":"context deadline exceeded"})"));
  });
  auto r = runRoot({"exec", "--timeout", "1s", "box", "--", "sleep 5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: remote command timed out after 1s\n");
  r = runRoot({"exec", "--timeout", "1m30s", "box", "--", "sleep 500"});
  EXPECT_EQ(r.err, "error: remote command timed out after 1m30s\n");
  // JSON mode keeps the remote exit code's rule.
  r = runRoot({"--json", "exec", "--timeout", "1s", "box", "--", "sleep 5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "{\"error\":\"remote command exited with code -1\",\"type\":\"error\"}\n");
}

TEST(Exec, AcknowledgementBound) {
  FakeDaemon d([](const TestRequest&) {
    TestResponse r = eventStream(event("exec.result", R"({"exit_code":0,"duration_ms":1})"));
    r.delay = std::chrono::seconds(20);
    return r;
  });
  auto expect_ack_timeout = [&](const protocol::ExecStart& payload, std::chrono::nanoseconds bound) {
    auto start = std::chrono::steady_clock::now();
    try {
      execAcknowledged(Context(), "box", payload, bound, execTextHandler(std::cout, std::cerr));
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), lost("unavailable", std::string(kExecAckTimeoutMessage)));
    }
    return std::chrono::steady_clock::now() - start;
  };
  protocol::ExecStart p;
  p.timeout_ms = 0;
  EXPECT_LT(expect_ack_timeout(p, 200ms), 10s);
  // A command timeout shorter than the bound becomes the bound.
  p.timeout_ms = 300;
  EXPECT_LT(expect_ack_timeout(p, 30s), 10s);
}

// The help says how the words after "--" reach the client's shell, and the
// command line sent is that one.
TEST(Exec, HelpSaysHowTheRemoteLineIsMadeAndWhenStdinIsSent) {
  auto help = runRoot({"exec", "--help"});
  ASSERT_EQ(help.code, 0);
  for (const std::string said :
       {"As with ssh, the words after `--` are joined with spaces and the client's shell runs the line",
        "`zorv exec box -- sh -c 'echo one; echo two'` runs `sh -c echo one` and then `echo two`",
        "write `zorv exec box -- \"sh -c 'echo one; echo two'\"`",
        "Standard input is read and sent only with --stdin"}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said << "\n" << help.out;
  }

  FakeDaemon d(
      [](const TestRequest&) { return eventStream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
  ASSERT_EQ(runRoot({"exec", "box", "--", "sh", "-c", "echo one; echo two"}, "unread input").code, 0);
  Json payload = sentPayload(d)["payload"];
  EXPECT_EQ(payload["command"], "sh -c echo one; echo two");
  EXPECT_FALSE(payload.contains("stdin_data")) << dumpJson(payload);
}

TEST(Exec, PayloadFromFlags) {
  FakeDaemon d(
      [](const TestRequest&) { return eventStream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string key;
    Json want;
  } cases[] = {
      {{"--timeout", "0"}, "", "timeout_ms", 0},
      {{"--timeout", "500ms"}, "", "timeout_ms", 500},
      {{"--timeout", "999us"}, "", "timeout_ms", 0},
      {{"--timeout", "-1s"}, "", "timeout_ms", -1000},
      {{"--runtime", "node"}, "", "shell", "auto"},
      {{"--cwd", "/tmp"}, "", "allow_absolute_cwd", true},
      {{"--cwd", "C:\\work"}, "", "cwd", "C:\\work"},
      {{"--cwd", "build"}, "", "allow_absolute_cwd", nullptr},
      {{"--stdin"}, "print(1)", "stdin_data", "cHJpbnQoMSk="},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("box");
    if (c.args[0] != "--stdin") args.insert(args.end(), {"--", "echo", "a b"});
    auto r = runRoot(args, c.input);
    ASSERT_EQ(r.code, 0) << r.err;
    Json payload = sentPayload(d)["payload"];
    EXPECT_EQ(payload.contains(c.key) ? payload[c.key] : Json(nullptr), c.want) << dumpJson(payload);
    if (c.args[0] == "--stdin") {
      EXPECT_EQ(payload["command"], "");
      EXPECT_EQ(payload["stdin"], true);
    } else {
      EXPECT_EQ(payload["command"], "echo a b");
    }
  }
}

TEST(Exec, RefusedBeforeAnythingIsSent) {
  FakeDaemon d([](const TestRequest&) { return eventStream(""); });
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"exec"}, "", "error: client is required\n"},
      {{"exec", "box"}, "", "error: command is required unless --stdin is used\n"},
      {{"exec", "--runtime", "node", "--shell", "auto", "box", "--stdin"}, "",
       "error: --runtime and explicit --shell are mutually exclusive\n"},
      {{"exec", "--stdin", "box"}, std::string(kMaxExecStdin + 1, 'x'), "error: stdin exceeds the 32 MiB limit\n"},
  };
  for (const auto& c : cases) {
    auto r = runRoot(c.args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(d.server.requestCount(), 0u);
  // Exactly the limit is sent.
  FakeDaemon ok(
      [](const TestRequest&) { return eventStream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
  EXPECT_EQ(runRoot({"exec", "--stdin", "box"}, std::string(kMaxExecStdin, 'x')).code, 0);
}

}  // namespace
}  // namespace zorv::cli
