// Desktop control sessions of a bound session and the desktop requests that
// name them, driven through the session's handlers with a recording writer.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "agent/session.h"
#include "agent/agent_fixture.h"
#include "core/fs.h"
#include "screencap/screencap.h"
#include "support/eventually.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::RecordingWriter;
using zorv::testing::eventually;

// Also counts the messages written while a lock was held (as seen from
// another thread), so replies sent under the control lock show.
class LockWatchingWriter : public RecordingWriter {
 public:
  using RecordingWriter::writeMessage;
  void writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                    const Json& payload) override {
    if (watched) {
      bool held = std::async(std::launch::async, [m = watched] {
                    if (!m->try_lock()) return true;
                    m->unlock();
                    return false;
                  }).get();
      if (held) ++written_under_lock;
    }
    RecordingWriter::writeMessage(ctx, type, request_id, payload);
  }
  std::mutex* watched = nullptr;
  std::atomic<int> written_under_lock{0};
};

// A session of an agent that offers "screen" through a fake capture
// program, which writes a small file where the screenshot should go.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string capture = zorv::testing::writeScript(f.dir / "screencapture", "printf 'PNGDATA' > \"$2\"");
    screencap::setBackend(screencap::macOsBackend(capture));
    f.build();
    s = Session::newSession(*f.agent, writer, Context());
    writer->watched = &s->control().sessions_mu;
  }
  void TearDown() override {
    s->close();
    screencap::setBackend(nullptr);
  }

  // The one reply to request_id; waits for it.
  protocol::Envelope replyTo(const std::string& request_id) {
    protocol::Envelope found;
    bool got = eventually([&] {
      for (const auto& e : writer->sent()) {
        if (e.request_id == request_id) {
          found = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(got) << "no reply to " << request_id;
    return found;
  }
  std::string errorOf(const std::string& request_id) {
    auto e = replyTo(request_id);
    EXPECT_EQ(e.type, "error") << dumpJson(e.payload.value_or(Json()));
    return e.type == "error" ? protocol::decodePayload<protocol::Error>(e).message : "";
  }
  std::vector<protocol::Envelope> unsolicited() {
    std::vector<protocol::Envelope> out;
    for (const auto& e : writer->sent()) {
      if (e.request_id.empty() && e.type == "control.session.record") out.push_back(e);
    }
    return out;
  }
  protocol::ControlSessionRecord start(const std::string& request_id, std::vector<std::string> caps,
                                       std::int64_t ttl_ms = 60000) {
    s->control().startControlSession(request_id, {{}, caps, ttl_ms});
    auto e = replyTo(request_id);
    EXPECT_EQ(e.type, "control.session.record") << dumpJson(e.payload.value_or(Json()));
    return e.type == "control.session.record" ? protocol::decodePayload<protocol::ControlSessionRecord>(e)
                                              : protocol::ControlSessionRecord{};
  }
  // A record granting caps, as if started earlier.
  std::string seed(std::vector<std::string> caps, Time expires_at = Time::now() + 1h) {
    protocol::ControlSessionRecord r;
    r.id = "ctrl_seeded" + std::to_string(++seeded_);
    r.capabilities = caps;
    r.started_at = Time::now();
    r.expires_at = expires_at;
    r.active = true;
    std::lock_guard lock(s->control().sessions_mu);
    s->control().sessions[r.id] = r;
    return r.id;
  }

  AgentFixture f;
  std::shared_ptr<LockWatchingWriter> writer = std::make_shared<LockWatchingWriter>();
  std::shared_ptr<Session> s;
  int seeded_ = 0;
};

TEST_F(ControlTest, StartChecksCapabilitiesThenTTLThenWhatIsEnabled) {
  struct Case {
    std::vector<std::string> caps;
    std::int64_t ttl_ms;
    std::string error;  // empty: started
  };
  const Case cases[] = {
      {{"screen"}, 4999, "control session TTL must be between 5 seconds and 1 hour"},
      {{"screen"}, 5000, ""},
      {{"screen"}, 3600000, ""},
      {{"screen"}, 3600001, "control session TTL must be between 5 seconds and 1 hour"},
      {{"screen"}, 0, "control session TTL must be between 5 seconds and 1 hour"},
      {{}, 0, "at least one desktop capability is required"},
      {{" "}, 60000, "unsupported desktop capability \"\""},
      {{"mouse"}, 0, "unsupported desktop capability \"mouse\""},
      {{"screen", "input"}, 60000,
       "desktop capability \"input\" is not enabled on this client; input, clipboard and ui run only on Windows "
       "clients; a Linux client offers screen capture alone"},
      {{"clipboard"}, 60000,
       "desktop capability \"clipboard\" is not enabled on this client; input, clipboard and ui run only on Windows "
       "clients; a Linux client offers screen capture alone"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "req_" + std::to_string(++n);
    s->control().startControlSession(id, {{}, c.caps, c.ttl_ms});
    if (c.error.empty()) {
      EXPECT_EQ(replyTo(id).type, "control.session.record") << c.ttl_ms;
    } else {
      EXPECT_EQ(errorOf(id), c.error) << c.ttl_ms;
    }
  }
  std::lock_guard lock(s->control().sessions_mu);
  EXPECT_EQ(s->control().sessions.size(), 2u) << "a refused start stores nothing";
}

// A client without a display, or started with --disable-screen, names the
// command that turns screen capture on.
TEST(ControlWithoutScreen, StartNamesTheWayToEnableIt) {
  zorv::testing::ScopedEnv no_display("DISPLAY", "");
  screencap::setBackend(screencap::x11Backend());
  AgentFixture f;
  auto writer = std::make_shared<RecordingWriter>();
  auto s = Session::newSession(*f.agent, writer, Context());
  s->control().startControlSession("req_1", {{}, std::vector<std::string>{"screen"}, 60000});
  EXPECT_TRUE(eventually([&] { return !writer->sent().empty(); }));
  auto sent = writer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(sent[0]).message,
            "desktop capability \"screen\" is not enabled on this client; restart `zorv client run` without "
            "--disable-screen, on a display (DISPLAY set) where ImageMagick's `import` is installed");
  s->close();
  screencap::setBackend(nullptr);
}

TEST_F(ControlTest, RecordOfAStart) {
  Time before = Time::now();
  auto r = start("req_1", {" Screen ", "screen"}, 30000);
  EXPECT_TRUE(RE2::FullMatch(r.id, "ctrl_[0-9a-f]{32}")) << r.id;
  EXPECT_EQ(r.capabilities, (std::vector<std::string>{"screen"}));
  EXPECT_TRUE(r.active);
  EXPECT_GE(r.started_at, before);
  EXPECT_EQ(r.expires_at - r.started_at, 30s);
  EXPECT_FALSE(r.stopped_at);
  EXPECT_EQ(r.stop_reason, "");
  // The wire form leaves the stop fields out while active.
  Json j = replyTo("req_1").payload.value();
  EXPECT_FALSE(j.contains("stopped_at"));
  EXPECT_FALSE(j.contains("stop_reason"));
  EXPECT_NE(start("req_2", {"screen"}).id, r.id);
}

TEST_F(ControlTest, ThirtyTwoActiveSessionsAtMostUntilOneIsOverdue) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(start("req_" + std::to_string(i), {"screen"}).id);
  s->control().startControlSession("req_33", {{}, std::vector<std::string>{"screen"}, 60000});
  EXPECT_EQ(errorOf("req_33"), "this child already has 32 active desktop control sessions");
  s->control().stopControlSession("req_stop", {{}, ids[0]});
  EXPECT_EQ(start("req_34", {"screen"}).capabilities, (std::vector<std::string>{"screen"}))
      << "a stopped session does not count";

  {
    std::lock_guard lock(s->control().sessions_mu);
    s->control().sessions[ids[1]].expires_at = Time::now() - 1ms;
  }
  start("req_35", {"screen"});
  std::lock_guard lock(s->control().sessions_mu);
  EXPECT_EQ(s->control().sessions[ids[1]].stop_reason, "expired") << "the start swept the overdue record";
  EXPECT_EQ(unsolicited().size(), 0u) << "the sweep sends nothing";
}

TEST_F(ControlTest, StopIsFinalAndKeepsTheFirstReason) {
  auto r = start("req_1", {"screen"});
  s->control().stopControlSession("stop_1", {{}, r.id});
  auto first = protocol::decodePayload<protocol::ControlSessionRecord>(replyTo("stop_1"));
  EXPECT_FALSE(first.active);
  EXPECT_EQ(first.stop_reason, "stopped");
  ASSERT_TRUE(first.stopped_at);
  s->control().stopControlSession("stop_2", {{}, r.id});
  EXPECT_EQ(protocol::decodePayload<protocol::ControlSessionRecord>(replyTo("stop_2")), first);

  std::string overdue = seed({"screen"}, Time::now() - 1s);
  s->control().inspectControlSession("inspect_1", {{}, overdue});
  s->control().stopControlSession("stop_3", {{}, overdue});
  EXPECT_EQ(protocol::decodePayload<protocol::ControlSessionRecord>(replyTo("stop_3")).stop_reason, "expired");

  s->control().stopControlSession("stop_4", {{}, "ctrl_nobody"});
  EXPECT_EQ(errorOf("stop_4"), "control session \"ctrl_nobody\" was not found");
  s->control().inspectControlSession("inspect_2", {{}, "ctrl_nobody"});
  EXPECT_EQ(errorOf("inspect_2"), "control session \"ctrl_nobody\" was not found");
  // Every reply, the refusals included, went out with the control lock free.
  EXPECT_EQ(writer->written_under_lock, 0);
}

TEST_F(ControlTest, ExpiryByTimerSendsTheRecordOnce) {
  auto r = start("req_1", {"screen"}, 5000);
  ASSERT_TRUE(eventually([&] { return !unsolicited().empty(); }, 30s)) << "the timer never expired the session";
  auto record = protocol::decodePayload<protocol::ControlSessionRecord>(unsolicited()[0]);
  EXPECT_EQ(record.id, r.id);
  EXPECT_FALSE(record.active);
  EXPECT_EQ(record.stop_reason, "expired");
  EXPECT_GE(*record.stopped_at, r.expires_at);

  s->control().inspectControlSession("inspect_1", {{}, r.id});
  EXPECT_EQ(protocol::decodePayload<protocol::ControlSessionRecord>(replyTo("inspect_1")), record);
  s->control().stopControlSession("stop_1", {{}, r.id});
  EXPECT_EQ(protocol::decodePayload<protocol::ControlSessionRecord>(replyTo("stop_1")), record);
  EXPECT_EQ(unsolicited().size(), 1u);
}

TEST_F(ControlTest, LookupAfterExpiryAnnouncesItFirst) {
  std::string id = seed({"screen"}, Time::now() - 1ms);
  s->control().screenInfo("info_1", {{}, id});
  EXPECT_EQ(errorOf("info_1"), "control session \"" + id + "\" is inactive (expired)");
  auto sent = writer->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "control.session.record");
  EXPECT_EQ(sent[0].request_id, "");
  EXPECT_EQ(sent[0].payload.value()["stop_reason"], "expired");
  s->control().inspectControlSession("inspect_1", {{}, id});
  EXPECT_EQ(replyTo("inspect_1").payload, sent[0].payload);
  EXPECT_EQ(unsolicited().size(), 1u);
}

TEST_F(ControlTest, ScreenInformationAndCapture) {
  std::string id = start("req_1", {"screen"}).id;
  s->control().screenInfo("info_1", {{}, id});
  auto info = replyTo("info_1");
  ASSERT_EQ(info.type, "screen.info.result");
  EXPECT_EQ(dumpJson(info.payload.value()),
            R"({"session_id":")" + id +
                R"(","displays":[{"index":0,"name":"default","bounds":{"x":0,"y":0,"width":0,"height":0},"primary":true}]})");

  for (std::int64_t display : {1, -1}) {
    std::string rid = "cap_" + std::to_string(display);
    s->control().captureControlledScreen(rid, {{}, id, display});
    EXPECT_EQ(errorOf(rid), "display index " + std::to_string(display) + " is unavailable");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.agent->artifacts().dir()),
                          std::filesystem::directory_iterator()),
            0)
      << "a refused capture leaves no artifact";

  s->control().captureControlledScreen("cap_0", {{}, id, 0});
  auto shot = replyTo("cap_0");
  ASSERT_EQ(shot.type, "screen.result") << dumpJson(shot.payload.value_or(Json()));
  auto result = protocol::decodePayload<protocol::ScreenCaptureResult>(shot);
  EXPECT_EQ(result.session_id, id);
  EXPECT_EQ(result.display.name, "default");
  EXPECT_EQ(result.artifact.name, "screenshot.png");
  EXPECT_EQ(result.artifact.size, 7);

  s->control().stopControlSession("stop_1", {{}, id});
  s->control().screenInfo("info_2", {{}, id});
  EXPECT_EQ(errorOf("info_2"), "control session \"" + id + "\" is inactive (stopped)");
  s->control().captureControlledScreen("cap_2", {{}, "ctrl_nobody", 0});
  EXPECT_EQ(errorOf("cap_2"), "control session \"ctrl_nobody\" was not found");
}

// The capture program is started for the claim like every other process the
// agent starts for it: it carries the claim's mark, which the fake writes
// where the screenshot goes.
TEST_F(ControlTest, ACaptureCarriesTheClaimsMark) {
  screencap::setBackend(screencap::macOsBackend(
      zorv::testing::writeScript(f.dir / "screencapture-env", "printf '%s' \"$ZORV_SESSION_ID\" > \"$2\"")));
  s->exec().outcome_route.session_id = "session_shot";
  std::string id = start("req_1", {"screen"}).id;
  s->control().captureControlledScreen("cap_0", {{}, id, 0});
  auto shot = replyTo("cap_0");
  ASSERT_EQ(shot.type, "screen.result") << dumpJson(shot.payload.value_or(Json()));
  auto meta = protocol::decodePayload<protocol::ScreenCaptureResult>(shot).artifact;
  EXPECT_EQ(readFile(f.agent->artifacts().dir() + "/" + meta.id + "/screenshot.png"), "session_shot");
}

TEST_F(ControlTest, GrantChecksComeFirst) {
  std::string screen_only = seed({"screen"});
  s->control().performInput("in_1", {{}, screen_only, "click"});
  EXPECT_EQ(errorOf("in_1"), "control session \"" + screen_only + "\" does not grant input");
  s->control().accessClipboard("cb_1", {{}, screen_only, "read"});
  EXPECT_EQ(errorOf("cb_1"), "control session \"" + screen_only + "\" does not grant clipboard");
  protocol::UIRequest ui;
  ui.session_id = screen_only;
  ui.operation = "find";
  s->control().performUI("ui_1", ui);
  EXPECT_EQ(errorOf("ui_1"), "control session \"" + screen_only + "\" does not grant ui");

  std::string ui_only = seed({"ui"});
  ui.session_id = ui_only;
  ui.operation = "type";
  ui.selector.name = "OK";
  s->control().performUI("ui_2", ui);
  EXPECT_EQ(errorOf("ui_2"), "control session \"" + ui_only + "\" does not grant input");
  ui.operation = "find";
  s->control().performUI("ui_3", ui);
  EXPECT_EQ(errorOf("ui_3"), "semantic UI automation is currently supported only on Windows child machines");
  ui.operation = "invoke";
  ui.selector = {};
  s->control().performUI("ui_4", ui);
  EXPECT_EQ(errorOf("ui_4"), "a UI selector is required for this operation");
}

TEST_F(ControlTest, ClipboardBehindItsGrant) {
  std::string id = seed({"clipboard"});
  struct Case {
    std::string operation;
    std::size_t text_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"write", 1048577, "clipboard text is 1048577 bytes; ZORV limit is 1048576"},
      {"write", 1048576, "clipboard control is currently supported only on Windows child machines"},
      {"Read", 0, "unsupported clipboard operation \"Read\""},
      {"read", 0, "clipboard control is currently supported only on Windows child machines"},
      {"clear", 0, "clipboard control is currently supported only on Windows child machines"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string rid = "cb_" + std::to_string(++n);
    s->control().accessClipboard(rid, {{}, id, c.operation, std::string(c.text_bytes, 'x')});
    EXPECT_EQ(errorOf(rid), c.error) << c.operation << " " << c.text_bytes;
  }
}

TEST_F(ControlTest, InputBehindItsGrant) {
  std::string id = seed({"input"});
  protocol::InputPerform in;
  in.session_id = id;
  in.kind = "key";
  s->control().performInput("in_1", in);
  EXPECT_EQ(errorOf("in_1"), "key action requires between 1 and 16 keys");
  in.kind = "wiggle";
  s->control().performInput("in_2", in);
  EXPECT_EQ(errorOf("in_2"), "unsupported input action \"wiggle\"");

  in.kind = "click";
  in.button = "left";
  in.count = 1;
  auto running = s->register_("in_busy");
  ASSERT_TRUE(running);
  s->control().performInput("in_busy", in);
  EXPECT_EQ(errorOf("in_busy"), "request id is already running");
  {
    std::lock_guard lock(s->control().requests_mu);
    EXPECT_TRUE(s->control().requests.empty()) << "the refused request is not filed";
  }
  s->unregister("in_busy");

  s->control().performInput("in_3", in);
  EXPECT_EQ(errorOf("in_3"), "desktop input is currently supported only on Windows child machines");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(s->control().requests_mu);
    return s->control().requests.empty();
  })) << "the finished request left its entry";
  EXPECT_TRUE(s->register_("in_3")) << "the finished request left the request registry";
}

TEST_F(ControlTest, StoppingCancelsRegisteredRequestsOnly) {
  std::string id = seed({"input", "ui"});
  std::string other = seed({"input"});
  auto a = s->control().registerControlRequest("req_a", id);
  auto b = s->control().registerControlRequest("req_b", id);
  auto c = s->control().registerControlRequest("req_c", other);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(s->control().registerControlRequest("req_a", other)) << "one request id at a time";
  s->control().stopControlSession("stop_1", {{}, id});
  replyTo("stop_1");
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(b->done());
  EXPECT_FALSE(c->done());
  s->cancel("req_c");
  EXPECT_TRUE(c->done()) << "a cancel reaches a control request through the request registry";
  for (auto [rid, cid] : {std::pair{"req_a", id}, {"req_b", id}, {"req_c", other}}) s->control().unregisterControlRequest(rid, cid);
  std::lock_guard lock(s->control().requests_mu);
  EXPECT_TRUE(s->control().requests.empty());
}

}  // namespace
}  // namespace zorv::agent
