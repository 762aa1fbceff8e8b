// The command side of the supervisor: one call, finding or starting the
// supervisor, and the bulk stop of background tunnels.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "platform/application.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/joined_thread.h"
#include "support/websocket_server.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/local.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::message;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

TEST(TunnelLocalCall, SendsTheTokenAndTurnsErrorRepliesIntoTheirText) {
  TestResponse next;
  std::mutex mu;
  TestServer server([&](const TestRequest&) {
    std::lock_guard l(mu);
    return next;
  });
  auto answer = [&](int status, std::string body) {
    std::lock_guard l(mu);
    next = TestResponse(status, "", std::move(body));
  };
  Runtime rt{server.url(), "tok", 1};
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {409, R"({"error":"installer is stopping this supervisor"})", "installer is stopping this supervisor"},
      {502, R"({"error":""})", "tunnel supervisor HTTP 502"},
      {502, R"({"message":"x"})", "tunnel supervisor HTTP 502"},
      {500, "not json", "tunnel supervisor HTTP 500"},
      {302, "", "tunnel supervisor HTTP 302"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(message([&] { localCall(Context::background(), rt, "/list", nullptr, nullptr); }), c.error);
  }

  answer(200, R"({"ok":true,"extra":[1,2]} trailing)");
  Json out;
  localCall(Context::background(), rt, "/health", nullptr, &out);
  EXPECT_EQ(out["ok"], true);
  Json body{{"target", "x"}};
  localCall(Context::background(), rt, "/stop", &body, nullptr);
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  const TestRequest& get = reqs[reqs.size() - 2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/health");
  EXPECT_EQ(get.header("authorization"), "Bearer tok");
  EXPECT_EQ(get.header("content-type"), "application/json");
  // Where the supervisor can start a connector should its own program be gone.
  EXPECT_EQ(get.header("x-zorv-program"), platform::runningExecutable());
  EXPECT_EQ(get.body, "");
  const TestRequest& post = reqs.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, R"({"target":"x"})");

  // A reply value that runs past 8 MiB does not decode.
  answer(200, "[\"" + std::string(8 << 20, 'a') + "\"]");
  EXPECT_NE(message([&] { localCall(Context::background(), rt, "/list", nullptr, &out); }), "<no error>");
}

TEST(TunnelLocalCall, RefusesToSendTheTokenElsewhere) {
  TestServer server([](const TestRequest&) { return TestResponse(200, "", "{}"); });
  std::string port = server.url().substr(server.url().rfind(':') + 1);
  for (std::string url : {"http://localhost:" + port, "http://127.0.0.1:" + port + "/x",
                          "http://u@127.0.0.1:" + port, std::string("http://127.0.0.1:")}) {
    Runtime rt{url, "tok", 1};
    EXPECT_EQ(message([&] { localCall(Context::background(), rt, "/health", nullptr, nullptr); }),
              "invalid tunnel supervisor runtime")
        << url;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

class SupervisorClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Supervisors started here run in sessions of their own: stop them.
    for (pid_t pid : started) {
      ::kill(pid, SIGTERM);
      eventually([&] { return ::kill(pid, 0) != 0; });
    }
  }
  std::string dir() const { return tmp.path() + "/public-tunnels-v12"; }
  void writeRuntime(const Runtime& rt) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() + "/runtime.json") << dumpJson(toJsonValue(rt));
  }
  Runtime ensure(const Context& ctx = Context::background()) {
    Runtime rt = ensureSupervisor(ctx, {.exe = ZORV_BINARY_DIR "/zorv"});
    started.push_back(static_cast<pid_t>(rt.pid));
    return rt;
  }
  // The pid of a process that has ended.
  static pid_t deadPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  testing::TempDir tmp;
  testing::ScopedEnv config{"ZORV_CONFIG_DIR", tmp.path()};
  std::vector<pid_t> started;
};

TEST_F(SupervisorClientTest, StartsADetachedSupervisorAndFindsItAgain) {
  Runtime rt = ensure();
  EXPECT_EQ(loadRuntime(), rt);
  EXPECT_NE(rt.pid, ::getpid());
  // A session of its own: no terminal or signal of this command reaches it.
  EXPECT_EQ(::getsid(static_cast<pid_t>(rt.pid)), rt.pid);
  EXPECT_EQ(testing::fileMode(dir() + "/supervisor.log"), 0600);
  ASSERT_TRUE(eventually([&] { return readFile(dir() + "/supervisor.log").find("\"tunnel_supervisor_started\"") != std::string::npos; }));
  std::string first_line = readFile(dir() + "/supervisor.log");
  first_line = first_line.substr(0, first_line.find('\n'));
  EXPECT_NO_THROW(parseJson(first_line)) << first_line;
  EXPECT_EQ(ensure(), rt);
}

TEST_F(SupervisorClientTest, TwoCallersAtOnceFindTheSameSupervisor) {
  Runtime a, b;
  Context ctx = Context::background().child();
  std::string failed;
  testing::JoinedThread other([&] {
    failed = message([&] { a = ensureSupervisor(ctx, {.exe = ZORV_BINARY_DIR "/zorv"}); });
  }, [&] { ctx.cancel(); });
  b = ensure();
  other.join();
  if (a.pid != 0 && a.pid != b.pid) started.push_back(static_cast<pid_t>(a.pid));
  EXPECT_EQ(a, b) << failed;
  ASSERT_TRUE(eventually([&] {
    return readFile(dir() + "/supervisor.log").find("tunnel supervisor is already running") != std::string::npos;
  }));
}

// A runtime file whose supervisor is gone, or whose port answers for
// someone else, is no supervisor; a dead one's port never sees the token.
TEST_F(SupervisorClientTest, AStaleRuntimeIsReplacedWithoutSendingItsToken) {
  TestServer other([](const TestRequest&) { return TestResponse(200, "", R"({"ok":true})"); });
  writeRuntime({other.url(), "stale-token", deadPid()});
  Runtime rt = ensure();
  EXPECT_NE(rt.url, other.url());
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(SupervisorClientTest, AnotherServiceOnTheRuntimePortIsNotTakenForTheSupervisor) {
  for (std::string body : {std::string("{}"), std::string("<html>ok</html>"), std::string(R"({"ok":1})")}) {
    TestServer other([body](const TestRequest&) { return TestResponse(200, "", body); });
    writeRuntime({other.url(), "tok", ::getpid()});
    Runtime rt = ensure();
    EXPECT_NE(rt.url, other.url()) << body;
    ::kill(static_cast<pid_t>(rt.pid), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir() + "/runtime.json"); }));
  }
}

TEST_F(SupervisorClientTest, GivesUpWhenTheSupervisorNeverAnswers) {
  std::string fake = tmp.path() + "/fake-zorv";
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  EXPECT_EQ(message([&] { ensureSupervisor(Context::background(), {.exe = fake, .start_timeout = 300ms}); }),
            "tunnel supervisor did not start; inspect public-tunnels-v12/supervisor.log");
  Context cancelled = Context::background().child();
  cancelled.cancel();
  EXPECT_EQ(message([&] { ensureSupervisor(cancelled, {.exe = fake}); }), "context canceled");
}

TEST_F(SupervisorClientTest, StopBackgroundWithoutASupervisor) {
  EXPECT_EQ(message([] { stopBackground(Context::background(), true); }), "<no error>");
  // A runtime file whose supervisor is gone: the connection fails.
  int port;
  {
    TestServer gone([](const TestRequest&) { return TestResponse(200, "", "{}"); });
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  writeRuntime({"http://127.0.0.1:" + std::to_string(port), "tok", deadPid()});
  EXPECT_NE(message([] { stopBackground(Context::background(), true); }), "<no error>");
}

TEST_F(SupervisorClientTest, StopBackgroundAsksTheRunningSupervisor) {
  std::atomic<int> calls = 0;
  std::string body;
  std::mutex mu;
  TestServer sup([&](const TestRequest& r) {
    std::lock_guard l(mu);
    body = r.body;
    ++calls;
    return TestResponse(200, "", R"({"stopping":1})");
  });
  writeRuntime({sup.url(), "tok", ::getpid()});
  stopBackground(Context::background(), false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(body, R"({"preserve_autostart":false})");
}

}  // namespace
}  // namespace zorv::tunnel

namespace zorv::tunnel {
namespace {

// attach() against a WebSocket server the test drives.
TEST(TunnelAttach, EndsWithTheStoppedRecordItsErrorOrTheCallersEnd) {
  testing::TestWebSocketServer server;
  Runtime rt{"http://127.0.0.1:" + std::to_string(server.port()), "tok", 1};
  auto rec = [](std::string state, std::string error = "") {
    Record r;
    r.state = std::move(state);
    r.error = std::move(error);
    return dumpJson(toJsonValue(r));
  };
  struct Case {
    std::string what;
    std::vector<std::string> sent;
    bool close_after;  // drop the connection once sent
    bool cancel;       // end the caller's context instead
    std::string error;
    std::size_t records;
  } cases[] = {
      {"stopped at once", {rec("stopped")}, false, false, "<no error>", 1},
      {"progress then stopped", {rec("provisioning"), rec("running"), rec("stopped")}, false, false, "<no error>", 3},
      {"stopped with an error", {rec("running"), rec("stopped", "connector exited")}, false, false, "connector exited", 2},
      {"caller ends", {rec("running")}, false, true, "<no error>", 1},
      {"supervisor goes away", {rec("running")}, true, false, "failed", 1},
  };
  for (const auto& c : cases) {
    Context ctx = Context::background().child();
    std::vector<Record> seen;
    std::string got;
    testing::JoinedThread caller([&] {
      got = message([&] { attach(ctx, rt, "att_1", [&](const Record& r) { seen.push_back(r); }); });
    }, [&] { ctx.cancel(); });
    auto conn = server.next();
    ASSERT_TRUE(conn) << c.what;
    for (const auto& m : c.sent) conn->writeText(Context::background(), m);
    if (c.close_after) {
      eventually([&] { return seen.size() == c.sent.size(); });
      conn->closeNow();
    }
    if (c.cancel) {
      eventually([&] { return seen.size() == c.sent.size(); });
      ctx.cancel();
    }
    caller.join();
    if (c.error == "failed") {
      EXPECT_NE(got, "<no error>") << c.what;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
    EXPECT_EQ(seen.size(), c.records) << c.what;
    auto req = server.lastRequest();
    EXPECT_EQ(req.target(), "/attach");
    EXPECT_EQ(req["Authorization"], "Bearer tok");
    EXPECT_EQ(req["X-ZORV-Attachment"], "att_1");
    conn->closeNow();
  }
  // The token goes nowhere but 127.0.0.1.
  EXPECT_EQ(message([&] { attach(Context::background(), Runtime{"http://localhost:1", "tok", 1}, "a", [](const Record&) {}); }),
            "invalid tunnel supervisor runtime");
}

}  // namespace
}  // namespace zorv::tunnel
