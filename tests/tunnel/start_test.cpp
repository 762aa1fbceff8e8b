// "/start" and "/attach" over real HTTP and a real WebSocket, against a
// supervisor run in this process whose entry runs are scripted by the test
// and whose relay is a small local server listing the approved domains.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "fleetstate/runtime.h"
#include "net/http_client.h"
#include "platform/application.h"
#include "protocol/websocket.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/joined_thread.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/local.h"
#include "tunnel/login.h"
#include "tunnel/supervisor.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::message;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

constexpr const char* kDomains =
    R"([{"id":"dom_other","name":"other.test","primary":false},{"id":"dom_main","name":"main.test","primary":true}])";

class StartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }

  // The scripted run: an allocation gives the relay identifier (unless
  // held), a stop ends it "stopped".
  void startSupervisor(const std::vector<Definition>& defs = {}, std::chrono::nanoseconds wait = 10s) {
    std::filesystem::create_directories(dir);
    if (!defs.empty()) std::ofstream(dir + "/definitions.json") << dumpJson(toJsonValue(defs));
    SupervisorOptions options;
    options.resume = true;
    options.start_timings.poll = 5ms;
    options.start_timings.wait = wait;
    options.start_timings.attachment_interval = 20ms;
    options.start_timings.attachment_deadline = attachment_deadline;
    options.new_api = [this](const std::string& role) {
      if (role == "client") throw Error("client profile is not enrolled");
      fleetapi::MachineAccess access{fleetapi::New(relay.url(), "cred"), {}};
      access.profile.role = "parent";
      access.profile.device_id = "parent_1";
      return access;
    };
    options.run_entry = [this](EntryStore& sup, const Context& run, const EntryPtr& e, bool start) {
      if (start) {
        if (run_error) {
          sup.update(e, [&](Entry& x) { x.def.record.error = "Tunnel allocation failed: refused"; });
          run.wait();
        }
        while (hold_allocation && !run.done()) run.waitFor(5ms);
        if (!run.done()) {
          sup.update(e, [&](Entry& x) {
            x.def.record.id = "tun_" + x.def.request.request_id.substr(0, 6);
            x.def.record.hostname = x.def.request.hostname;
            x.def.record.url = "https://" + x.def.request.hostname;
            x.def.allocation_attempted = true;
            x.metrics_port = metrics_port;
          });
          run.wait();
        }
      }
      if (!start && hold_cleanup) run.wait();
      sup.update(e, [](Entry& x) {
        x.def.record.state = "stopped";
        x.def.stop_pending = false;
        x.metrics_port = 0;
      });
    };
    runner = std::thread([this, options] { runSupervisor(ctx, options); });
    auto loaded = testing::eventuallyLoaded([] { return loadRuntime(); });
    ASSERT_TRUE(loaded);
    rt = *loaded;
  }

  net::HttpReply post(const std::string& path, const std::string& body, const Context& c = Context::background()) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = rt.url + path;
    req.headers = {{"Authorization", "Bearer " + rt.token}};
    req.body = body;
    req.timeout = 30s;
    return client.fetch(c, req, 1 << 20, 1 << 20);
  }
  Json start(const std::string& body, int want_status) {
    auto reply = post("/start", body);
    EXPECT_EQ(reply.status, want_status) << body << " -> " << reply.body;
    return parseJson(reply.body);
  }
  std::string listed() {
    net::HttpRequest req{.method = "GET", .url = rt.url + "/list", .headers = {{"Authorization", "Bearer " + rt.token}}};
    std::string body = client.fetch(Context::background(), req, 1 << 20, 1 << 20).body;
    return body.substr(0, body.size() - 1);
  }
  // The request identifier of the saved entry started for hostname; "" when none.
  std::string savedFor(const std::string& hostname) {
    for (const auto& d : saved()) {
      if (d.request.hostname == hostname) return d.request.request_id;
    }
    return "";
  }
  std::vector<Definition> saved() {
    return decodeJson<std::vector<Definition>>(readFile(dir + "/definitions.json"), "definitions");
  }
  std::optional<Definition> savedEntry(const std::string& request_id) {
    for (auto& d : saved()) {
      if (d.request.request_id == request_id) return d;
    }
    return std::nullopt;
  }
  // The stop cause of a saved entry, once it has one.
  std::string stopCause(const std::string& request_id) {
    std::string cause;
    eventually([&] {
      auto d = savedEntry(request_id);
      cause = d ? d->record.stop_source + "/" + d->record.stop_reason : "";
      return d && !d->record.stop_source.empty();
    });
    return cause;
  }

  TestServer relay{[this](const TestRequest& req) {
    if (req.target != "/v12/tunnel-domains") return TestResponse(404, "", R"({"error":"not found"})");
    if (domains_fail) return TestResponse(500, "", R"({"error":"domains unavailable"})");
    return TestResponse(200, "", kDomains);
  }};
  TempDir tmp;
  ScopedEnv config{"ZORV_CONFIG_DIR", tmp.path()};
  ScopedEnv home{"HOME", tmp.path() + "/home"};
  std::string dir = tmp.path() + "/public-tunnels-v12";
  Context ctx = Context::background().child();
  std::thread runner;
  Runtime rt;
  net::HttpClient client;
  std::atomic<bool> domains_fail = false;
  std::atomic<bool> run_error = false;
  std::atomic<bool> hold_allocation = false;
  std::atomic<bool> hold_cleanup = false;
  std::atomic<int> metrics_port = 0;
  std::chrono::nanoseconds attachment_deadline = 10s;
};

TEST_F(StartTest, RefusesWhatMayNotBePublished) {
  fleetstate::Runtime parent;
  parent.control_url = "http://127.0.0.1:18788";
  parent.control_token = "tok";
  fleetstate::saveRuntime(parent);
  startSupervisor();
  std::string own_port = rt.url.substr(rt.url.rfind(':') + 1);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"port":0})", 400, "port must be 1-65535"},
      {R"({"port":8788})", 400, "ZORV management ports cannot be exposed"},
      {R"({"port":)" + own_port + "}", 400, "ZORV management ports cannot be exposed"},
      {R"({"port":18788})", 400, "ZORV management port cannot be exposed"},
      {R"({"port":3000,"autostart":true})", 400, "--autostart requires --background"},
      {R"({"port":3000,"role":"Parent"})", 400, "role must be parent or client"},
      {R"({"port":3000,"role":"client"})", 400, "client profile is not enrolled"},
      {R"({"port":"3000"})", 400, "invalid start request"},
      {"", 400, "invalid start request"},
      {R"({"port":3000,"hostname":"app","domain":"unknown.test"})", 400,
       "no approved primary domain; register a domain first: zorv tunnel domain add <DOMAIN> --primary"},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.body, c.status)["error"], c.error) << c.body;
  domains_fail = true;
  Json failed = start(R"({"port":3000,"hostname":"app"})", 503);
  EXPECT_NE(failed["error"].get<std::string>().find("domains unavailable"), std::string::npos) << failed;
  EXPECT_EQ(listed(), "[]");
}

TEST_F(StartTest, CompletesBareNamesWithAnApprovedDomain) {
  startSupervisor();
  struct Case {
    std::string body, hostname;
  } cases[] = {
      {R"({"port":3001,"hostname":"  App ","background":true})", "app.main.test"},
      {R"({"port":3002,"hostname":"b","domain":"other.test","background":true})", "b.other.test"},
      {R"({"port":3003,"hostname":"c","domain":"dom_other","background":true})", "c.other.test"},
      {R"({"port":3004,"hostname":" Full.Name.Test","domain":"nowhere","background":true})", "full.name.test"},
  };
  for (const auto& c : cases) {
    Json result = start(c.body, 200);
    EXPECT_EQ(result["tunnel"]["hostname"], c.hostname) << c.body;
    EXPECT_EQ(result["reused"], false);
    EXPECT_EQ(result["attachment"].get<std::string>().size(), 48u) << "background entries get one too";
    auto d = savedEntry(result["tunnel"]["request_id"]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->request.hostname, c.hostname);
    EXPECT_EQ(d->request.role, "parent");
    EXPECT_EQ(d->machine_id, "parent_1");
    EXPECT_EQ(d->request.request_id.size(), 48u);
  }
}

// How a start meets the entries already in the table.
TEST_F(StartTest, ALiveEntryOfTheSameTunnelDecides) {
  Definition stopped;
  stopped.request = {.port = 4000, .hostname = "old.main.test", .background = true, .request_id = "req_stopped"};
  stopped.record = {.hostname = "old.main.test", .state = "stopped", .request_id = "req_stopped", .port = 4000};
  stopped.machine_id = "parent_1";
  Definition owing = stopped;
  owing.request.request_id = owing.record.request_id = "req_owing";
  owing.request.hostname = owing.record.hostname = "owing.main.test";
  owing.record.state = "cleanup_failed";
  owing.stop_pending = true;
  hold_cleanup = true;
  startSupervisor({stopped, owing});
  hold_allocation = true;
  auto pending = std::async(std::launch::async, [&] { return post("/start", R"({"port":3000,"hostname":"app","background":true})"); });
  ASSERT_TRUE(eventually([&] { return !savedFor("app.main.test").empty(); }));
  struct Case {
    std::string body;
    int status;
    std::string error;
  } while_starting[] = {
      {R"({"port":3000,"hostname":"APP.main.test","background":true})", 409,
       "this tunnel is already starting; inspect it shortly"},
      {R"({"port":3001,"hostname":"app","background":true})", 409,
       "tunnel already runs with another configuration; stop it first"},
      {R"({"port":3000,"hostname":"app","background":true,"host_header":"x.test"})", 409,
       "tunnel already runs with another configuration; stop it first"},
      {R"({"port":3000,"hostname":"app","background":true,"autostart":true})", 409,
       "tunnel already runs with another configuration; stop it first"},
      {R"({"port":3000,"hostname":"app"})", 409, "tunnel already runs with another configuration; stop it first"},
      // An entry that finished, or still owes its cleanup, is never replaced under its key.
      {R"({"port":4000,"background":true,"request_id":"req_stopped"})", 409,
       "tunnel request id is already used; start without one to get a new one"},
      {R"({"port":4000,"background":true,"request_id":"req_owing"})", 409,
       "tunnel request id is already used; start without one to get a new one"},
  };
  for (const auto& c : while_starting) EXPECT_EQ(start(c.body, c.status)["error"], c.error) << c.body;
  hold_allocation = false;
  auto first = pending.get();
  ASSERT_EQ(first.status, 200) << first.body;

  Json again = start(R"({"port":3000,"hostname":"app","background":true})", 200);
  EXPECT_EQ(again["reused"], true);
  EXPECT_FALSE(again.contains("attachment"));
  EXPECT_EQ(again["tunnel"], parseJson(first.body)["tunnel"]);

  // The hostname of a stopped entry starts a new one; the old one stays.
  Json fresh = start(R"({"port":4000,"hostname":"old","background":true})", 200);
  EXPECT_NE(fresh["tunnel"]["request_id"], "req_stopped");
  EXPECT_TRUE(savedEntry("req_stopped"));
  EXPECT_TRUE(savedEntry("req_owing")->stop_pending);

  // Another entry's connector management port is never published.
  metrics_port = 45678;
  start(R"({"port":3010,"hostname":"metrics","background":true})", 200);
  EXPECT_EQ(start(R"({"port":45678,"background":true})", 400)["error"], "connector management port cannot be exposed");
}

TEST_F(StartTest, FailuresAndLimitsOfTheWait) {
  startSupervisor();
  run_error = true;
  Json failed = start(R"({"port":3000,"hostname":"bad","background":true})", 502);
  EXPECT_EQ(failed["error"], "Tunnel allocation failed: refused");
  EXPECT_EQ(failed["tunnel"]["request_id"], savedFor("bad.main.test"));
  EXPECT_EQ(start(R"({"port":3000,"hostname":"bad","background":true})", 502)["error"],
            "Tunnel allocation failed: refused")
      << "a live entry that failed answers with its failure";
  run_error = false;

  // A foreground caller that leaves before the answer takes its tunnel along;
  // a background one does not.
  hold_allocation = true;
  for (bool background : {false, true}) {
    Context gone = Context::background().child();
    std::string host = background ? "bg" : "fg";
    testing::JoinedThread caller([&] {
      try {
        post("/start", R"({"port":3100,"hostname":")" + host + R"(","background":)" + (background ? "true" : "false") + "}",
             gone);
      } catch (const std::exception&) {
        // Cancelled on purpose.
      }
    }, [&] { gone.cancel(); });
    ASSERT_TRUE(eventually([&] { return !savedFor(host + ".main.test").empty(); }));
    gone.cancel();
    caller.join();
    std::string request_id = savedFor(host + ".main.test");
    if (background) {
      EXPECT_FALSE(eventually([&] { return savedEntry(request_id)->stop_pending; }, 300ms));
    } else {
      EXPECT_EQ(stopCause(request_id), "local/start-request-ended");
    }
  }
}

TEST_F(StartTest, GivesUpWaitingForTheRelayAndStopsTheEntry) {
  hold_allocation = true;
  startSupervisor({}, 150ms);
  Json timed_out = start(R"({"port":3000,"hostname":"slow","background":true})", 504);
  EXPECT_EQ(timed_out["error"], "tunnel setup timed out; inspect local tunnel diagnostics");
  EXPECT_EQ(stopCause(saved().at(0).request.request_id), "local/start-timeout");
}

TEST_F(StartTest, AutostartWritesTheLoginEntryOrEndsStopped) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  startSupervisor();
  Json ok = start(R"({"port":3000,"hostname":"auto","background":true,"autostart":true})", 200);
  // What the desktop starts at login: the supervisor resuming, and no
  // launchd agent that nothing on Linux reads.
  const std::string entry = tmp.path() + "/home/.config/autostart/com.vantrel.zorv.tunnels.desktop";
  EXPECT_EQ(loginStartupPath(), entry);
  EXPECT_EQ(readFile(entry), "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=ZORV public tunnels\n"
                             "Exec=\"env\" \"ZORV_CONFIG_DIR=" + tmp.path() + "\" \"ZORV_CREDENTIAL_BACKEND=file\" \"" +
                                 platform::runningExecutable() + "\" \"tunnel\" \"supervise\" \"--resume\"\n"
                             "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/home/Library"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/home/.config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An autostart path that cannot be a directory.
  std::filesystem::remove_all(tmp.path() + "/home/.config/autostart");
  std::ofstream(tmp.path() + "/home/.config/autostart") << "a file";
  auto reply = post("/start", R"({"port":3001,"hostname":"auto2","background":true,"autostart":true})");
  EXPECT_EQ(reply.status, 500) << reply.body;
  Definition left = *savedEntry(savedFor("auto2.main.test"));
  EXPECT_EQ(left.record.state, "stopped");
  EXPECT_FALSE(left.record.autostart);
  EXPECT_FALSE(left.request.autostart);
  EXPECT_FALSE(left.stop_pending);
  EXPECT_NE(listed().find(left.request.request_id), std::string::npos);
}

TEST_F(StartTest, AnAttachedTerminalFollowsItsTunnelToTheEnd) {
  startSupervisor();
  Json started = start(R"({"port":3000,"hostname":"fg"})", 200);
  std::string attachment = started["attachment"];
  std::string request_id = started["tunnel"]["request_id"];

  std::mutex mu;
  std::vector<Record> seen;
  std::exception_ptr ended;
  std::atomic<bool> done = false;
  // The supervisor's end ends the attachment too.
  testing::JoinedThread terminal([&] {
    try {
      attach(Context::background(), rt, attachment, [&](const Record& r) {
        std::lock_guard l(mu);
        seen.push_back(r);
      });
    } catch (...) {
      ended = std::current_exception();
    }
    done = true;
  }, [&] { ctx.cancel(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return seen.size() >= 2;
  }));
  // One claim per entry, ever.
  EXPECT_EQ(message([&] { attach(Context::background(), rt, attachment, [](const Record&) {}); }),
            "failed to WebSocket dial: expected handshake response status code 101 but got 409")
      << "second claim";
  EXPECT_EQ(post("/stop", R"({"target":"fg.main.test"})").status, 200);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  terminal.join();
  EXPECT_FALSE(ended) << message([&] { std::rethrow_exception(ended); });
  EXPECT_EQ(seen.back().state, "stopped");
  EXPECT_EQ(stopCause(request_id), "local/stop");
}

TEST_F(StartTest, AnAttachmentThatEndsOrNeverComesStopsTheTunnel) {
  attachment_deadline = 200ms;
  startSupervisor();
  // Never attached.
  Json lonely = start(R"({"port":3000,"hostname":"lonely"})", 200);
  EXPECT_EQ(stopCause(lonely["tunnel"]["request_id"]), "attachment/attachment-timeout");

  // A background tunnel cannot be claimed; an empty or unknown claim neither.
  Json bg = start(R"({"port":3001,"hostname":"bg","background":true})", 200);
  for (std::string claim : {bg["attachment"].get<std::string>(), std::string(), std::string(48, 'a')}) {
    net::HttpRequest req{.method = "GET", .url = rt.url + "/attach",
                         .headers = {{"Authorization", "Bearer " + rt.token}, {"X-ZORV-Attachment", claim}}};
    auto reply = client.fetch(Context::background(), req, 1 << 16, 1 << 16);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "{\"error\":\"attachment is unavailable\"}\n");
  }

  // A claim that is no WebSocket upgrade.
  Json plain = start(R"({"port":3002,"hostname":"plain"})", 200);
  net::HttpRequest req{.method = "GET", .url = rt.url + "/attach",
                       .headers = {{"Authorization", "Bearer " + rt.token},
                                   {"X-ZORV-Attachment", plain["attachment"].get<std::string>()}}};
  EXPECT_EQ(client.fetch(Context::background(), req, 1 << 16, 1 << 16).status, 400);
  EXPECT_EQ(stopCause(plain["tunnel"]["request_id"]), "attachment/attachment-rejected");

  // A terminal that goes away.
  Json fg = start(R"({"port":3003,"hostname":"fg"})", 200);
  protocol::DialOptions options;
  options.headers = {{"Authorization", "Bearer " + rt.token}, {"X-ZORV-Attachment", fg["attachment"]}};
  auto conn = protocol::dial(Context::background(), "ws:" + rt.url.substr(5) + "/attach", options);
  auto first = decodeJson<Record>(conn->readMessage(Context::background()), "record");
  EXPECT_EQ(first.hostname, "fg.main.test");
  conn->closeNow();
  EXPECT_EQ(stopCause(fg["tunnel"]["request_id"]), "attachment/attachment-ended");
}

}  // namespace
}  // namespace zorv::tunnel
