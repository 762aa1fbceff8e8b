// Desktop control with every process real: `zorv control`, `screen`,
// `input`, `clipboard` and `ui` through `zorv parent run`, relay-sim and
// `zorv client run`, whose screen is a virtual X server of the test's own.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <filesystem>

#include "core/fs.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/virtual_screen.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Fleet;
using testing::RunResult;

using testing::VirtualScreen;
constexpr int kScreenWidth = testing::kVirtualScreenWidth;
constexpr int kScreenHeight = testing::kVirtualScreenHeight;

class DesktopRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_unique<VirtualScreen>(scratch_.path());
    if (!screen_->ready()) {
      GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed (scripts/install-deps installs both)";
    }
    fleet_ = std::make_unique<Fleet>();
    auto claimed = fleet_->runParent({"session", "claim", "box"});
    ASSERT_EQ(claimed.code, 0) << claimed.err;
  }
  RunResult zorv(const std::vector<std::string>& args, const std::string& input = "") {
    return fleet_->runParent(args, {.stdin_text = input});
  }
  // The envelopes of a type the parent sent through the relay.
  int sentByParent(const std::string& type) {
    return static_cast<int>(fleet_->sentOfType(Fleet::kParentID, type).size());
  }
  std::string startSession(const std::vector<std::string>& caps_flags) {
    std::vector<std::string> args{"control", "start", "box"};
    args.insert(args.end(), caps_flags.begin(), caps_flags.end());
    auto r = zorv(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string id;
    RE2::PartialMatch(r.out, "^Control session (ctrl_[0-9a-f]{32}) ", &id);
    return id;
  }

  testing::TempDir scratch_;
  std::unique_ptr<VirtualScreen> screen_;
  std::unique_ptr<Fleet> fleet_;
};

TEST_F(DesktopRoad, ControlSessionsByHand) {
  // Long enough that a loaded machine never sees it expire before the stop.
  auto started = zorv({"control", "start", "box", "--capability", "screen", "--ttl", "1h"});
  ASSERT_EQ(started.code, 0) << started.err;
  std::string id, until;
  ASSERT_TRUE(RE2::FullMatch(started.out, "Control session (ctrl_[0-9a-f]{32}) grants screen until (\\S+)\\.\n", &id,
                             &until))
      << started.out;
  EXPECT_TRUE(RE2::FullMatch(until, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << until;

  auto inspected = zorv({"control", "inspect", "box", id});
  EXPECT_EQ(inspected.out, "Control session " + id + " active=true reason=.\n") << inspected.err;
  auto json = zorv({"control", "inspect", "box", id, "--json"});
  Json record = parseJson(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace", "capabilities", "started_at", "expires_at", "active"}));

  auto stopped = zorv({"control", "stop", "box", id});
  EXPECT_EQ(stopped.out, "Control session " + id + " active=false reason=stopped.\n") << stopped.err;
  auto again = zorv({"control", "stop", "box", id, "--json"});
  EXPECT_EQ(parseJson(again.out)["stopped_at"], parseJson(zorv({"control", "inspect", "box", id, "--json"}).out)["stopped_at"]);

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"start", "box", "--capability", "screen", "--ttl", "4999ms"},
       "error: control session TTL must be between 5 seconds and 1 hour\n"},
      {{"start", "box", "--capability", "screen", "--ttl", "1h0m0.001s"},
       "error: control session TTL must be between 5 seconds and 1 hour\n"},
      {{"start", "box", "--capability", "screen,input"},
       "error: desktop capability \"input\" is not enabled on this client; input, clipboard and ui run only on "
       "Windows clients; a Linux client offers screen capture alone\n"},
      {{"start", "box", "--capability", "keyboard"}, "error: unsupported desktop capability \"keyboard\"\n"},
      {{"inspect", "box", "ctrl_nobody"}, "error: control session \"ctrl_nobody\" was not found\n"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args{"control"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = zorv(args);
    EXPECT_EQ(got.code, 1) << r.err;
    EXPECT_EQ(got.err, r.err);
  }
  EXPECT_EQ(sentByParent("control.session.start"), 3) << "refused TTLs are never sent";
  EXPECT_EQ(startSession({"--capability", "screen", "--ttl", "5s"}).size(), 37u) << "5s is accepted";
  EXPECT_EQ(startSession({"--capability", "screen", "--ttl", "1h"}).size(), 37u) << "1h is accepted";
}

TEST_F(DesktopRoad, ExpiryIsAnnouncedOnce) {
  std::string id = startSession({"--capability", "screen", "--ttl", "5s"});
  ASSERT_FALSE(id.empty());
  auto expiries = [&] {
    int n = 0;
    for (const auto& m : fleet_->sentBy(Fleet::kClientIDs[0])) {
      if (m.value("type", "") == "control.session.record" && m.value("request_id", "") == "" &&
          m["payload"].value("id", "") == id) {
        EXPECT_EQ(m["payload"]["stop_reason"], "expired");
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return expiries() > 0; }, 60s)) << "the client never announced the expiry";
  auto inspected = zorv({"control", "inspect", "box", id});
  EXPECT_EQ(inspected.out, "Control session " + id + " active=false reason=expired.\n") << inspected.err;
  auto info = zorv({"screen", "info", "box", "--session", id});
  EXPECT_EQ(info.err, "error: control session \"" + id + "\" is inactive (expired)\n");
  EXPECT_EQ(expiries(), 1);
}

TEST_F(DesktopRoad, ScreenInfoAndCaptureInTemporarySessions) {
  auto info = zorv({"screen", "info", "box"});
  ASSERT_EQ(info.code, 0) << info.err;
  std::string session;
  ASSERT_TRUE(RE2::PartialMatch(info.out, R"re("session_id": "(ctrl_[0-9a-f]{32})")re", &session)) << info.out;
  EXPECT_EQ(info.out, R"({
  "displays": [
    {
      "bounds": {
        "height": 0,
        "width": 0,
        "x": 0,
        "y": 0
      },
      "index": 0,
      "name": "default",
      "primary": true
    }
  ],
  "session_id": ")" + session + "\"\n}\n");
  EXPECT_EQ(zorv({"control", "inspect", "box", session}).out,
            "Control session " + session + " active=false reason=stopped.\n")
      << "the temporary session was stopped";
  // About the 30 s timeout plus 5 s.
  for (const auto& m : fleet_->sentBy(Fleet::kParentID)) {
    if (m.value("type", "") != "control.session.start") continue;
    auto ttl = m["payload"]["ttl_ms"].get<std::int64_t>();
    EXPECT_LE(ttl, 35000);
    EXPECT_GE(ttl, 25000);
    EXPECT_EQ(m["payload"]["capabilities"], Json::parse(R"(["screen"])"));
  }

  std::string shot = scratch_.path() + "/shots/shot.png";
  std::filesystem::create_directories(scratch_.path() + "/shots");
  auto captured = zorv({"screen", "capture", "box", "--output", shot});
  ASSERT_EQ(captured.code, 0) << captured.err;
  EXPECT_EQ(captured.out, "Captured display 0 to " + shot + ".\n");
  std::string png = readFile(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), kScreenWidth);
  EXPECT_EQ(be32(20), kScreenHeight);
  EXPECT_EQ(sentByParent("control.session.start"), 2);
  EXPECT_EQ(sentByParent("control.session.stop"), 2);

  // Into a directory, with --json: the capture, the pulled file and where it went.
  auto json = zorv({"screen", "capture", "box", "--output", scratch_.path() + "/shots", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  Json out = parseJson(json.out);
  EXPECT_EQ(out["local_path"], scratch_.path() + "/shots/screenshot.png");
  EXPECT_EQ(out["file"]["sha256"], out["capture"]["artifact"]["sha256"]);

  // Without --output the artifact stays on the client for `zorv pull`.
  std::string id = startSession({"--capability", "screen"});
  auto kept = zorv({"screen", "capture", "box", "--session", id});
  ASSERT_EQ(kept.code, 0) << kept.err;
  std::string artifact, again;
  ASSERT_TRUE(RE2::FullMatch(kept.out,
                             R"(Screenshot artifact (artifact_\S+) \(0x0\)\. Use `zorv pull box --temporary (\S+) <destination>`\.\n)",
                             &artifact, &again))
      << kept.out;
  EXPECT_EQ(again, artifact);
  auto pulled = zorv({"pull", "box", "--temporary", artifact, scratch_.path() + "/later.png"});
  EXPECT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(zorv({"control", "inspect", "box", id}).out, "Control session " + id + " active=true reason=.\n")
      << "a named session is the user's to stop";

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"capture", "box", "--output", shot}, "error: screenshot destination \"" + shot + "\" already exists; choose a new path\n"},
      {{"capture", "box", "--timeout", "61s"}, "error: screen --timeout must be positive and at most 1m\n"},
      {{"info", "box", "--timeout", "0s"}, "error: screen --timeout must be positive and at most 1m\n"},
      {{"capture", "box", "--session", id, "--display", "1"}, "error: display index 1 is unavailable\n"},
  };
  int starts = sentByParent("control.session.start");
  for (const auto& r : refusals) {
    std::vector<std::string> args{"screen"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = zorv(args);
    EXPECT_EQ(got.code, 1) << r.err;
    EXPECT_EQ(got.err, r.err);
  }
  EXPECT_EQ(sentByParent("control.session.start"), starts) << "refused before anything was sent";
}

TEST_F(DesktopRoad, InputClipboardAndUIEndAtTheGrant) {
  std::string screen_only = startSession({"--capability", "screen"});
  const std::string not_enabled =
      "is not enabled on this client; input, clipboard and ui run only on Windows clients; a Linux client offers "
      "screen capture alone\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"input", "click", "box"}, "error: desktop capability \"input\" " + not_enabled},
      {{"input", "key", "box", "ctrl+c", "--session", screen_only},
       "error: control session \"" + screen_only + "\" does not grant input\n"},
      {{"clipboard", "read", "box"}, "error: desktop capability \"clipboard\" " + not_enabled},
      {{"clipboard", "write", "box", "--text", "hi", "--session", screen_only},
       "error: control session \"" + screen_only + "\" does not grant clipboard\n"},
      {{"ui", "click", "box", "--name", "OK"}, "error: desktop capability \"ui\" " + not_enabled},
      {{"ui", "find", "box", "--session", screen_only},
       "error: control session \"" + screen_only + "\" does not grant ui\n"},
      {{"ui", "type", "box", "--session", "ctrl_nobody"}, "error: control session \"ctrl_nobody\" was not found\n"},
  };
  for (const auto& c : cases) {
    auto got = zorv(c.args);
    EXPECT_EQ(got.code, 1) << c.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // With --json the error envelope is printed as it came, then reported.
  auto json = zorv({"ui", "find", "box", "--session", screen_only, "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(parseJson(json.out)["type"], "error");
}

TEST_F(DesktopRoad, DeadlinesLeaveTheOutcomeUnknown) {
  std::string id = startSession({"--capability", "screen"});
  // The relay stops reading the client: after the pending read, which the
  // inspect's answer ends, nothing the client sends arrives.
  fleet_->relay().admin("POST", "/admin/stall", Json{{"machine_id", Fleet::kClientIDs[0]}, {"stalled", true}});
  ASSERT_EQ(zorv({"control", "inspect", "box", id}).code, 0);
  auto named = zorv({"screen", "info", "box", "--session", id, "--timeout", "2s"});
  EXPECT_EQ(named.code, 1);
  EXPECT_TRUE(named.err.starts_with(
      "error: desktop operation timed out; outcome unknown; inspect before repeating input: "))
      << named.err;
  auto temporary = zorv({"screen", "info", "box", "--timeout", "2s"});
  EXPECT_EQ(temporary.code, 1);
  EXPECT_EQ(temporary.err,
            "error: desktop control acknowledgement timed out; outcome unknown; re-discover and inspect before "
            "retrying: context deadline exceeded\n");
}

}  // namespace
}  // namespace zorv
