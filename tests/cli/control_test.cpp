// The desktop commands against a scripted parent daemon: the exact payloads
// they send, the temporary sessions around them, how acknowledgements are
// checked, how failures and deadlines are reported, and their output.
#include "cli/control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "cli/fake_daemon.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

constexpr const char* kTemporary = "ctrl_0123456789abcdef0123456789abcdef";

std::string record(const std::string& id, bool active, const std::string& reason = "") {
  Json r = Json::object();
  r["id"] = id;
  r["workspace"] = Json{{"id", ""}, {"name", ""}};
  r["capabilities"] = Json::array({"screen"});
  r["started_at"] = "2026-01-02T03:04:05Z";
  r["expires_at"] = "2026-01-02T03:19:05Z";
  r["active"] = active;
  if (!active) {
    r["stopped_at"] = "2026-01-02T03:05:05Z";
    r["stop_reason"] = reason;
  }
  return dumpJson(r);
}

// A daemon whose client keeps control sessions honestly and answers every
// other operation with `answer` (a type and payload per operation type).
struct ScriptedClient {
  ScriptedClient() = default;
  std::map<std::string, std::string> answers;  // operation type -> NDJSON body
  std::map<std::string, TestResponse> overrides;  // operation type -> whole response

  TestResponse operator()(const TestRequest& req) {
    Json op = parseJson(req.body);
    std::string type = op["type"];
    {
      std::lock_guard lock(mu);
      ops.push_back(op);
    }
    if (auto it = overrides.find(type); it != overrides.end()) return it->second;
    if (type == "control.session.start") return eventStream(event("control.session.record", record(kTemporary, true)));
    if (type == "control.session.stop") {
      return eventStream(event("control.session.record", record(op["payload"]["session_id"], false, "stopped")));
    }
    if (type == "control.session.inspect") {
      return eventStream(event("control.session.record", record(op["payload"]["session_id"], true)));
    }
    return eventStream(answers.count(type) ? answers[type] : event("error", R"({"message":"unexpected"})"));
  }
  std::vector<Json> sent() {
    std::lock_guard lock(mu);
    return ops;
  }
  std::mutex mu;
  std::vector<Json> ops;
};

struct Fixture {
  Fixture() : d([this](const TestRequest& r) { return client(r); }) {}
  ScriptedClient client;
  FakeDaemon d;
};

const std::string kWS = R"("workspace":{"id":"","name":""},"session_id":"S")";

TEST(DesktopCommandTest, GoldenPayloads) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string type;
    std::string payload;
  };
  const std::string big(1048576, 'x');
  const Case cases[] = {
      {{"input", "move", "box", "--x", "0", "--y", "0"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"move","positioned":true,"button":"left","count":1})"},
      {{"input", "click", "box"}, "", "input.perform", "{" + kWS + R"(,"kind":"click","button":"left","count":1})"},
      {{"input", "click", "box", "--x", "-5", "--button", "", "--count", "0"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"click","x":-5,"positioned":true})"},
      {{"input", "scroll", "box", "--delta-y", "-120", "--delta-x", "3"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"scroll","button":"left","count":1,"delta_x":3,"delta_y":-120})"},
      {{"input", "key", "box", "ctrl+c"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"key","button":"left","count":1,"keys":["ctrl+c"]})"},
      {{"input", "key", "box", "a,b"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"key","button":"left","count":1,"keys":["a,b"]})"},
      {{"input", "key", "box", "--key", "ctrl+a,ctrl+c", "--key", "enter"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"key","button":"left","count":1,"keys":["ctrl+a","ctrl+c","enter"]})"},
      {{"input", "type", "box", "--text", "hi", "--interval", "1.5ms"}, "", "input.perform",
       "{" + kWS + R"(,"kind":"type","button":"left","count":1,"text":"hi","interval_ms":1})"},
      {{"input", "type", "box", "--stdin"}, "line\n", "input.perform",
       "{" + kWS + R"(,"kind":"type","button":"left","count":1,"text":"line\n"})"},
      // Every kind takes every flag and sends it; the client judges it.
      {{"input", "move", "box", "--button", "right", "--count", "2", "--delta-x", "1", "--text", "t", "--key", "k",
        "--interval", "2ms"},
       "", "input.perform",
       "{" + kWS +
           R"(,"kind":"move","button":"right","count":2,"delta_x":1,"text":"t","keys":["k"],"interval_ms":2})"},
      {{"input", "click", "box", "--stdin"}, "typed", "input.perform",
       "{" + kWS + R"(,"kind":"click","button":"left","count":1,"text":"typed"})"},
      {{"input", "key", "box", "--stdin", "enter"}, "typed", "input.perform",
       "{" + kWS + R"(,"kind":"key","button":"left","count":1,"text":"typed","keys":["enter"]})"},
      {{"clipboard", "write", "box", "--text", ""}, "never read", "clipboard", "{" + kWS + R"(,"operation":"write"})"},
      {{"clipboard", "write", "box"}, "a<b\n", "clipboard", "{" + kWS + R"(,"operation":"write","text":"a<b\n"})"},
      {{"clipboard", "write", "box", "--stdin"}, big, "clipboard",
       "{" + kWS + R"(,"operation":"write","text":")" + big + "\"}"},
      {{"clipboard", "read", "box"}, "ignored", "clipboard", "{" + kWS + R"(,"operation":"read"})"},
      // Read and clear send --text as given and never read standard input.
      {{"clipboard", "read", "box", "--stdin", "--text", "x"}, "ignored", "clipboard",
       "{" + kWS + R"(,"operation":"read","text":"x"})"},
      {{"clipboard", "clear", "box", "--stdin"}, "ignored", "clipboard", "{" + kWS + R"(,"operation":"clear"})"},
      {{"clipboard", "clear", "box"}, "", "clipboard", "{" + kWS + R"(,"operation":"clear"})"},
      {{"ui", "find", "box", "--name", "OK"}, "", "ui.request",
       "{" + kWS + R"(,"operation":"find","selector":{"name":"OK"},"max":20,"timeout_ms":30000})"},
      {{"ui", "click", "box"}, "", "ui.request", "{" + kWS + R"(,"operation":"invoke","selector":{},"max":20,"timeout_ms":30000})"},
      {{"ui", "get", "box"}, "", "ui.request", "{" + kWS + R"(,"operation":"read","selector":{},"max":20,"timeout_ms":30000})"},
      {{"ui", "set", "box", "--value", "v"}, "", "ui.request",
       "{" + kWS + R"(,"operation":"set-value","selector":{},"max":20,"value":"v","timeout_ms":30000})"},
      {{"ui", "find", "box", "--max", "0", "--pid", "0", "--contains=false"}, "", "ui.request",
       "{" + kWS + R"(,"operation":"find","selector":{},"timeout_ms":30000})"},
      {{"ui", "inspect", "box", "--max", "-3", "--pid", "42", "--contains", "--top-level", "--class", "C",
        "--control-type", "Button", "--automation-id", "ok"},
       "", "ui.request",
       "{" + kWS +
           R"(,"operation":"inspect","selector":{"automation_id":"ok","control_type":"Button","class_name":"C","process_id":42,"contains":true},"max":-3,"top_level":true,"timeout_ms":30000})"},
      {{"ui", "launch", "box", "--exe", "notepad.exe", "--name", "N", "--timeout", "10m"}, "", "ui.request",
       "{" + kWS + R"(,"operation":"launch","selector":{"name":"N"},"max":20,"timeout_ms":600000,"executable":"notepad.exe"})"},
      {{"ui", "wait", "box", "--timeout", "1.5009s"}, "", "ui.request",
       "{" + kWS + R"(,"operation":"wait","selector":{},"max":20,"timeout_ms":1500})"},
      {{"ui", "assert-text", "box", "--stdin"}, "keep\n", "ui.request",
       "{" + kWS + R"(,"operation":"assert-text","selector":{},"max":20,"value":"keep\n","timeout_ms":30000})"},
      {{"screen", "info", "box"}, "", "screen.info", "{" + kWS + "}"},
      {{"screen", "capture", "box", "--display", "2"}, "", "screen.capture", "{" + kWS + R"(,"display":2})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--session", "S"});
    runRoot(args, c.stdin_text);
    auto ops = f.client.sent();
    ASSERT_EQ(ops.size(), 1u) << args[0] << " " << args[1] << ": a named session is neither started nor stopped";
    EXPECT_EQ(ops[0]["type"], c.type);
    EXPECT_EQ(ops[0]["client"], "box");
    EXPECT_EQ(dumpJson(ops[0]["payload"]), c.payload) << args[0] << " " << args[1];
  }
}

TEST(DesktopCommandTest, LocalRefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string err;
  };
  const std::string over(1048577, 'x');
  const Case cases[] = {
      {{"input", "key", "box", "a", "--key", "a"}, "", "use positional keys or --key, not both"},
      {{"input", "type", "box", "--stdin", "--text", ""}, "", "--stdin and --text are mutually exclusive"},
      {{"input", "type", "box", "--stdin"}, over, "text exceeds the 1 MiB limit"},
      {{"input", "click", "box", "extra"}, "", "accepts 1 arg(s), received 2"},
      {{"input", "key"}, "", "requires at least 1 arg(s), only received 0"},
      // The text rules hold whatever the kind.
      {{"input", "move", "box", "--stdin", "--text", "x"}, "", "--stdin and --text are mutually exclusive"},
      {{"input", "scroll", "box", "--stdin"}, over, "text exceeds the 1 MiB limit"},
      {{"input", "key", "box", "--stdin"}, over, "text exceeds the 1 MiB limit"},
      {{"clipboard", "write", "box", "--stdin", "--text", "x"}, "", "--stdin and --text are mutually exclusive"},
      {{"clipboard", "write", "box"}, over, "text exceeds the 1 MiB limit"},
      {{"ui", "find", "box", "--stdin", "--value", ""}, "", "--stdin and --value are mutually exclusive"},
      {{"ui", "find", "box", "--stdin"}, over, "text exceeds the 1 MiB limit"},
      {{"ui", "find", "box", "--timeout", "0"}, "", "UI timeout must be positive and no more than 10 minutes"},
      {{"ui", "find", "box", "--timeout", "-1s"}, "", "UI timeout must be positive and no more than 10 minutes"},
      {{"ui", "find", "box", "--timeout", "10m0.001s"}, "", "UI timeout must be positive and no more than 10 minutes"},
      {{"screen", "info", "box", "--timeout", "1m0.001s"}, "", "screen --timeout must be positive and at most 1m"},
      {{"screen", "capture", "box", "--timeout", "-1s"}, "", "screen --timeout must be positive and at most 1m"},
      {{"control", "start", "box", "--capability", "screen", "--ttl", "4.999s"}, "",
       "control session TTL must be between 5 seconds and 1 hour"},
      {{"control", "start", "box", "--capability", "screen", "--ttl", "1h0m0.001s"}, "",
       "control session TTL must be between 5 seconds and 1 hour"},
      {{"control", "start", "box"}, "", "required flag(s) \"capability\" not set"},
      {{"control", "stop", "box"}, "", "accepts 2 arg(s), received 1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = runRoot(c.args, c.stdin_text);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_TRUE(f.client.sent().empty()) << c.err;
  }
}

TEST(DesktopCommandTest, TemporarySessionsAskForWhatTheOperationNeeds) {
  struct Case {
    std::vector<std::string> args;
    std::string capabilities;
    std::int64_t max_ttl_ms;
  };
  const Case cases[] = {
      {{"screen", "info", "box"}, R"(["screen"])", 35000},
      {{"screen", "info", "box", "--timeout", "10s"}, R"(["screen"])", 15000},
      {{"input", "click", "box"}, R"(["input"])", 65000},
      {{"clipboard", "clear", "box"}, R"(["clipboard"])", 65000},
      {{"ui", "find", "box"}, R"(["ui"])", 35000},
      {{"ui", "type", "box"}, R"(["ui","input"])", 35000},
      {{"ui", "read", "box", "--timeout", "10m"}, R"(["ui"])", 605000},
      {{"ui", "read", "box", "--timeout", "2s"}, R"(["ui"])", 7000},
  };
  for (const auto& c : cases) {
    Fixture f;
    runRoot(c.args);
    auto ops = f.client.sent();
    ASSERT_EQ(ops.size(), 3u) << c.args[0];
    EXPECT_EQ(ops[0]["type"], "control.session.start");
    EXPECT_EQ(dumpJson(ops[0]["payload"]["capabilities"]), c.capabilities);
    auto ttl = ops[0]["payload"]["ttl_ms"].get<std::int64_t>();
    EXPECT_LE(ttl, c.max_ttl_ms);
    EXPECT_GE(ttl, c.max_ttl_ms - 3000) << "about the deadline plus 5 s";
    EXPECT_EQ(ops[1]["payload"]["session_id"], kTemporary);
    EXPECT_EQ(ops[2]["type"], "control.session.stop");
    EXPECT_EQ(dumpJson(ops[2]["payload"]), R"({"workspace":{"id":"","name":""},"session_id":")" +
                                                std::string(kTemporary) + R"("})");
  }
}

TEST(DesktopCommandTest, AcknowledgementsMustConfirmTheRequest) {
  const std::string contradictory =
      "error: desktop control acknowledgement is incomplete or contradictory; outcome unknown; inspect before "
      "retrying\n";
  const std::string other =
      "error: desktop control acknowledgement belongs to another session; outcome unknown; inspect before retrying\n";
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::string answer;
    std::string err;
  };
  const Case cases[] = {
      {{"control", "start", "box", "--capability", "screen"}, "control.session.start", record("ctrl_a", false, "expired"),
       contradictory},
      {{"control", "start", "box", "--capability", "screen"}, "control.session.start", record("", true), contradictory},
      {{"control", "stop", "box", "ctrl_a"}, "control.session.stop", record("ctrl_a", true), contradictory},
      {{"control", "inspect", "box", "ctrl_a"}, "control.session.inspect", record("ctrl_b", true), other},
      {{"control", "stop", "box", "ctrl_a"}, "control.session.stop", record("ctrl_b", true), other},
      {{"control", "inspect", "box", "ctrl_a"}, "control.session.inspect", "{", "error: decode remote event: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string line = c.answer == "{" ? "{\n" : event("control.session.record", c.answer);
    f.client.overrides[c.type] = eventStream(line);
    auto r = runRoot(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DesktopCommandTest, ControlOutput) {
  Fixture f;
  zorv::testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto started = runRoot({"control", "start", "box", "--capability", "screen,input", "--capability", "ui"});
  EXPECT_EQ(started.out, "Control session " + std::string(kTemporary) + " grants screen until 2026-01-02T03:19:05Z.\n");
  auto sent = f.client.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dumpJson(sent[0]["payload"]),
            R"({"workspace":{"id":"","name":""},"capabilities":["screen","input","ui"],"ttl_ms":900000})");
  auto json = runRoot({"control", "stop", "box", "ctrl_a", "--json"});
  EXPECT_EQ(json.out, record("ctrl_a", false, "stopped") + "\n");
  auto text = runRoot({"control", "stop", "box", "ctrl_a"});
  EXPECT_EQ(text.out, "Control session ctrl_a active=false reason=stopped.\n");
  auto inspected = runRoot({"control", "inspect", "box", "ctrl_a"});
  EXPECT_EQ(inspected.out, "Control session ctrl_a active=true reason=.\n");
}

TEST(DesktopCommandTest, FailuresAroundTemporarySessions) {
  const std::string boom = event("error", R"({"message":"boom"})");
  const std::string nope = event("error", R"({"message":"nope"})");
  const std::string ok = event("clipboard.result", R"({"session_id":"S","operation":"clear","bytes":0})");
  struct Case {
    std::string op_answer;
    std::string stop_answer;  // empty: the honest stop
    std::string err;
  };
  const Case cases[] = {
      {boom, "", "error: boom\n"},
      {ok, nope, "error: stop temporary desktop control session: nope\n"},
      {boom, nope, "error: boom\nstop temporary desktop control session: nope\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.client.answers["clipboard"] = c.op_answer;
    if (!c.stop_answer.empty()) f.client.overrides["control.session.stop"] = eventStream(c.stop_answer);
    auto r = runRoot({"clipboard", "clear", "box"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(f.client.sent().size(), 3u) << "the stop is always tried";
  }

  Fixture refused;
  refused.client.overrides["control.session.start"] =
      eventStream(event("error", R"({"message":"this child already has 32 active desktop control sessions"})"));
  auto r = runRoot({"input", "click", "box"});
  EXPECT_EQ(r.err, "error: this child already has 32 active desktop control sessions\n");
  EXPECT_EQ(refused.client.sent().size(), 1u) << "no operation and no stop without a session";
}

TEST(DesktopCommandTest, DeadlinesLeaveTheOutcomeUnknown) {
  const std::string operation_timed_out =
      "error: desktop operation timed out; outcome unknown; inspect before repeating input: ";
  {
    Fixture f;  // the client never answers the operation
    TestResponse stalled = eventStream("");
    stalled.delay = 30s;
    f.client.overrides["screen.info"] = stalled;
    auto r = runRoot({"screen", "info", "box", "--session", "S", "--timeout", "1s"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, operation_timed_out.size()), operation_timed_out) << r.err;
  }
  {
    Fixture f;  // nor the start of a temporary session
    TestResponse stalled = eventStream("");
    stalled.delay = 30s;
    f.client.overrides["control.session.start"] = stalled;
    auto r = runRoot({"screen", "info", "box", "--timeout", "1s"});
    EXPECT_EQ(r.err,
              "error: desktop control acknowledgement timed out; outcome unknown; re-discover and inspect before "
              "retrying: context deadline exceeded\n");
    EXPECT_EQ(f.client.sent().size(), 1u);
  }
  {
    Fixture f;  // the operation works but the stop runs out of its own budget
    zorv::testing::ScopedEnv timings(kDesktopTestTimingsEnv, "stop=300ms");
    f.client.answers["clipboard"] = event("clipboard.result", R"({"session_id":"S","operation":"clear","bytes":0})");
    TestResponse stalled = eventStream("");
    stalled.delay = 30s;
    f.client.overrides["control.session.stop"] = stalled;
    auto r = runRoot({"clipboard", "clear", "box"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, operation_timed_out.size()), operation_timed_out) << r.err;
    EXPECT_NE(r.err.find("stop temporary desktop control session: desktop control acknowledgement timed out"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(f.client.sent().size(), 3u);
  }
  {
    Fixture f;  // a setting the tests got wrong sends nothing
    zorv::testing::ScopedEnv timings(kDesktopTestTimingsEnv, "stop=soon");
    auto r = runRoot({"clipboard", "clear", "box"});
    EXPECT_EQ(r.err, "error: invalid desktop test timings \"stop=soon\"\n");
    EXPECT_TRUE(f.client.sent().empty());
  }
}

TEST(DesktopCommandTest, ResultOutput) {
  Fixture f;
  const std::string progress = event("progress", R"({"note":"x"})");
  f.client.answers["screen.info"] =
      progress + event("screen.info.result",
                       R"({"session_id":"S","displays":[{"name":"a<b&c","index":0,"primary":true,"bounds":{"y":1,"x":2,"width":3,"height":4}}]})");
  auto text = runRoot({"screen", "info", "box", "--session", "S"});
  EXPECT_EQ(text.out, R"({
  "displays": [
    {
      "bounds": {
        "height": 4,
        "width": 3,
        "x": 2,
        "y": 1
      },
      "index": 0,
      "name": "a\u003cb\u0026c",
      "primary": true
    }
  ],
  "session_id": "S"
}
)");
  auto json = runRoot({"screen", "info", "box", "--session", "S", "--json"});
  EXPECT_EQ(json.out, f.client.answers["screen.info"]) << "every line as received";

  f.client.answers["clipboard"] = event("clipboard.result", R"({"session_id":"S","operation":"read","text":"no newline","bytes":10})");
  EXPECT_EQ(runRoot({"clipboard", "read", "box", "--session", "S"}).out, "no newline");

  const std::string shot =
      event("screen.result",
            R"({"session_id":"S","display":{"index":0,"name":"default","bounds":{"x":0,"y":0,"width":320,"height":240},"primary":true},"artifact":{"id":"artifact_abc","name":"screenshot.png","path":"","size":7,"sha256":"00","created_at":"2026-01-02T03:04:05Z","expires_at":"2026-01-03T03:04:05Z"}})");
  f.client.answers["screen.capture"] = progress + shot;
  EXPECT_EQ(runRoot({"screen", "capture", "my box", "--session", "S"}).out,
            "Screenshot artifact artifact_abc (320x240). Use `zorv pull my box --temporary artifact_abc <destination>`.\n");
  EXPECT_EQ(runRoot({"screen", "capture", "box", "--session", "S", "--json"}).out, shot) << "only the result line";

  f.client.answers["input.perform"] = event("error", R"({"message":"desktop input is currently supported only on Windows child machines"})");
  auto refused = runRoot({"input", "click", "box", "--session", "S", "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, f.client.answers["input.perform"]) << "the error envelope is printed before the failure";
}

TEST(DesktopCommandTest, CaptureDestinationsAndControlText) {
  zorv::testing::TempDir dir;
  std::ofstream(dir / "taken") << "x";
  EXPECT_NO_THROW(validateCaptureDestination(dir.path()));
  EXPECT_NO_THROW(validateCaptureDestination(dir / "new.png"));
  try {
    validateCaptureDestination(dir / "taken");
    ADD_FAILURE() << "an existing file was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "screenshot destination \"" + dir / "taken" + "\" already exists; choose a new path");
  }
  std::istringstream exact(std::string(kMaxControlText, 'a'));
  EXPECT_EQ(readControlText(exact).size(), kMaxControlText);
  std::istringstream over(std::string(kMaxControlText + 1, 'a'));
  EXPECT_THROW(readControlText(over), Error);
}

}  // namespace
}  // namespace zorv::cli
