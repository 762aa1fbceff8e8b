// The supervisor's loopback API over real HTTP, against a supervisor run in
// this process.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/io.h"
#include "net/http_client.h"
#include "support/eventually.h"
#include "support/log_buffer.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/local.h"
#include "tunnel/supervisor.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::message;

using testing::LogBuffer;

Definition entry(const std::string& request_id, bool background, bool autostart, std::string_view state = "running") {
  Definition d;
  d.request = {.port = 3000, .background = background, .autostart = autostart, .request_id = request_id};
  d.record.id = "tun_" + request_id;
  d.record.hostname = request_id + ".example.test";
  d.record.state = state;
  d.record.request_id = request_id;
  d.record.background = background;
  d.record.autostart = autostart;
  d.machine_id = "machine_1";
  d.allocation_attempted = true;
  return d;
}

class SupervisorAPITest : public ::testing::Test {
 protected:
  void TearDown() override { stopSupervisor(); }

  // Starts the supervisor with the stored definitions; their entries run
  // (until stopped) when resume is set.
  void startSupervisor(const std::vector<Definition>& defs, bool resume = true) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/definitions.json") << dumpJson(toJsonValue(defs));
    SupervisorOptions options;
    options.resume = resume;
    options.logger = Logger(log_stream, LogLevel::kInfo, LogFormat::kText);
    options.install_poll = 10ms;
    options.run_entry = [this](EntryStore& sup, const Context& entry_ctx, const EntryPtr& e, bool start) {
      if (start) entry_ctx.wait();
      if (finish_on_stop) sup.update(e, [](Entry& x) {
        x.def.record.state = "stopped";
        x.def.stop_pending = false;
      });
    };
    runner = std::thread([this, options] {
      result = message([&] { runSupervisor(ctx, options); });
      finished = true;
    });
    auto loaded = testing::eventuallyLoaded([] { return loadRuntime(); });
    ASSERT_TRUE(loaded);
    rt = *loaded;
  }
  void stopSupervisor() {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }

  // One raw request; the reply whole.
  net::HttpReply send(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                      std::optional<std::string> authorization = {}) {
    net::HttpRequest req;
    req.method = method;
    req.url = rt.url + path;
    req.headers = {{"Authorization", authorization.value_or("Bearer " + rt.token)}};
    if (body) req.body = *body;
    req.timeout = 60s;
    return client.fetch(Context::background(), req, 1 << 20, 1 << 20);
  }
  std::vector<Definition> saved() {
    return decodeJson<std::vector<Definition>>(readFile(dir + "/definitions.json"), "definitions");
  }
  Definition savedEntry(const std::string& request_id) {
    for (auto& d : saved()) {
      if (d.request.request_id == request_id) return d;
    }
    throw Error("no entry " + request_id);
  }

  testing::TempDir tmp;
  testing::ScopedEnv config{"ZORV_CONFIG_DIR", tmp.path()};
  std::string dir = tmp.path() + "/public-tunnels-v12";
  LogBuffer log_buf;
  std::ostream log_stream{&log_buf};
  Context ctx = Context::background().child();
  std::thread runner;
  std::atomic<bool> finished = false;
  std::atomic<bool> finish_on_stop = false;
  std::string result;
  Runtime rt;
  net::HttpClient client;
};

TEST_F(SupervisorAPITest, EveryPathNeedsTheExactBearerToken) {
  startSupervisor({});
  for (std::string path : {"/health", "/list", "/attach", "/stop", "/nowhere"}) {
    for (std::string auth : {std::string(""), "bearer " + rt.token, "Bearer  " + rt.token, " Bearer" + rt.token,
                             "Bearer " + rt.token.substr(1), "Basic " + rt.token}) {
      auto reply = send("GET", path, std::nullopt, auth);
      EXPECT_EQ(reply.status, 401) << path << " with " << auth;
      EXPECT_EQ(reply.body, "{\"error\":\"local supervisor authentication required\"}\n");
    }
  }
}

TEST_F(SupervisorAPITest, RouteTable) {
  startSupervisor({});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, R"({"ok":true})"},
      {"POST", "/health", 200, R"({"ok":true})"},
      {"GET", "/list", 200, "[]"},
      {"GET", "/list/", 405, R"({"error":"unsupported method"})"},
      {"POST", "/list", 404, R"({"error":"unknown supervisor endpoint"})"},
      {"GET", "/start", 405, R"({"error":"unsupported method"})"},
      {"DELETE", "/stop", 405, R"({"error":"unsupported method"})"},
      {"GET", "/HEALTH", 405, R"({"error":"unsupported method"})"},
      {"POST", "/nowhere", 404, R"({"error":"unknown supervisor endpoint"})"},
      {"POST", "/stop/", 404, R"({"error":"unknown supervisor endpoint"})"},
      {"GET", "/attach", 409, R"({"error":"attachment is unavailable"})"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, c.path, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body + "\n") << c.method << " " << c.path;
  }
  net::HttpRequest req{.method = "GET", .url = rt.url + "/health", .headers = {{"Authorization", "Bearer " + rt.token}}};
  auto res = client.open(Context::background(), req);
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  EXPECT_EQ(res->header("Cache-Control"), "no-store");
}

// The path is compared as sent, never cleaned or redirected, a GET route
// answers GET alone, and every reply, a malformed target's included, is
// compact JSON that is not to be cached.
TEST_F(SupervisorAPITest, PathsAreExactAndEveryReplyIsJSON) {
  startSupervisor({});
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // empty: checked as an error object only
  } cases[] = {
      {"HEAD", "/list", 405, ""},
      {"GET", "//list", 405, R"({"error":"unsupported method"})"},
      {"POST", "//list", 404, R"({"error":"unknown supervisor endpoint"})"},
      {"GET", "/a/../list", 405, R"({"error":"unsupported method"})"},
      {"POST", "/a/../list", 404, R"({"error":"unknown supervisor endpoint"})"},
      {"POST", "/./stop", 404, R"({"error":"unknown supervisor endpoint"})"},
      {"GET", "/list%2F", 405, R"({"error":"unsupported method"})"},
      {"GET", "/%zz", 400, ""},
      {"POST", "/list%", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    net::HttpRequest req{.method = c.method,
                         .url = rt.url + c.path,
                         .headers = {{"Authorization", "Bearer " + rt.token}},
                         .body = c.method == "POST" ? std::optional<std::string_view>("{}") : std::nullopt};
    auto res = client.open(Context::background(), req);
    EXPECT_EQ(res->status(), c.status);
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    EXPECT_EQ(res->header("Cache-Control"), "no-store");
    EXPECT_TRUE(res->header("Location").empty());
    std::string body = readAll(*res);
    if (c.method == "HEAD") continue;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body + "\n");
      continue;
    }
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    Json j = Json::parse(body);
    EXPECT_EQ(body, dumpJson(j) + "\n") << "compact";
    ASSERT_TRUE(j.is_object());
    EXPECT_TRUE(j["error"].is_string());
  }
}

TEST_F(SupervisorAPITest, StopMatchesByExactIdentifierOrHostname) {
  startSupervisor({entry("fg", false, false, "stopped"), entry("bg", true, true)});
  ASSERT_TRUE(eventually([&] { return send("GET", "/list").body.find("\"tun_bg\"") != std::string::npos; }));
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"target":""})", R"({"stopping":0})"},
      {R"({})", R"({"stopping":0})"},
      {R"({"target":"FG.example.test"})", R"({"stopping":0})"},
      {R"({"target":"tun_fg "})", R"({"stopping":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(send("POST", "/stop", c.body).body, c.reply + "\n") << c.body;
  EXPECT_FALSE(savedEntry("fg").stop_pending);

  EXPECT_EQ(send("POST", "/stop", R"({"target":"fg.example.test"})").body, "{\"stopping\":1}\n");
  EXPECT_EQ(send("POST", "/stop", R"({"target":"tun_fg","preserve_autostart":true})").body, "{\"stopping\":1}\n");
  Definition fg = savedEntry("fg");
  EXPECT_TRUE(fg.stop_pending);
  EXPECT_EQ(fg.record.stop_source, "local");
  EXPECT_EQ(fg.record.stop_reason, "stop");
  EXPECT_FALSE(savedEntry("bg").stop_pending);
}

TEST_F(SupervisorAPITest, StopBackgroundStopsOnlyBackgroundEntries) {
  startSupervisor({entry("fg", false, false, "stopped"), entry("bg", true, true), entry("keep", true, true)});
  EXPECT_EQ(send("POST", "/stop-background", R"({"preserve_autostart":true})").body, "{\"stopping\":2}\n");
  Definition bg = savedEntry("bg");
  EXPECT_TRUE(bg.stop_pending);
  EXPECT_EQ(bg.record.stop_reason, "stop-background");
  EXPECT_TRUE(bg.preserve_autostart);
  EXPECT_TRUE(bg.request.autostart);
  EXPECT_TRUE(bg.record.autostart);
  EXPECT_FALSE(savedEntry("fg").stop_pending);
  // A stop that does not preserve autostart turns it off in request and record.
  EXPECT_EQ(send("POST", "/stop", R"({"target":"tun_keep"})").body, "{\"stopping\":1}\n");
  Definition keep = savedEntry("keep");
  EXPECT_EQ(keep.record.stop_reason, "stop-background");
  EXPECT_FALSE(keep.request.autostart);
  EXPECT_FALSE(keep.record.autostart);
  EXPECT_FALSE(keep.preserve_autostart);
}

TEST_F(SupervisorAPITest, UndecodableStopBodiesAreRefused) {
  startSupervisor({entry("fg", false, false, "stopped")});
  std::string long_target = R"({"target":")" + std::string(5000, 'a') + R"("})";
  for (std::string body : {std::string(""), long_target, std::string("{\"target\":"), std::string("{\"target\":5}"),
                           std::string("{\"preserve_autostart\":\"yes\"}"), std::string("[1]")}) {
    for (std::string path : {"/stop", "/stop-background"}) {
      auto reply = send("POST", path, body);
      EXPECT_EQ(reply.status, 400) << path << " " << body.substr(0, 40);
      EXPECT_EQ(reply.body, "{\"error\":\"invalid stop request\"}\n");
    }
  }
  std::string long_install = R"({"preserve_autostart":false,"pad":")" + std::string(5000, 'a') + R"("})";
  for (std::string body : {std::string(""), std::string("[1]"), std::string("{\"preserve_autostart\":1}"), long_install}) {
    auto reply = send("POST", "/prepare-install", body);
    EXPECT_EQ(reply.status, 400) << body.substr(0, 40);
    EXPECT_EQ(reply.body, "{\"error\":\"invalid installer request\"}\n");
  }
  EXPECT_FALSE(savedEntry("fg").stop_pending);
}

TEST_F(SupervisorAPITest, PrepareInstallWithoutEntriesAnswersAndEndsTheSupervisor) {
  startSupervisor({});
  auto reply = send("POST", "/prepare-install", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"cleanup_verified\":true}\n");
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result, "<no error>");
  EXPECT_FALSE(std::filesystem::exists(dir + "/runtime.json"));
}

TEST_F(SupervisorAPITest, PrepareInstallWaitsForEveryEntryToFinish) {
  finish_on_stop = true;
  startSupervisor({entry("a", true, true), entry("b", false, false, "stopped")});
  auto reply = send("POST", "/prepare-install", R"({"preserve_autostart":true})");
  EXPECT_EQ(reply.body, "{\"cleanup_verified\":true}\n");
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  Definition a = savedEntry("a");
  EXPECT_EQ(a.record.stop_source, "installer");
  EXPECT_EQ(a.record.stop_reason, "prepare-install");
  EXPECT_TRUE(a.record.autostart);
}

// An installer that leaves before the cleanup is verified leaves the
// supervisor running; the entries it stopped go on stopping.
TEST_F(SupervisorAPITest, PrepareInstallCallerThatLeavesIsLogged) {
  startSupervisor({entry("a", true, true)});
  net::HttpRequest req{.method = "POST",
                       .url = rt.url + "/prepare-install",
                       .headers = {{"Authorization", "Bearer " + rt.token}},
                       .body = std::string_view("{}")};
  // The installer leaves once it is being served, however long that takes.
  Context installer = Context::background().child();
  std::string left;
  std::thread waiting([&] { left = message([&] { client.fetch(installer, req, 1024, 1024); }); });
  bool stopping = eventually([&] { return savedEntry("a").stop_pending; });
  installer.cancel();
  waiting.join();
  ASSERT_TRUE(stopping);
  EXPECT_NE(left, "<no error>");
  ASSERT_TRUE(eventually([&] { return log_buf.text().find("tunnel_installer_cleanup_pending") != std::string::npos; }));
  EXPECT_NE(log_buf.text().find("level=WARN msg=tunnel_installer_cleanup_pending\n"), std::string::npos)
      << log_buf.text();
  EXPECT_EQ(send("GET", "/health").status, 200);
  EXPECT_FALSE(finished);
  Definition a = savedEntry("a");
  EXPECT_TRUE(a.stop_pending);
  EXPECT_EQ(a.record.stop_source, "installer");
  EXPECT_FALSE(a.record.autostart);
}

// While an installer waits for the entries to stop, nothing new may start;
// once it has left, starts are taken again.
TEST_F(SupervisorAPITest, StartsAreRefusedWhileAnInstallerWaits) {
  startSupervisor({entry("a", true, true)});
  // Refused on its own once it is looked at; an installer refuses it first.
  const std::string start = R"({"port":0})";
  EXPECT_EQ(send("POST", "/start", start).status, 400);
  Context installer = Context::background().child();
  std::thread waiting([&] {
    net::HttpClient own;
    net::HttpRequest req{.method = "POST",
                         .url = rt.url + "/prepare-install",
                         .headers = {{"Authorization", "Bearer " + rt.token}},
                         .body = std::string_view("{}")};
    message([&] { own.fetch(installer, req, 1024, 1024); });
  });
  // The entry's stop is recorded once the installer is being served.
  bool stopping = eventually([&] { return savedEntry("a").stop_pending; });
  net::HttpReply refused = send("POST", "/start", start);
  installer.cancel();
  waiting.join();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"installer is stopping this supervisor\"}\n");
  EXPECT_TRUE(eventually([&] { return send("POST", "/start", start).status == 400; })) << "the installer left";
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace zorv::tunnel
