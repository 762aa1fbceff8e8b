// `zorv exec` against a scripted daemon: what is sent, how output and exit
// codes come back, and every path on which the outcome stays unknown.
#include <gtest/gtest.h>

#include "cli/errors.h"
#include "cli/exec.h"
#include "cli/testing.h"
#include "fake_daemon.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::FakeDaemon;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

TestResponse stream(std::string body, std::string request_id = "req_1") {
  TestResponse r(200, "", std::move(body));
  r.headers = {{"Content-Type", "application/x-ndjson"}, {"X-ZORV-Request-ID", std::move(request_id)}};
  return r;
}

testing::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
  auto root = newRootCommand();
  return testing::run_main(*root, args, input);
}

Json sentPayload(const FakeDaemon& d) {
  auto reqs = d.server.requests();
  if (reqs.empty()) return nullptr;
  return parse_json(reqs.back().body);
}

const std::string kMixed = event("exec.ready", R"({"pid":42})") +
                           event("exec.output", R"({"stream":"stdout","data":"b3V0Cg=="})") +
                           event("exec.output", R"({"stream":"stderr","data":"ZXJyCg=="})") +
                           event("exec.result", R"({"exit_code":7,"duration_ms":3})");

TEST(Exec, TextModeSplitsStreamsAndTakesTheExitCode) {
  FakeDaemon d([](const TestRequest&) { return stream(kMixed); });
  auto r = run({"exec", "box", "--", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  auto reqs = d.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/v12/control/operation");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  Json op = parse_json(reqs[0].body);
  EXPECT_EQ(op["client"], "box");
  EXPECT_EQ(op["type"], "exec.start");
  EXPECT_EQ(op["terminal_types"], Json::array({"exec.result"}));
  // Outside a registered repository: the empty workspace and ".".
  EXPECT_EQ(dump_json(op["payload"]),
            R"({"workspace":{"id":"","name":""},"command":"echo out; echo err >&2; exit 7","shell":"auto","cwd":".","timeout_ms":1800000})");
}

TEST(Exec, JSONModeEchoesEnvelopesAndReportsTheCodeOnce) {
  FakeDaemon d([](const TestRequest&) { return stream(kMixed); });
  auto r = run({"--json", "exec", "box", "--", "exit 7"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, kMixed);
  EXPECT_EQ(r.err, "{\"error\":\"remote command exited with code 7\",\"type\":\"error\"}\n");

  FakeDaemon ok([](const TestRequest&) { return stream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
  auto fine = run({"exec", "--json", "box", "--", "true"});
  EXPECT_EQ(fine.code, 0);
  EXPECT_EQ(fine.err, "");
}

TEST(Exec, ResultErrorTextAndOddExitCodes) {
  FakeDaemon d([](const TestRequest& req) {
    std::string cmd = parse_json(req.body)["payload"]["command"];
    if (cmd == "errtext") return stream(event("exec.result", R"({"exit_code":3,"duration_ms":1,"error":"shell died"})"));
    return stream(event("exec.result", R"({"exit_code":)" + cmd + R"(,"duration_ms":1})"));
  });
  struct Case {
    std::string command;
    int code;
  } cases[] = {{"255", 255}, {"300", 1}, {"-1", 1}};
  for (const auto& c : cases) EXPECT_EQ(run({"exec", "box", "--", c.command}).code, c.code) << c.command;
  auto text = run({"exec", "box", "--", "errtext"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "error: shell died\n");
  // In JSON mode the exit code wins over the error text.
  auto json = run({"--json", "exec", "box", "--", "errtext"});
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
       stream(event("exec.ready", "{}", "req_ev") + event("error", R"({"message":"client went away"})", "req_ev"), ""),
       lost("req_ev", "client went away")},
      {"stream ends after output", stream(event("exec.output", R"({"stream":"stdout","data":"aGk="})")),
       lost("req_1", "unexpected EOF")},
      {"daemon refuses", TestResponse(404, "", R"({"error":"client \"box\" was not found"})"),
       lost("unavailable", "client \"box\" was not found")},
  };
  for (auto& c : cases) {
    FakeDaemon d([&](const TestRequest&) { return c.reply; });
    auto r = run({"exec", "box", "--", "true"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, "error: " + c.message + "\n") << c.name;
    EXPECT_EQ(d.server.request_count(), 1u) << c.name << ": sent once, never again";
  }
  // No daemon at all.
  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv env("ZORV_CONFIG_DIR", dir.path());
  auto r = run({"exec", "box", "--", "true"});
  EXPECT_EQ(r.err.rfind("error: exec outcome unknown (request_id=unavailable): read parent runtime-v12", 0), 0u)
      << r.err;
}

TEST(Exec, AcknowledgementBound) {
  FakeDaemon d([](const TestRequest&) {
    TestResponse r = stream(event("exec.result", R"({"exit_code":0,"duration_ms":1})"));
    r.delay = std::chrono::seconds(20);
    return r;
  });
  auto expectAckTimeout = [&](const protocol::ExecStart& payload, std::chrono::nanoseconds bound) {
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
  EXPECT_LT(expectAckTimeout(p, 200ms), 10s);
  // A command timeout shorter than the bound becomes the bound.
  p.timeout_ms = 300;
  EXPECT_LT(expectAckTimeout(p, 30s), 10s);
}

TEST(Exec, PayloadFromFlags) {
  FakeDaemon d([](const TestRequest&) { return stream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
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
    auto r = run(args, c.input);
    ASSERT_EQ(r.code, 0) << r.err;
    Json payload = sentPayload(d)["payload"];
    EXPECT_EQ(payload.contains(c.key) ? payload[c.key] : Json(nullptr), c.want) << dump_json(payload);
    if (c.args[0] == "--stdin") {
      EXPECT_EQ(payload["command"], "");
      EXPECT_EQ(payload["stdin"], true);
    } else {
      EXPECT_EQ(payload["command"], "echo a b");
    }
  }
}

TEST(Exec, RefusedBeforeAnythingIsSent) {
  FakeDaemon d([](const TestRequest&) { return stream(""); });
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
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(d.server.request_count(), 0u);
  // Exactly the limit is sent.
  FakeDaemon ok([](const TestRequest&) { return stream(event("exec.result", R"({"exit_code":0,"duration_ms":1})")); });
  EXPECT_EQ(run({"exec", "--stdin", "box"}, std::string(kMaxExecStdin, 'x')).code, 0);
}

}  // namespace
}  // namespace zorv::cli
