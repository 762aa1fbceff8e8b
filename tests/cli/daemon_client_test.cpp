// The command side of the control API: the event stream reader on fixed
// streams, and the requests against a small daemon stand-in found through a
// runtime file.
#include <gtest/gtest.h>

#include <thread>

#include "cli/daemon_client.h"
#include "cli/errors.h"
#include "cli/testing.h"
#include "cli/fake_daemon.h"
#include "core/process.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "net/httpserver.h"
#include "net/json_api.h"
#include "net/router.h"
#include "support/eventually.h"
#include "support/temp_env.h"
#include "support/testrepo.h"

namespace zorv::cli {
namespace {

std::string line(const std::string& type, const std::string& payload) {
  return R"({"version":12,"type":")" + type + R"(","request_id":"req_1","payload":)" + payload + "}\n";
}

struct Scan {
  std::vector<std::string> types;
  std::vector<std::string> lines;
  std::exception_ptr err;
};

Scan scan(std::string data, std::function<bool(const protocol::Envelope&)> done = nullptr) {
  StringReader in(std::move(data));
  Scan s;
  try {
    scanProtocolStream(in, [&](const protocol::Envelope& e, const std::string& l) {
      s.types.push_back(e.type);
      s.lines.push_back(l);
      return done ? done(e) : e.type == "exec.result";
    });
  } catch (...) {
    s.err = std::current_exception();
  }
  return s;
}

TEST(ScanProtocolStream, FailureEventsAndEnds) {
  auto exit3 = scan(line("exec.output", R"({"stream":"stdout","data":"aGk="})") + line("exec.result", R"({"exit_code":3,"duration_ms":1})"));
  EXPECT_EQ(exit3.types, (std::vector<std::string>{"exec.output", "exec.result"}));
  ASSERT_TRUE(as<RemoteExitError>(exit3.err));
  EXPECT_EQ(as<RemoteExitError>(exit3.err)->code, 3);

  auto both = scan(line("exec.result", R"({"exit_code":3,"duration_ms":1,"error":"remote command reported an error"})"));
  EXPECT_EQ(messageOf(both.err), "remote command reported an error");
  EXPECT_FALSE(as<RemoteExitError>(both.err));

  auto ok = scan(line("exec.result", R"({"exit_code":0,"duration_ms":1})") + "garbage after the end\n");
  EXPECT_FALSE(ok.err);

  auto not_done = scan(line("exec.result", R"({"exit_code":0,"duration_ms":1})"), [](auto&) { return false; });
  EXPECT_EQ(messageOf(not_done.err), "unexpected EOF");

  EXPECT_EQ(messageOf(scan(line("error", R"({"message":""})")).err), "");
  EXPECT_EQ(messageOf(scan("").err), "unexpected EOF");
  EXPECT_EQ(messageOf(scan(line("exec.output", "{}")).err), "unexpected EOF");
  EXPECT_EQ(messageOf(scan(line("sync.result", R"({"error":"apply failed"})")).err), "apply failed");
  EXPECT_EQ(messageOf(scan("\n").err).rfind("decode remote event: ", 0), 0u);
  auto v11 = scan(R"({"version":11,"type":"error","payload":{"message":"x"}})" "\n");
  EXPECT_EQ(messageOf(v11.err), "unsupported protocol version 11");
}

TEST(ScanProtocolStream, HandlerFailureWinsAndLinesAreExact) {
  StringReader in(line("error", R"({"message":"remote"})"));
  EXPECT_EQ(zorv::testing::message([&] {
              scanProtocolStream(in, [](const protocol::Envelope&, const std::string&) -> bool {
                throw Error("handler said no");
              });
            }),
            "handler said no");
  auto crlf = scan("{\"version\":12,\"type\":\"exec.result\",\"payload\":{\"exit_code\":0,\"duration_ms\":1}}\r\n");
  ASSERT_EQ(crlf.lines.size(), 1u);
  EXPECT_EQ(crlf.lines[0].back(), '}');
}

TEST(ScanProtocolStream, LineLimitIsFourMiBWithItsNewline) {
  auto padded = [](std::size_t total) {
    std::string head = R"({"version":12,"type":"exec.result","payload":{"exit_code":0,"duration_ms":1},"x":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail + "\n";
  };
  EXPECT_FALSE(scan(padded(kMaxStreamLine - 1)).err);
  EXPECT_EQ(messageOf(scan(padded(kMaxStreamLine)).err), "token too long");
  // A last line without a newline may fill the whole buffer, not one byte more.
  auto unterminated = [&](std::size_t total) {
    std::string s = padded(total);
    s.pop_back();
    return s;
  };
  auto full = scan(unterminated(kMaxStreamLine));
  EXPECT_FALSE(full.err) << messageOf(full.err);
  ASSERT_EQ(full.lines.size(), 1u);
  EXPECT_EQ(full.lines[0].size(), kMaxStreamLine);
  EXPECT_EQ(messageOf(scan(unterminated(kMaxStreamLine + 1)).err), "token too long");
}

// A daemon stand-in on loopback, published through a runtime file.
class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET", "/v12/control/health", [this](net::ServerRequest& req, net::ResponseWriter& res) {
      seen_auth = req.header("Authorization");
      net::writeJSON(res, 200, {{"version", 12}, {"parent_id", "parent_1"}, {"extra", true}});
    });
    router.handle("GET", "/v12/control/wedged", [](net::ServerRequest& req, net::ResponseWriter&) {
      req.context().waitFor(std::chrono::seconds(30));
    });
    router.handle("POST", "/v12/control/operation", [this](net::ServerRequest& req, net::ResponseWriter& res) {
      std::string body;
      char buf[4096];
      while (size_t n = req.readBody(buf, sizeof buf)) body.append(buf, n);
      seen_body = body;
      res.setHeader("X-ZORV-Request-ID", "req_1");
      res.setHeader("Content-Type", "application/x-ndjson");
      res.writeHeader(200);
      res.flush();
      res.write(line("exec.output", R"({"stream":"stdout","data":"aGk="})"));
      res.write(line("exec.result", R"({"exit_code":0,"duration_ms":1})"));
    });
    router.handle("GET", "/v12/control/teapot", [](net::ServerRequest&, net::ResponseWriter& res) {
      net::writeJSON(res, 409, {{"error", 5}});
    });
    router.handle("GET", "/v12/control/empty-error", [](net::ServerRequest&, net::ResponseWriter& res) {
      net::writeJSON(res, 400, {{"error", ""}});
    });
    server = std::make_unique<net::HttpServer>(
        [this](net::ServerRequest& req, net::ResponseWriter& res) { router.serve(req, res); });
    url = "http://" + server->listen("127.0.0.1:0");
    serving = std::thread([this] { server->serve(); });
    fleetstate::Runtime rt;
    rt.control_url = url;
    rt.control_token = "tok";
    rt.parent_id = "parent_1";
    rt.parent_name = "laptop";
    rt.fleet_id = "fleet_1";
    rt.relay_url = "http://127.0.0.1:1";
    fleetstate::saveRuntime(rt);
  }
  void TearDown() override {
    server->close();
    serving.join();
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  zorv::testing::ScopedEnv backend_env{"ZORV_CREDENTIAL_BACKEND", "file"};
  net::Router router;
  std::unique_ptr<net::HttpServer> server;
  std::thread serving;
  std::string url;
  std::string seen_auth;
  std::string seen_body;
};

TEST_F(DaemonClientTest, JSONRequestsAndErrorReplies) {
  Json health;
  v12ControlJSON(Context(), "GET", "/v12/control/health", nullptr, &health);
  EXPECT_EQ(health["parent_id"], "parent_1");
  EXPECT_EQ(seen_auth, "Bearer tok");
  EXPECT_EQ(zorv::testing::message([] { v12ControlJSON(Context(), "GET", "/v12/control/teapot", nullptr, nullptr); }),
            "parent control request failed: 409 Conflict");
  EXPECT_EQ(
      zorv::testing::message([] { v12ControlJSON(Context(), "GET", "/v12/control/empty-error", nullptr, nullptr); }),
      "");
  EXPECT_EQ(zorv::testing::message([] { v12ControlJSON(Context(), "GET", "/v12/control/nothing", nullptr, nullptr); }),
            "parent control request failed: 404 Not Found");
}

TEST_F(DaemonClientTest, NonStreamRequestsHaveATimeLimit) {
  auto start = std::chrono::steady_clock::now();
  auto msg = zorv::testing::message([] { v12ControlJSON(Context(), "GET", "/v12/control/wedged", nullptr, nullptr); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(msg.find("context deadline exceeded"), std::string::npos) << msg;
  EXPECT_LT(took, kControlJSONTimeout + std::chrono::seconds(3));
}

TEST_F(DaemonClientTest, OperationStreamsEnvelopes) {
  auto res = v12Operation(Context(), "client_a", "exec.start", Json{{"command", "true"}}, {"exec.result"});
  EXPECT_EQ(res->header("X-ZORV-Request-ID"), "req_1");
  EXPECT_EQ(seen_body,
            R"({"client":"client_a","type":"exec.start","payload":{"command":"true"},"terminal_types":["exec.result"]})");
  std::vector<std::string> types;
  scanProtocolStream(*res, [&](const protocol::Envelope& e, const std::string&) {
    types.push_back(e.type);
    return e.type == "exec.result";
  });
  EXPECT_EQ(types, (std::vector<std::string>{"exec.output", "exec.result"}));
}

// A stream the daemon cuts off (killed) or ends (stopping) says what
// happened and what to run again; an answer in the stream, and a stream this
// command ended itself, stay as they came.
TEST_F(DaemonClientTest, AStreamTheDaemonEndsNamesTheCommandToRunAgain) {
  const std::string output = line("exec.output", R"({"stream":"stdout","data":"aGk="})");
  auto stream = [output](const std::string& last, bool cut) {
    return [=](net::ServerRequest&, net::ResponseWriter& res) {
      if (cut) res.setHeader("Content-Length", "100000");
      res.writeHeader(200);
      res.write(output + last);
      if (cut) res.abort();
    };
  };
  router.handle("POST", "/v12/control/cut", stream("", true));
  router.handle("POST", "/v12/control/ended", stream("", false));
  const std::string lost = line("error", R"({"message":"parent relay connection closed"})");
  router.handle("POST", "/v12/control/refused", stream(line("error", R"({"message":"no such job"})"), false));
  router.handle("POST", "/v12/control/lost", stream(lost, false));
  // A stopping daemon takes no new connection once it has ended the streams.
  router.handle("POST", "/v12/control/stopping", [&](net::ServerRequest& req, net::ResponseWriter& res) {
    auto rt = fleetstate::loadRuntime();
    rt.control_url = "http://127.0.0.1:1";
    fleetstate::saveRuntime(rt);
    stream(lost, false)(req, res);
  });
  const std::string ended =
      "the connection to the parent daemon ended (the daemon stopped or restarted); run `zorv x --follow` again";
  struct Case {
    const char* path;
    bool cancel;  // this command ends the stream at its first event
    std::string message;  // empty: anything but the daemon's end
  } cases[] = {
      {"/v12/control/cut", false, ended},
      {"/v12/control/ended", false, ended},
      {"/v12/control/refused", false, "no such job"},
      {"/v12/control/lost", false, "parent relay connection closed"},
      {"/v12/control/ended", true, ""},
      // Last: it leaves no daemon for the cases after it.
      {"/v12/control/stopping", false, ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.cancel ? ", cancelled" : ""));
    Context ctx;
    std::string message = zorv::testing::message([&] {
      auto res = v12ControlRequest(ctx, "POST", c.path, nullptr);
      scanDaemonStream(ctx, *res, "zorv x --follow", [&](const protocol::Envelope&, const std::string&) {
        if (c.cancel) ctx.cancel();
        return false;
      });
    });
    if (c.message.empty()) {
      EXPECT_NE(message, ended);
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST_F(DaemonClientTest, ControlTokenGoesOnlyToHttpOnALoopbackAddress) {
  auto port = url.substr(url.rfind(':'));
  // 0.0.0.0 reaches this machine's listeners, so a client that did not check
  // would hand the token to the stand-in daemon.
  for (const std::string& control_url :
       {"http://0.0.0.0" + port, "https://127.0.0.1" + port, "ftp://127.0.0.1" + port}) {
    SCOPED_TRACE(control_url);
    auto rt = fleetstate::loadRuntime();
    rt.control_url = control_url;
    fleetstate::saveRuntime(rt);
    std::string refused = "refusing to send the parent control token to \"" + control_url +
                          "\": the runtime file must name http on a loopback address; remove " +
                          fleetstate::runtimePath() + " and start `zorv parent run` again";
    EXPECT_EQ(zorv::testing::message([] { v12ControlJSON(Context(), "GET", "/v12/control/health", nullptr, nullptr); }),
              refused);
    EXPECT_EQ(zorv::testing::message([] { v12ParentAPI(); }), refused);
  }
  EXPECT_EQ(seen_auth, "");
}

TEST_F(DaemonClientTest, ParentAPIGoesThroughTheDaemonWhenTheRuntimeFileIsThere) {
  auto api = v12ParentAPI();
  EXPECT_EQ(api.client.base_url, url + "/v12/control/relay");
  EXPECT_EQ(api.client.credential, "tok");
  EXPECT_EQ(api.profile.device_id, "parent_1");
  EXPECT_EQ(api.profile.url, "http://127.0.0.1:1");

  std::filesystem::remove(fleetstate::runtimePath());
  EXPECT_EQ(zorv::testing::message([] { v12ParentAPI(); }),
            "no ZORV v12 parent enrollment was found; run `zorv parent enroll`");
  EXPECT_EQ(zorv::testing::message([] {
              v12ControlJSON(Context(), "GET", "/v12/control/health", nullptr, nullptr);
            }).rfind("read parent runtime-v12 (is `zorv parent run` running?): ", 0),
            0u);
}

// Every command that needs the daemon says the same when none runs, whether
// it was stopped (no runtime file) or killed (its runtime file names a
// process that is gone, or one that its parent has not reaped yet).
TEST(DaemonNotRunning, EveryDaemonCommandNamesTheStart) {
  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config("ZORV_CONFIG_DIR", dir.path() + "/config");
  zorv::testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  snapshot::testing::TestRepo repo;
  testing::saveParentEnrollment();
  const std::vector<std::vector<std::string>> commands = {
      {"sync", "box", repo.root()},
      {"job", "start", "box", "--cwd", "/tmp", "--", "true"},
      {"job", "logs", "job_1", "--client", "box"},
      {"forward", "box", "--local", "127.0.0.1:0", "--remote", "localhost:5432"},
      {"file", "read", "box", "/etc/hostname"},
      {"screen", "capture", "box", "--output", dir.path() + "/shot.png"},
      {"control", "start", "box", "--capability", "screen"},
  };
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(zorv::testing::eventually([&] {
    auto st = readProcStat(zombie);
    return st && st->state == 'Z';
  }));
  for (const std::string state : {"stopped", "killed", "killed, not reaped"}) {
    if (state == "killed") testing::saveKilledDaemonRuntime();
    if (state == "killed, not reaped") {
      auto rt = fleetstate::loadRuntime();
      rt.pid = zombie;
      fleetstate::saveRuntime(rt);
    }
    for (const auto& args : commands) {
      auto r = testing::runRoot(args);
      EXPECT_EQ(r.code, 1) << args[0] << " " << state;
      EXPECT_EQ(r.err, "error: the parent daemon is not running; start it with `zorv parent run`\n")
          << args[0] << " " << args[1] << " " << state;
    }
  }
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace zorv::cli
