// An entry's whole run inside a real supervisor, against relay-sim and the
// stand-in cloudflared started through `zorv tunnel connector`: allocation,
// provisioning, token, connector, heartbeats, stop and cleanup, and what
// each failure leaves in the saved entry. Every wait is shortened.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "net/httpserver.h"
#include "net/tcp.h"
#include "tools/relay-sim/process.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/log_buffer.h"
#include "support/raw_connection.h"
#include "support/script.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/supervisor.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kDevice = "parent_1";

// A local HTTP server on a fixed port, started and stopped by the test.
class Origin {
 public:
  explicit Origin(int port)
      : server_([](net::ServerRequest& req, net::ResponseWriter& w) {
          w.writeHeader(200);
          w.write("origin saw " + req.target());
        }) {
    server_.listen("127.0.0.1:" + std::to_string(port));
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~Origin() {
    server_.close();
    thread_.join();
  }

 private:
  net::HttpServer server_;
  std::thread thread_;
};

// Whether a process of the group still runs (a zombie no longer counts).
bool groupRuns(std::int64_t pgid) {
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = testing::slurp(p.path() / "stat");
    if (stat.empty()) continue;  // not a process, or gone meanwhile
    // pid (comm) state ppid pgrp ...
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    std::int64_t ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return true;
  }
  return false;
}

bool processGone(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class EntryRunTest : public ::testing::Test {
 public:
  void SetUp() override { privateDir(dir); }
  void TearDown() override {
    if (sup) {
      sup->workers().stopAll(kReasonContextCancelled);
      sup->shutdown();
      sup->workers().wait(60s);
    }
  }

  SupervisorOptions options() {
    SupervisorOptions o;
    o.new_api = [this](const std::string&) {
      fleetapi::MachineAccess access{fleetapi::New(relay.url(), "cred_p"), {}};
      access.profile.role = "parent";
      std::lock_guard lock(mu);
      access.profile.device_id = device;
      return access;
    };
    o.helper = [this](const Context&, const std::string&) -> std::string {
      if (helper_fails) throw Error("no verified program");
      return ZORV_CLOUDFLARED_SIM;
    };
    o.connector_program = connector_program;
    o.logger = Logger(log, LogLevel::kInfo, LogFormat::kText);
    o.timings.provisioning_poll = 20ms;
    o.timings.monitor_interval = 50ms;
    o.timings.probe_timeout = 1s;
    o.timings.heartbeat_interval = 150ms;
    o.timings.heartbeat_timeout = 5s;
    o.timings.connector_stop_wait = 5s;
    o.timings.cleanup_try_timeout = 10s;
    o.timings.cleanup_retry_wait = 50ms;
    return o;
  }

  // A new entry for a local port, saved and launched as "/start" does.
  EntryPtr start(int port, const std::string& hostname = "") {
    sup = std::make_shared<Supervisor>(dir, Runtime{}, Context::background().child(), options());
    Definition d;
    d.request.port = port;
    d.request.hostname = hostname;
    d.request.request_id = randomID();
    d.request.role = "parent";
    d.request.autostart = true;
    d.request.background = true;
    d.record.state = std::string(kStateProvisioning);
    d.record.request_id = d.request.request_id;
    d.record.port = port;
    d.machine_id = kDevice;
    EntryPtr e = sup->store().add(d);
    sup->workers().launch(e, true);
    return e;
  }

  std::vector<Definition> savedAll() const {
    return decodeJson<std::vector<Definition>>(readFile(dir + "/definitions.json"), "definitions");
  }
  Definition saved(const EntryPtr& e) const {
    for (const auto& d : savedAll()) {
      if (d.request.request_id == sup->store().request(e).request_id) return d;
    }
    ADD_FAILURE() << "entry not saved";
    return {};
  }
  bool running(const EntryPtr& e) {
    Record r = sup->store().snapshot(e);
    return r.state == kStateRunning && r.pid != 0 && r.connector_ready;
  }
  bool finished(const EntryPtr& e) {
    return !sup->workers().active() && saved(e) == sup->store().definition(e);
  }
  // Gone from the table and from the saved definitions.
  bool forgotten(const EntryPtr& e) {
    std::string id = sup->store().request(e).request_id;
    auto defs = savedAll();
    return !sup->workers().active() && !sup->store().find(id) &&
           std::none_of(defs.begin(), defs.end(), [&](const Definition& d) { return d.request.request_id == id; });
  }
  // The relay's own record of a tunnel.
  Json relayTunnel(const std::string& id) {
    Json doc = relay.admin("GET", "/admin/tunnels");
    for (const auto& t : doc["tunnels"]) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }
  // The files in the tokens directory, sorted.
  std::vector<std::string> tokenFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir + "/tokens", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  relaysim::RelaySimProcess relay{{"--machine", "parent:parent_1:cred_p:pc", "--tunnel-domain", "example.test"}};
  TempDir tmp;
  ScopedEnv config{"ZORV_CONFIG_DIR", tmp.path()};
  std::string dir = tmp.path() + "/public-tunnels-v12";
  std::mutex mu;
  std::string device = kDevice;
  std::atomic<bool> helper_fails = false;
  // Switches of the stand-in cloudflared, which inherits them through the connector.
  std::optional<ScopedEnv> extra_env;
  std::string connector_program = ZORV_BINARY_DIR "/zorv";
  // The supervisor's log; read once its workers have ended.
  testing::LogBuffer log_buf;
  std::ostream log{&log_buf};
  std::shared_ptr<Supervisor> sup;
};

TEST_F(EntryRunTest, RunsFromAllocationToHeartbeatsAndCleansUpWhenStopped) {
  relay.admin("POST", "/admin/tunnels/settings", {{"provisioning_polls", 2}});
  int port = testing::freeLoopbackPort();
  EntryPtr e = start(port);
  ASSERT_TRUE(eventually([&] { return running(e); })) << dumpJson(toJsonValue(sup->store().snapshot(e)));
  Record rec = sup->store().snapshot(e);
  EXPECT_FALSE(rec.origin_ready);
  EXPECT_TRUE(sup->store().definition(e).allocation_attempted);
  // The token as the relay gave it, private, and the connector's configuration beside it.
  std::vector<std::string> files = tokenFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rfind("config-", 0), 0u);
  EXPECT_EQ(files[1].rfind("connector-", 0), 0u);
  std::string token_path = dir + "/tokens/" + files[1];
  EXPECT_EQ(readFile(token_path), relayTunnel(rec.id)["token"].get<std::string>());
  struct stat st {};
  ASSERT_EQ(::stat(token_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The relay hears the probes in heartbeats.
  ASSERT_TRUE(eventually([&] {
    Json t = relayTunnel(rec.id);
    return t.value("connector_ready", false) && !t.value("last_contact", std::string()).empty();
  }));

  // The public side: relay-sim's edge, routed by Host, through the connector.
  std::string edge = relay.admin("GET", "/admin/edge")["url"];
  auto via_edge = [&](const std::string& path) {
    testing::RawConnection conn(static_cast<std::uint16_t>(std::stoi(net::splitHostPort(edge.substr(7)).port)));
    conn.send("GET " + path + " HTTP/1.1\r\nHost: " + rec.hostname + "\r\nConnection: close\r\n\r\n");
    return conn.readUntilClosed();
  };
  {
    Origin origin(port);
    ASSERT_TRUE(eventually([&] { return sup->store().snapshot(e).origin_ready; }));
    ASSERT_TRUE(eventually([&] { return relayTunnel(rec.id).value("origin_ready", false); }));
    std::string reply = via_edge("/hello?x=1");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("origin saw /hello?x=1"), std::string::npos) << reply;
  }
  ASSERT_TRUE(eventually([&] { return !sup->store().snapshot(e).origin_ready; }));
  EXPECT_EQ(sup->store().snapshot(e).state, kStateRunning) << "a stopped origin does not end the tunnel";

  std::int64_t pid = sup->store().snapshot(e).pid;
  sup->workers().stop(e, Autostart::kClear, kSourceLocal, "stop");
  ASSERT_TRUE(eventually([&] { return finished(e); }));
  Definition d = sup->store().definition(e);
  EXPECT_EQ(d.record.state, kStateStopped);
  EXPECT_EQ(d.record.cleanup_status, kCleanupVerified);
  EXPECT_EQ(d.record.stop_source, kSourceLocal);
  EXPECT_EQ(d.record.stop_reason, "stop");
  EXPECT_FALSE(d.stop_pending);
  EXPECT_FALSE(d.request.autostart);
  EXPECT_EQ(d.record.pid, 0);
  EXPECT_FALSE(d.record.connector_ready);
  EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "the connector's group is gone";
  EXPECT_TRUE(tokenFiles().empty());
  Json at_relay = relayTunnel(rec.id);
  EXPECT_EQ(at_relay["state"], "stopped");
  EXPECT_EQ(at_relay["stop_reason"], "stop");
  EXPECT_EQ(via_edge("/").rfind("HTTP/1.1 404", 0), 0u) << "a stopped tunnel is not served";
}

// What each failure leaves in the saved entry.
TEST_F(EntryRunTest, FailuresEndInTheirStateWithTheirStopCause) {
  struct Case {
    std::string name;
    std::function<EntryPtr(EntryRunTest&)> run;
    std::string error;  // prefix of the recorded error
    std::string stop_source, stop_reason, cleanup_status;
    bool allocation_attempted;
    std::string relay_state;  // of the relay's tunnel; empty: none allocated
  };
  std::vector<Case> cases = {
      {"helper not verified",
       [](EntryRunTest& t) {
         t.helper_fails = true;
         return t.start(testing::freeLoopbackPort());
       },
       "Could not install verified cloudflared; check network or reinstall ZORV. No verified program.", "supervisor",
       "setup-failed", "not_needed", false, ""},
      {"enrollment changed",
       [](EntryRunTest& t) {
         std::lock_guard lock(t.mu);
         t.device = "parent_2";
         return t.start(testing::freeLoopbackPort());
       },
       "Tunnel allocation failed: machine enrollment changed; resolve the old tunnel in the dashboard", "supervisor",
       "setup-failed", "not_needed", false, ""},
      {"allocation refused: the request is cancelled at the relay",
       [](EntryRunTest& t) { return t.start(testing::freeLoopbackPort(), "a.not-approved.test"); },
       "Tunnel allocation failed: relay request failed (403", "supervisor", "setup-failed", "not_needed", true, ""},
      {"relay ends provisioning in another state",
       [](EntryRunTest& t) {
         t.relay.admin("POST", "/admin/tunnels/settings", {{"settled_state", "failed"}});
         return t.start(testing::freeLoopbackPort());
       },
       "", "supervisor", "setup-failed", "verified", true, "stopped"},
      {"remote state changed",
       [](EntryRunTest& t) {
         EntryPtr e = t.start(testing::freeLoopbackPort());
         if (!eventually([&] { return t.running(e); })) return e;
         t.relay.admin("POST", "/admin/tunnels/" + t.sup->store().snapshot(e).id + "/change",
                       {{"new_activation", true}, {"autostart", false}});
         return e;
       },
       "", "relay", "remote-state-changed", "verified", true, "running"},
      // The text says what failed here, not what fails on another platform.
      {"connector program missing",
       [](EntryRunTest& t) {
         t.connector_program = t.tmp.path() + "/gone/zorv";
         return t.start(testing::freeLoopbackPort());
       },
       "Connector could not start: ", "supervisor", "setup-failed", "verified", true, "stopped"},
      {"connector exited",
       [](EntryRunTest& t) {
         t.extra_env.emplace("ZORV_CLOUDFLARED_EXIT_AFTER_MS", "400");
         return t.start(testing::freeLoopbackPort());
       },
       "Cloudflare connector exited; public tunnel cleanup is pending.", "connector", "connector-exited", "verified",
       true, "stopped"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.admin("POST", "/admin/tunnels/settings", {{"settled_state", "running"}, {"provisioning_polls", 0}});
    helper_fails = false;
    extra_env.reset();
    connector_program = ZORV_BINARY_DIR "/zorv";
    {
      std::lock_guard lock(mu);
      device = kDevice;
    }
    EntryPtr e = c.run(*this);
    // A start the relay holds nothing for is forgotten once it has ended:
    // the caller got its error and there is nothing left to remove.
    bool relay_held = !c.relay_state.empty();
    ASSERT_TRUE(eventually([&] { return relay_held ? finished(e) : forgotten(e); }))
        << dumpJson(toJsonValue(sup->store().definition(e)));
    Definition d = relay_held ? saved(e) : sup->store().definition(e);
    EXPECT_EQ(d.record.error.rfind(c.error, 0), 0u) << d.record.error;
    EXPECT_EQ(d.record.error.find("Windows"), std::string::npos) << d.record.error;
    EXPECT_EQ(d.record.stop_source, c.stop_source);
    EXPECT_EQ(d.record.stop_reason, c.stop_reason);
    EXPECT_EQ(d.record.state, kStateStopped);
    EXPECT_EQ(d.record.cleanup_status, c.cleanup_status);
    EXPECT_FALSE(d.stop_pending);
    EXPECT_EQ(d.allocation_attempted, c.allocation_attempted);
    EXPECT_EQ(d.record.pid, 0);
    EXPECT_TRUE(tokenFiles().empty());
    if (c.relay_state.empty()) {
      EXPECT_EQ(d.record.id, "");
    } else {
      EXPECT_EQ(relayTunnel(d.record.id)["state"], c.relay_state);
    }
    if (c.stop_source == "relay") {
      EXPECT_FALSE(d.request.autostart) << "the relay's autostart is taken over";
    }
    sup->shutdown();
    sup->workers().wait(60s);
  }
}

// A connector killed from outside ends the tunnel, and takes its cloudflared
// and its files with it.
TEST_F(EntryRunTest, ConnectorKilledFromOutsideLeavesNothingBehind) {
  EntryPtr e = start(testing::freeLoopbackPort());
  ASSERT_TRUE(eventually([&] { return running(e); }));
  // Ready: its cloudflared answers.
  auto connector = static_cast<pid_t>(sup->store().snapshot(e).pid);
  ASSERT_EQ(::kill(connector, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return finished(e); })) << dumpJson(toJsonValue(sup->store().definition(e)));
  EXPECT_EQ(saved(e).record.stop_reason, kReasonConnectorExited);
  EXPECT_TRUE(eventually([&] { return !groupRuns(connector); })) << "cloudflared still runs";
  EXPECT_TRUE(tokenFiles().empty());
}

// A relay that cannot be reached leaves the cleanup owed and retried; the
// next try after it is back verifies it. A supervisor that ends meanwhile
// leaves the entry for the next one.
TEST_F(EntryRunTest, CleanupIsRetriedWhileTheRelayIsDown) {
  for (bool relay_returns : {true, false}) {
    SCOPED_TRACE(relay_returns ? "relay returns" : "supervisor ends first");
    EntryPtr e = start(testing::freeLoopbackPort());
    ASSERT_TRUE(eventually([&] { return running(e); }));
    std::string id = sup->store().snapshot(e).id;
    relay.admin("POST", "/admin/faults", {{"path_prefix", "/v12/tunnels"}, {"status", 503}, {"count", -1}});
    ASSERT_TRUE(eventually([&] { return sup->store().snapshot(e).management_stale; }));
    sup->workers().stop(e, Autostart::kPreserve, kSourceLocal, "stop");
    ASSERT_TRUE(eventually([&] { return sup->store().snapshot(e).state == kStateCleanupFailed; }));
    Definition owed = saved(e);
    EXPECT_EQ(owed.record.cleanup_status, kCleanupUnverified);
    EXPECT_TRUE(owed.stop_pending);
    EXPECT_TRUE(owed.record.management_stale);
    EXPECT_EQ(owed.record.pid, 0);
    if (relay_returns) {
      relay.admin("DELETE", "/admin/faults");
      ASSERT_TRUE(eventually([&] { return finished(e); }));
      Definition d = saved(e);
      EXPECT_EQ(d.record.state, kStateStopped);
      EXPECT_FALSE(d.stop_pending);
      EXPECT_TRUE(d.request.autostart) << "a preserving stop keeps autostart";
      EXPECT_EQ(relayTunnel(id)["state"], "stopped");
    } else {
      sup->shutdown();
      ASSERT_TRUE(sup->workers().wait(60s));
      Definition d = saved(e);
      EXPECT_EQ(d.record.state, kStateCleanupFailed);
      EXPECT_TRUE(d.stop_pending);
      relay.admin("DELETE", "/admin/faults");
    }
  }
}

// A connector that goes on after its input closed is killed with its whole
// group, cloudflared included, before the stop goes on to the relay.
TEST_F(EntryRunTest, AConnectorThatIgnoresItsClosedInputIsKilled) {
  // The real connector, whose input is a pipe of its own kept open.
  connector_program = testing::writeScript(tmp.path() + "/deaf-connector",
                                           "sleep infinity | " ZORV_BINARY_DIR "/zorv \"$@\"");
  EntryPtr e = start(testing::freeLoopbackPort());
  ASSERT_TRUE(eventually([&] { return running(e); })) << dumpJson(toJsonValue(sup->store().snapshot(e)));
  std::int64_t pid = sup->store().snapshot(e).pid;
  std::string id = sup->store().snapshot(e).id;
  sup->workers().stop(e, Autostart::kClear, kSourceLocal, "stop");
  ASSERT_TRUE(eventually([&] { return finished(e); }));
  EXPECT_TRUE(eventually([&] { return !groupRuns(pid); })) << "the connector's group is gone";
  const std::string text = log_buf.text();
  EXPECT_EQ(text.find("tunnel_local_connector_cleanup_unverified"), std::string::npos) << text;
  Definition d = saved(e);
  EXPECT_EQ(d.record.state, kStateStopped);
  EXPECT_EQ(d.record.cleanup_status, kCleanupVerified);
  EXPECT_EQ(d.record.pid, 0);
  EXPECT_EQ(relayTunnel(id)["state"], "stopped");
}

}  // namespace
}  // namespace zorv::tunnel
