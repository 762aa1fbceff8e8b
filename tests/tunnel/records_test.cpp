#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/login.h"
#include "tunnel/records.h"

namespace zorv::tunnel {
namespace {

using testing::message;

TEST(TunnelRecords, RemotePathIsOneLowerCaseEscapedSegment) {
  struct Case {
    std::string id, path;
  } cases[] = {
      {"TUN/1 A", "/v12/tunnels/tun%2F1%20a"},
      {"tun_abc-1.x~", "/v12/tunnels/tun_abc-1.x~"},
      {"a?b#c%d", "/v12/tunnels/a%3Fb%23c%25d"},
      {"..", "/v12/tunnels/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(remotePath(c.id), c.path) << c.id;
}

TEST(TunnelRecords, ValidateChecksPortRolesAndHostHeader) {
  struct Case {
    StartRequest r;
    std::string error;  // empty: accepted
  } cases[] = {
      {{.port = 0}, "port must be 1-65535"},
      {{.port = 65536}, "port must be 1-65535"},
      {{.port = -1, .autostart = true}, "port must be 1-65535"},
      {{.port = 1}, ""},
      {{.port = 65535}, ""},
      {{.port = 8787}, "ZORV management ports cannot be exposed"},
      {{.port = 8788}, "ZORV management ports cannot be exposed"},
      {{.port = 41000}, "ZORV management ports cannot be exposed"},
      {{.port = 3000, .autostart = true}, "--autostart requires --background"},
      {{.port = 3000, .background = true, .autostart = true}, ""},
      {{.port = 3000, .host_header = "localhost:8080"}, ""},
      {{.port = 3000, .host_header = "app.local"}, ""},
      {{.port = 3000, .host_header = "app.local:99999"}, ""},
      {{.port = 3000, .host_header = "-app.local"}, "invalid --host-header; use a hostname with an optional port"},
      {{.port = 3000, .host_header = "app_1.local"}, "invalid --host-header; use a hostname with an optional port"},
      {{.port = 3000, .host_header = "app.local:123456"}, "invalid --host-header; use a hostname with an optional port"},
      {{.port = 3000, .host_header = "app.local:"}, "invalid --host-header; use a hostname with an optional port"},
      {{.port = 3000, .host_header = std::string(254, 'a')}, "invalid --host-header; use a hostname with an optional port"},
      {{.port = 3000, .host_header = std::string(253, 'a')}, ""},
      {{.port = 3000, .role = "Parent"}, "role must be parent or client"},
      {{.port = 3000, .role = "client"}, ""},
      {{.port = 3000, .request_id = "anything", .role = "parent"}, ""},
  };
  for (const auto& c : cases) {
    std::string got = message([&] { c.r.validate({41000}); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << dumpJson(toJsonValue(c.r));
  }
  EXPECT_EQ(message([] { StartRequest{.port = 41000}.validate(); }), "<no error>");
}

TEST(TunnelLoginAgent, ExactBytesWithTheProgramPathEscaped) {
  EXPECT_EQ(loginAgentPlist("/Applications/ZORV Parent.app/Contents/Resources/zorv"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>com.vantrel.zorv.tunnels</string>"
            "<key>ProgramArguments</key><array><string>/Applications/ZORV Parent.app/Contents/Resources/zorv</string>"
            "<string>tunnel</string><string>supervise</string><string>--resume</string></array>"
            "<key>RunAtLoad</key><true/></dict></plist>\n");
  struct Case {
    std::string path, written;
  } cases[] = {
      {"/a&b", "/a&amp;b"},
      {"/a<b>", "/a&lt;b&gt;"},
      {"/\"q'", "/&#34;q&#39;"},
      {"/t\tl\nc\r", "/t&#x9;l&#xA;c&#xD;"},
      {"/bell\x07", "/bell\xEF\xBF\xBD"},
      {"/bad\xff\xfe", "/bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"/nonchar\xEF\xBF\xBF", "/nonchar\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string plist = loginAgentPlist(c.path);
    EXPECT_NE(plist.find("<array><string>" + c.written + "</string>"), std::string::npos) << c.path << "\n" << plist;
  }
}

// A start at login finds the tunnels where they were defined: the
// configuration variables go with it, made absolute, and nothing else.
TEST(TunnelLoginAgent, CarriesTheConfigurationTheTunnelsWereDefinedWith) {
  testing::ScopedEnv secret("ZORV_TUNNEL_TEST_TIMINGS", "monitor=1s");
  {
    testing::ScopedEnv config("ZORV_CONFIG_DIR", std::nullopt);
    testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", std::nullopt);
    EXPECT_EQ(loginEnvironment(), LoginEnvironment{});
    EXPECT_EQ(loginStartupCommand("/opt/zorv", loginEnvironment()),
              (std::vector<std::string>{"/opt/zorv", "tunnel", "supervise", "--resume"}));
  }
  testing::ScopedEnv config("ZORV_CONFIG_DIR", "/srv/zorv/../cfg");
  testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  LoginEnvironment env = loginEnvironment();
  EXPECT_EQ(env, (LoginEnvironment{{"ZORV_CONFIG_DIR", "/srv/cfg"}, {"ZORV_CREDENTIAL_BACKEND", "file"}}));
  EXPECT_EQ(loginStartupCommand("/opt/zorv", env),
            (std::vector<std::string>{"env", "ZORV_CONFIG_DIR=/srv/cfg", "ZORV_CREDENTIAL_BACKEND=file", "/opt/zorv",
                                      "tunnel", "supervise", "--resume"}));
  EXPECT_EQ(loginAgentPlist("/opt/zorv", {{"ZORV_CONFIG_DIR", "/a&b"}, {"ZORV_CREDENTIAL_BACKEND", "file"}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>com.vantrel.zorv.tunnels</string>"
            "<key>ProgramArguments</key><array><string>/opt/zorv</string>"
            "<string>tunnel</string><string>supervise</string><string>--resume</string></array>"
            "<key>EnvironmentVariables</key><dict><key>ZORV_CONFIG_DIR</key><string>/a&amp;b</string>"
            "<key>ZORV_CREDENTIAL_BACKEND</key><string>file</string></dict>"
            "<key>RunAtLoad</key><true/></dict></plist>\n");
}

TEST(TunnelRecords, FirstStopCauseStays) {
  Record r;
  setStopCause(r, "connector", "connector-exited");
  ASSERT_EQ(r.stop_source, "connector");
  Time at = Time::parseRfc3339(r.stop_requested_at);
  EXPECT_LT(Time::now() - at, std::chrono::minutes(1));
  EXPECT_EQ(r.stop_requested_at.back(), 'Z');
  Record before = r;
  setStopCause(r, "local", "stop");
  EXPECT_EQ(r, before);
}

TEST(TunnelRecords, SupervisorStopReasonKeepsOnlyTheSignalWords) {
  EXPECT_EQ(supervisorStopReason("signal-sigterm"), "signal-sigterm");
  EXPECT_EQ(supervisorStopReason("signal-interrupt"), "signal-interrupt");
  for (const char* other : {"", "signal-hangup", "context-cancelled", "SIGNAL-SIGTERM"}) {
    EXPECT_EQ(supervisorStopReason(other), "context-cancelled") << other;
  }
}

TEST(TunnelRecords, RecordLeavesOutEmptyOptionalKeysInItsOrder) {
  Record r;
  r.id = "tun_1";
  r.state = "running";
  r.port = 3000;
  EXPECT_EQ(dumpJson(toJsonValue(r)),
            R"({"id":"tun_1","hostname":"","url":"","domain_id":"","state":"running","activation_id":"",)"
            R"("request_id":"","machine_id":"","machine_name":"","port":3000,"host_header":"","background":false,)"
            R"("autostart":false,"connector_ready":false,"origin_ready":false,"management_stale":false,)"
            R"("cleanup_status":""})");
  r.pid = 7;
  r.error = "boom";
  r.stop_source = "local";
  Json j = toJsonValue(r);
  EXPECT_EQ(j.begin().key(), "stop_source");
  EXPECT_EQ(j["pid"], 7);
  EXPECT_EQ(j["error"], "boom");
}

TEST(TunnelRecords, DefinitionDecodesMissingKeysAsZeroAndIgnoresUnknownOnes) {
  auto d = decodeJson<Definition>(R"({"request":{"port":80,"extra":1},"record":{"state":"stopped"},"new":true})",
                                   "definition");
  EXPECT_EQ(d.request.port, 80);
  EXPECT_EQ(d.record.state, "stopped");
  EXPECT_EQ(d.machine_id, "");
  EXPECT_FALSE(d.stop_pending);
  EXPECT_FALSE(d.allocation_attempted);
}

TEST(TunnelRecords, StartRequestOmitsOnlyItsOptionalKeys) {
  StartRequest r;
  r.port = 8080;
  EXPECT_EQ(dumpJson(toJsonValue(r)), R"({"port":8080,"background":false,"autostart":false,"request_id":""})");
}

TEST(TunnelRecords, RandomIDIs48LowerHexDigits) {
  std::string a = randomID(), b = randomID();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// The token goes only where the URL parses as exactly 127.0.0.1 with a port.
TEST(TunnelRecords, SupervisorURLIsParsedNotPrefixMatched) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:4000", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:4000/", false},
      {"http://127.0.0.1:4000/x", false},
      {"http://127.0.0.1:4000?x=1", false},
      {"http://127.0.0.1:4000#f", false},
      {"http://127.0.0.1:4000@evil.example:80", false},
      {"http://user@127.0.0.1:4000", false},
      {"http://127.0.0.1.evil.example:4000", false},
      {"http://localhost:4000", false},
      {"http://127.0.0.2:4000", false},
      {"http://[::1]:4000", false},
      {"https://127.0.0.1:4000", false},
      {"http://127.0.0.1:+80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSupervisorURL(c.url), c.ok) << c.url;
}

TEST(TunnelRecords, LoadRuntimeRefusesWhatItWouldNotSendATokenTo) {
  testing::TempDir tmp;
  testing::ScopedEnv config("ZORV_CONFIG_DIR", tmp.path());
  std::string dir = supervisorDir();
  EXPECT_EQ(dir, tmp.path() + "/public-tunnels-v12");
  EXPECT_NE(message([] { loadRuntime(); }).find("no such file"), std::string::npos);
  privateDir(dir);
  EXPECT_EQ(testing::fileMode(dir), 0700);
  auto write = [&](const std::string& text) {
    FILE* f = std::fopen((dir + "/runtime.json").c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(R"({"url":"http://localhost:4000","token":"t","pid":1})");
  EXPECT_EQ(message([] { loadRuntime(); }), "invalid tunnel supervisor runtime");
  write(R"({"url":"http://127.0.0.1:4000","token":"","pid":1})");
  EXPECT_EQ(message([] { loadRuntime(); }), "invalid tunnel supervisor runtime");
  write(R"({"url":"http://127.0.0.1:4000","token":"t","pid":9})");
  EXPECT_EQ(loadRuntime(), (Runtime{"http://127.0.0.1:4000", "t", 9}));
}

}  // namespace
}  // namespace zorv::tunnel
