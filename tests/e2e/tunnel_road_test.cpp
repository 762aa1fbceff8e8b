// Public tunnels end to end, every piece a real process on loopback:
// relay-sim with its Host-routed edge, `zorv tunnel` and the supervisor it
// starts, `zorv tunnel connector` running the stand-in cloudflared, and a
// local HTTP server as the published origin.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "net/httpserver.h"
#include "net/tcp.h"
#include "support/fleet.h"
#include "support/free_port.h"
#include "support/private_network.h"
#include "support/raw_connection.h"
#include "tunnel/helper.h"
#include "tunnel/settings.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTunnelUp = 90s;

// In a network namespace of its own the DNS check's real resolver has nowhere
// to send a query.
const auto* kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// zorv as the application bundle carries it: cloudflared (here the
// stand-in) beside it with its SHA-256 file, which a damaged bundle gets wrong.
struct Bundle {
  TempDir dir;
  std::string zorv = dir / "zorv";
  explicit Bundle(bool verified = true) {
    std::error_code ec;
    std::filesystem::create_hard_link(ZORV_BINARY_DIR "/zorv", zorv, ec);
    if (ec) std::filesystem::copy_file(ZORV_BINARY_DIR "/zorv", zorv);
    std::string helper = dir / "cloudflared";
    std::filesystem::copy_file(ZORV_BINARY_DIR "/tools/cloudflared-sim/cloudflared", helper);
    std::ofstream(helper + ".sha256") << (verified ? sha256Hex(readFile(helper)) : std::string(64, '0')) << "\n";
  }
};

// The local HTTP server a tunnel publishes.
class Origin {
 public:
  Origin() : port(freeLoopbackPort()), server_([](net::ServerRequest& req, net::ResponseWriter& w) {
    w.writeHeader(200);
    w.write("hello from the origin at " + req.target());
  }) {
    server_.listen("127.0.0.1:" + std::to_string(port));
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~Origin() {
    server_.close();
    thread_.join();
  }
  const int port;

 private:
  net::HttpServer server_;
  std::thread thread_;
};

class TunnelRoadTest : public ::testing::Test {
 protected:
  // The relay activates a tunnel at once: no provisioning polls to wait for.
  void SetUp() override { fleet.relay().admin("POST", "/admin/tunnels/settings", {{"allocation_state", "running"}}); }
  void TearDown() override {
    // A supervisor the test started is its child: reaped here, as a zombie
    // would answer kill(pid, 0) until the wait below gave up.
    std::string log;
    if (resumed) {
      resumed->signal(SIGTERM);
      resumed->wait(30s);
      log = resumed->err();
    }
    // Any other is detached from every process of the test: stop it.
    if (auto pid = supervisorPid(); pid && (!resumed || *pid != resumed->pid())) {
      ::kill(*pid, SIGTERM);
      eventually([&] { return ::kill(*pid, 0) != 0; }, 30s);
    }
    // Nobody waits for the detached supervisor and its connectors: a
    // sanitizer report in their log is the only sign that one failed.
    try {
      log += readFile(fleet.parentConfigDir() + "/public-tunnels-v12/supervisor.log");
    } catch (const std::exception&) {
      // No supervisor was started.
    }
    for (std::string_view report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "}) {
      EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
  }

  std::optional<pid_t> supervisorPid() {
    try {
      Json rt = parseJson(readFile(fleet.parentConfigDir() + "/public-tunnels-v12/runtime.json"));
      return static_cast<pid_t>(rt["pid"].get<std::int64_t>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  RunResult zorv(const std::vector<std::string>& args) { return fleet.runParent(args, {.program = bundle.zorv}); }
  std::unique_ptr<ZorvProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<ZorvProcess>(args, fleet.parentEnv(), fleet.dir(),
                                         ProcessIO{"/dev/null", fleet.parentHome(), bundle.zorv});
  }
  // The supervisor's records, by hostname. The listing has a short limit of
  // its own, which a loaded machine can run into: it is tried again.
  Json local(const std::string& hostname) {
    RunResult r;
    if (!eventually([&] { return (r = zorv({"--json", "tunnels", "--local"})).code == 0; })) return nullptr;
    Json list = parseJson(r.out);
    for (const auto& t : list) {
      if (t["hostname"] == hostname) return t;
    }
    return nullptr;
  }
  bool localRunning(const std::string& hostname) {
    Json t = local(hostname);
    return t.is_object() && t["state"] == "running" && t["connector_ready"] == true && t["origin_ready"] == true;
  }
  // The relay's own record.
  Json relayTunnel(const std::string& hostname) {
    Json state = fleet.relay().admin("GET", "/admin/tunnels");
    for (const auto& t : state["tunnels"]) {
      if (t["hostname"] == hostname) return t;
    }
    return nullptr;
  }
  // A page fetched through relay-sim's edge with the tunnel's hostname.
  std::string via_edge(const std::string& hostname, const std::string& path) {
    std::string edge = fleet.relay().edgeUrl();
    RawConnection conn(static_cast<std::uint16_t>(std::stoi(net::splitHostPort(edge.substr(7)).port)));
    conn.send("GET " + path + " HTTP/1.1\r\nHost: " + hostname + "\r\nConnection: close\r\n\r\n");
    return conn.readUntilClosed();
  }

  void killSupervisor() {
    auto pid = supervisorPid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
  }
  // The command of the desktop's autostart entry, its quoting undone.
  std::vector<std::string> loginCommand() {
    std::string text;
    try {
      text = readFile(fleet.parentHome() + "/.config/autostart/com.vantrel.zorv.tunnels.desktop");
    } catch (const std::exception&) {
      return {};
    }
    auto at = text.find("\nExec=");
    if (at == std::string::npos) return {};
    std::string exec = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    std::vector<std::string> argv;
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
      // The string-level escapes first: "\\" and "%%".
      if ((exec[i] == '\\' || exec[i] == '%') && i + 1 < exec.size() && exec[i + 1] == exec[i]) ++i;
      value += exec[i];
    }
    std::string arg;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (quoted && c == '\\' && i + 1 < value.size()) {
        arg += value[++i];
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ' ' && !quoted) {
        argv.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    argv.push_back(arg);
    return argv;
  }
  // Runs the login's command as the desktop would at the next login: in a
  // session that has none of the configuration variables the tunnels were
  // defined with (empty counts as unset).
  std::unique_ptr<ZorvProcess> login(const std::vector<std::string>& command) {
    if (command.empty()) return nullptr;
    std::map<std::string, std::string> session = {
        {"HOME", fleet.parentHome()}, {"ZORV_CONFIG_DIR", ""}, {"ZORV_CREDENTIAL_BACKEND", ""}};
    return std::make_unique<ZorvProcess>(std::vector<std::string>(command.begin() + 1, command.end()), session,
                                         fleet.dir(), ProcessIO{"/dev/null", fleet.parentHome(), command[0]});
  }
  // The login command for program, with the configuration of the test's machine.
  std::vector<std::string> loginCommandFor(const std::string& program) {
    return {"env", "ZORV_CONFIG_DIR=" + fleet.parentConfigDir(), "ZORV_CREDENTIAL_BACKEND=file", program,
            "tunnel", "supervise", "--resume"};
  }

  // Autostart entries go under the home folder of the test's machine.
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
  // The supervisors the test starts look at a tunnel and tell the relay
  // about it often, so its state shows in moments rather than seconds.
  ScopedEnv timings{tunnel::kTestTimingsEnv, "provisioning=100ms,monitor=200ms,heartbeat=1s,attachment=200ms"};
  Fleet fleet{{.start_parent = false, .start_client = false, .relay_args = {"--tunnel-domain", "example.test"}}};
  Bundle bundle;
  Origin origin;
  std::unique_ptr<ZorvProcess> resumed;
};

TEST_F(TunnelRoadTest, ForegroundTunnelServesTheOriginUntilInterrupted) {
  std::string port = std::to_string(origin.port);
  auto run = start({"tunnel", port, "Demo"});
  ASSERT_TRUE(eventually([&] { return run->out().find("[running; connector=true; origin=true]") != std::string::npos; },
                         kTunnelUp))
      << run->out() << run->err();
  std::string out = run->out();
  EXPECT_EQ(out.rfind("https://demo.example.test \u2192 http://127.0.0.1:" + port + "  [", 0), 0u) << out;
  EXPECT_EQ(run->err().rfind("This exposes your local server to the public Internet. Application authentication "
                             "remains your responsibility.\n",
                             0),
            0u)
      << run->err();

  std::string page = via_edge("demo.example.test", "/index.html?x=1");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_NE(page.find("hello from the origin at /index.html?x=1"), std::string::npos) << page;

  run->signal(SIGINT);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
  ASSERT_TRUE(eventually([&] { return relayTunnel("demo.example.test")["state"] == "stopped"; }, 60s))
      << relayTunnel("demo.example.test");
  ASSERT_TRUE(eventually([&] { return local("demo.example.test")["cleanup_status"] == "verified"; }, 60s))
      << local("demo.example.test");
  Json record = local("demo.example.test");
  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(record["stop_source"], "attachment");
  EXPECT_EQ(record["stop_reason"], "attachment-ended");
  EXPECT_EQ(via_edge("demo.example.test", "/").rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(TunnelRoadTest, ForegroundTunnelSaysWhenNothingAnswersLocally) {
  // Nothing listens on port 1 of the loopback.
  auto run = start({"tunnel", "1", "quiet"});
  const std::string hint =
      "nothing answers on http://127.0.0.1:1 yet; start your local server there and the tunnel serves it as soon as "
      "it answers\n";
  ASSERT_TRUE(eventually([&] { return run->err().find(hint) != std::string::npos; }, kTunnelUp))
      << run->out() << run->err();
  EXPECT_NE(run->out().find("[running; connector=true; origin=false]"), std::string::npos) << run->out();
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
}

TEST_F(TunnelRoadTest, BackgroundAutostartTunnelComesBackWithResume) {
  RunResult started = zorv({"--json", "tunnel", std::to_string(origin.port), "bg", "--background", "--autostart"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.err, "") << "no warning with --json";
  Json first = parseJson(started.out);
  EXPECT_EQ(first["hostname"], "bg.example.test");
  EXPECT_EQ(first["background"], true);
  EXPECT_EQ(first["autostart"], true);

  // The desktop's login start: an autostart entry and no launchd agent.
  std::vector<std::string> command = loginCommand();
  ASSERT_EQ(command, loginCommandFor(bundle.zorv));
  EXPECT_FALSE(std::filesystem::exists(fleet.parentHome() + "/Library"));
  ASSERT_TRUE(eventually([&] { return localRunning("bg.example.test"); }, kTunnelUp)) << local("bg.example.test");
  // The menu-bar application counts background tunnels that are not stopped from this list.
  EXPECT_EQ(local("bg.example.test")["background"], true);

  // The supervisor dies; its connector, in the supervisor's process group, goes with it.
  auto killed = supervisorPid();
  killSupervisor();
  ASSERT_TRUE(eventually([&] { return via_edge("bg.example.test", "/").rfind("HTTP/1.1 200", 0) != 0; }, 30s));
  ASSERT_TRUE(killed);
  ASSERT_TRUE(eventually([&] { return ::kill(-*killed, 0) != 0; }, 30s)) << "the connector outlived its supervisor";

  // What the login runs brings it back.
  resumed = login(command);
  ASSERT_TRUE(eventually([&] { return localRunning("bg.example.test"); }, kTunnelUp)) << resumed->err();
  ASSERT_TRUE(eventually([&] { return via_edge("bg.example.test", "/again").rfind("HTTP/1.1 200", 0) == 0; }, 30s));

  RunResult stopped = zorv({"tunnel", "stop", "bg.example.test"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("[stopped; connector=false; origin="), std::string::npos) << stopped.out;
  ASSERT_TRUE(eventually([&] { return local("bg.example.test")["state"] == "stopped"; }, 60s));
  EXPECT_EQ(local("bg.example.test")["autostart"], false) << "a stop turns autostart off";
  EXPECT_EQ(resumed->wait(0ms), -1) << "the supervisor runs until its idle check";

  // The entry stays; at the next login the stored definitions say that
  // nothing is to come back.
  EXPECT_EQ(loginCommand(), command);
  resumed->signal(SIGTERM);
  EXPECT_NE(resumed->wait(30s), -1) << resumed->err();
  std::string tunnel_id = relayTunnel("bg.example.test")["id"];
  resumed = login(command);
  ASSERT_TRUE(eventually([&] { return supervisorPid() == resumed->pid() && local("bg.example.test").is_object(); }))
      << resumed->err();
  Json record = local("bg.example.test");
  EXPECT_EQ(record["state"], "stopped") << record;
  EXPECT_EQ(record["autostart"], false);
  EXPECT_EQ(relayTunnel("bg.example.test")["id"], tunnel_id) << "no new tunnel at the relay";
  EXPECT_EQ(relayTunnel("bg.example.test")["state"], "stopped");
}

// A start that failed in a copy of the program without a verified
// cloudflared leaves nothing behind: no entry to list, and no supervisor in
// the way of the next start from a copy that has one.
TEST_F(TunnelRoadTest, FailedStartLeavesNothingInTheWayOfTheNext) {
  Bundle damaged(false);
  std::string port = std::to_string(origin.port);
  RunResult failed = fleet.runParent({"tunnel", port, "first", "--background"}, {.program = damaged.zorv});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("Could not install verified cloudflared; check network or reinstall ZORV. Bundled "
                            "cloudflared checksum failed; reinstall ZORV."),
            std::string::npos)
      << failed.err;
  // Listed by the supervisor that failed it, not gone with that supervisor's idle end.
  auto failed_by = supervisorPid();
  ASSERT_TRUE(failed_by);
  EXPECT_TRUE(eventually([&] {
    return zorv({"--json", "tunnels", "--local"}).out == "[]\n" && supervisorPid() == failed_by;
  })) << zorv({"--json", "tunnels", "--local"}).out;

  // Nothing beside the program, and no digest pinned by this build: the
  // terminal says where the verified copy goes.
  if (tunnel::helperAssets().at(tunnel::helperPlatform()).sha256.empty()) {
    std::filesystem::remove(damaged.dir / "cloudflared");
    std::filesystem::remove(damaged.dir / "cloudflared.sha256");
    RunResult bare = fleet.runParent({"tunnel", port, "bare", "--background"}, {.program = damaged.zorv});
    EXPECT_EQ(bare.code, 1);
    EXPECT_NE(bare.err.find("Could not install verified cloudflared; check network or reinstall ZORV. No verified "
                            "cloudflared: this build pins no download digest for " +
                            tunnel::helperPlatform() +
                            "; put the cloudflared program and cloudflared.sha256 (its SHA-256 in hex) in " +
                            damaged.dir.path() + "."),
              std::string::npos)
        << bare.err;
  }

  RunResult started = zorv({"tunnel", port, "second", "--background"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return localRunning("second.example.test"); }, kTunnelUp)) << local("second.example.test");
}

// An update or a reinstall replaces zorv, or removes it, under a supervisor
// that runs a tunnel and so stays: its next tunnels start from a zorv that
// is there, and so does the next login.
TEST_F(TunnelRoadTest, TunnelsStartAfterTheProgramIsReplacedOrRemoved) {
  std::string port = std::to_string(origin.port);
  Bundle installed;
  auto from = [&](const std::vector<std::string>& args) { return fleet.runParent(args, {.program = installed.zorv}); };
  ASSERT_EQ(from({"tunnel", port, "before", "--background"}).code, 0);
  ASSERT_TRUE(eventually([&] { return localRunning("before.example.test"); }, kTunnelUp)) << local("before.example.test");
  auto supervisor = supervisorPid();
  ASSERT_TRUE(supervisor);

  // Replaced as an installer does: a new file renamed over the old one.
  std::filesystem::copy_file(ZORV_BINARY_DIR "/zorv", installed.dir / "zorv.new");
  std::filesystem::rename(installed.dir / "zorv.new", installed.zorv);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(*supervisor) + "/exe", ec).string() ==
           installed.zorv + " (deleted)";
  }));
  RunResult replaced = from({"tunnel", port, "replaced", "--background", "--autostart"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  ASSERT_TRUE(eventually([&] { return localRunning("replaced.example.test"); }, kTunnelUp))
      << local("replaced.example.test");
  EXPECT_EQ(supervisorPid(), supervisor) << "a supervisor with a running tunnel stays";
  EXPECT_EQ(loginCommand(), loginCommandFor(installed.zorv));

  // Removed, and the next start comes from another copy.
  std::filesystem::remove(installed.zorv);
  RunResult removed = zorv({"tunnel", port, "removed", "--background", "--autostart"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  ASSERT_TRUE(eventually([&] { return localRunning("removed.example.test"); }, kTunnelUp))
      << local("removed.example.test");
  EXPECT_EQ(supervisorPid(), supervisor);
  EXPECT_EQ(loginCommand(), loginCommandFor(bundle.zorv));
  EXPECT_TRUE(localRunning("before.example.test"));
}

TEST_F(TunnelRoadTest, ListingAndDomainsDirectlyAndThroughTheParentDaemon) {
  RunResult none = zorv({"tunnels", "--local"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "[]\n") << "no supervisor";
  EXPECT_EQ(zorv({"tunnels"}).out, "No public tunnels. Run zorv tunnel <PORT>.\n");
  EXPECT_EQ(zorv({"--json", "tunnels"}).out, "[]\n");

  RunResult added = zorv({"tunnel", "domain", "add", "Other.Test", "--primary"});
  ASSERT_EQ(added.code, 0) << added.err;
  Json domain = parseJson(added.out);
  EXPECT_EQ(toLowerAscii(domain["name"].get<std::string>()), "other.test");
  EXPECT_EQ(domain["primary"], true);
  EXPECT_LT(added.out.find("\"id\""), added.out.find("\"name\"")) << "keys in ascending order";
  EXPECT_EQ(parseJson(zorv({"tunnel", "domain", "primary", "example.test"}).out)["primary"], true);
  EXPECT_EQ(parseJson(zorv({"tunnel", "domain", "list"}).out).size(), 2u);
  EXPECT_EQ(zorv({"tunnel", "domain", "remove", "Other.Test"}).code, 0);
  EXPECT_EQ(parseJson(zorv({"tunnel", "domain", "list"}).out).size(), 1u);
  EXPECT_NE(zorv({"tunnel", "domain", "list", "x"}).code, 0);

  // Through the parent daemon's pass-through, which refuses an encoded segment.
  fleet.startParent();
  EXPECT_EQ(parseJson(zorv({"tunnel", "domain", "list"}).out).size(), 1u);
  EXPECT_EQ(zorv({"--json", "tunnels", "--role", "parent"}).code, 0);
  RunResult refused = zorv({"tunnel", "domain", "remove", "a/b"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("unsupported parent relay endpoint"), std::string::npos) << refused.err;
  fleet.stopParent();
  RunResult direct = zorv({"tunnel", "domain", "remove", "a/b"});
  EXPECT_EQ(direct.err.find("unsupported parent relay endpoint"), std::string::npos) << direct.err;
}

TEST_F(TunnelRoadTest, InspectAndRemoveOfATunnelThatRan) {
  // A tunnel to look at: started in the background, then stopped.
  ASSERT_EQ(zorv({"tunnel", std::to_string(origin.port), "look", "--background"}).code, 0);
  ASSERT_TRUE(eventually([&] { return localRunning("look.example.test"); }, kTunnelUp));
  // The reservation of a tunnel that runs here is not deleted under it.
  std::string id = local("look.example.test")["id"];
  for (const std::string& target : {std::string("look.example.test"), id}) {
    RunResult refused = zorv({"tunnel", "remove", target});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("runs on this machine; stop it first: zorv tunnel stop " + target), std::string::npos)
        << refused.err;
  }
  EXPECT_EQ(relayTunnel("look.example.test")["state"], "running");
  // The relay's listing, once a heartbeat told it.
  std::string line = "https://look.example.test \u2192 http://127.0.0.1:" + std::to_string(origin.port) +
                     "  [running; connector=true; origin=true]\n";
  EXPECT_TRUE(eventually([&] { return zorv({"tunnels"}).out.find(line) != std::string::npos; }, 60s))
      << zorv({"tunnels"}).out;

  RunResult inspected = zorv({"--json", "tunnel", "inspect", "look.example.test", "--dns-check"});
  ASSERT_EQ(inspected.code, 0) << inspected.err;
  Json both = parseJson(inspected.out);
  EXPECT_EQ(both["hostname"], "look.example.test");
  EXPECT_EQ(both.begin().key(), "id");
  EXPECT_EQ((--both.end()).key(), "dns_check");
  EXPECT_EQ(both["dns_check"]["resolver"], "system");
  EXPECT_EQ(both["dns_check"]["public_http"], "not_checked");
  if (PrivateNetwork::active()) {
    // No resolver is reachable from here.
    std::string status = both["dns_check"]["status"];
    EXPECT_TRUE(status == "not_found" || status == "timeout" || status == "resolver_error") << status;
    RunResult text = zorv({"tunnel", "inspect", "look.example.test", "--dns-check"});
    EXPECT_NE(text.out.find("\nDNS from this machine: " + status + " (public HTTPS not checked)\n"), std::string::npos)
        << text.out;
  }

  // The relay knows the tunnel by its full hostname only: the short name
  // the start was given leads to it.
  RunResult by_name = zorv({"tunnel", "stop", "Look"});
  EXPECT_EQ(by_name.code, 1);
  EXPECT_NE(by_name.err.find("relay request failed (404 Not Found): tunnel not found; use the full hostname: zorv "
                             "tunnel stop look.example.test\n"),
            std::string::npos)
      << by_name.err;
  EXPECT_TRUE(localRunning("look.example.test"));

  ASSERT_EQ(zorv({"tunnel", "stop", "look.example.test"}).code, 0);
  RunResult removed = zorv({"tunnel", "remove", "look.example.test"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(parseJson(removed.out).is_object() || removed.out == "null\n") << removed.out;
  RunResult gone = zorv({"tunnel", "inspect", "look.example.test"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("relay request failed (404"), std::string::npos) << gone.err;

  // The menu-bar application's bulk stop takes no arguments and ignores any.
  EXPECT_EQ(zorv({"tunnel", "stop-background", "ignored", "--disable-autostart"}).code, 0);
}

}  // namespace
}  // namespace zorv::testing
