// `zorv tunnel supervise` as the real program: one per user, its runtime
// file, and what a signal leaves in the stored definitions.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/crypto.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"
#include "tunnel/records.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ZorvProcess;

class SuperviseProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"ZORV_CONFIG_DIR", config.path()}}; }
  std::string dir() const { return config.path() + "/public-tunnels-v12"; }
  std::string runtimePath() const { return dir() + "/runtime.json"; }

  testing::TempDir config;
  testing::TempDir logs;
};

TEST_F(SuperviseProcessTest, OneSupervisorPerUserWithAPrivateRuntimeFile) {
  ZorvProcess first({"tunnel", "supervise"}, env(), logs.path());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtimePath()); })) << first.err();
  EXPECT_EQ(testing::fileMode(runtimePath()), 0600);
  EXPECT_EQ(testing::fileMode(dir()), 0700);
  std::string text = readFile(runtimePath());
  auto rt = decodeJson<Runtime>(text, "runtime");
  EXPECT_EQ(rt.pid, first.pid());
  EXPECT_EQ(rt.token.size(), 48u);
  EXPECT_EQ(rt.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rt.url.rfind("http://127.0.0.1:", 0), 0u) << rt.url;
  EXPECT_TRUE(first.waitForErr("msg=tunnel_supervisor_started pid=" + std::to_string(first.pid()), 60s))
      << first.err();

  ZorvProcess second({"tunnel", "supervise"}, env(), logs.path());
  EXPECT_EQ(second.wait(60s), 1);
  EXPECT_EQ(second.err(), "error: tunnel supervisor is already running\n");
  EXPECT_EQ(readFile(runtimePath()), text);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_FALSE(std::filesystem::exists(runtimePath()));
}

// A signal stops the running tunnels with its own word as the stop cause and
// cleans them up at the relay before the supervisor ends; a tunnel that was
// already stopped keeps its record. The resumed tunnel stays provisioning at
// the relay, so its worker still runs when the signal comes; its zorv
// carries a verified stand-in cloudflared.
TEST_F(SuperviseProcessTest, SignalIsRecordedOnRunningEntries) {
  // The relay allocates hostnames under its approved domain only.
  testing::Fleet fleet({.start_client = false, .relay_args = {"--tunnel-domain", "example.test"}});
  fleet.relay().admin("POST", "/admin/tunnels/settings",
                      {{"allocation_state", "provisioning"}, {"provisioning_polls", 1000000}});
  testing::TempDir bundle;
  std::string zorv = bundle / "zorv";
  std::filesystem::copy_file(ZORV_BINARY_DIR "/zorv", zorv);
  std::filesystem::copy_file(ZORV_CLOUDFLARED_SIM, bundle / "cloudflared");
  std::ofstream(bundle / "cloudflared.sha256") << sha256Hex(readFile(bundle / "cloudflared")) << "\n";
  auto supervisor_env = fleet.parentEnv();
  std::string tunnels_dir = fleet.parentConfigDir() + "/public-tunnels-v12";
  for (auto [sig, word] : {std::pair{SIGTERM, "signal-sigterm"}, std::pair{SIGINT, "signal-interrupt"}}) {
    SCOPED_TRACE(word);
    std::filesystem::create_directories(tunnels_dir);
    Definition running;
    // A request of its own each round: the relay answers a known one with its tunnel.
    running.request = {.port = 3000, .background = true, .autostart = true, .request_id = word};
    running.record.id = "tun_run";
    running.record.state = "running";
    running.record.autostart = true;
    running.machine_id = testing::Fleet::kParentID;
    running.allocation_attempted = true;
    Definition stopped;
    stopped.request = {.port = 3001, .request_id = "old"};
    stopped.record.state = "stopped";
    stopped.record.cleanup_status = "verified";
    {
      std::ofstream out(tunnels_dir + "/definitions.json", std::ios::trunc);
      out << dumpJson(toJsonValue(std::vector<Definition>{running, stopped}));
    }
    ZorvProcess sup({"--log-format", "json", "tunnel", "supervise", "--resume"}, supervisor_env, logs.path(),
                    {.program = zorv});
    // The relay has answered the allocation: the worker now polls it.
    ASSERT_TRUE(eventually([&] {
      try {
        auto defs = decodeJson<std::vector<Definition>>(readFile(tunnels_dir + "/definitions.json"), "definitions");
        return !defs.empty() && defs[0].record.state == "provisioning";
      } catch (const std::exception&) {
        return false;
      }
    })) << sup.err() << readFile(tunnels_dir + "/definitions.json");
    sup.signal(sig);
    EXPECT_EQ(sup.wait(60s), 0) << sup.err();
    EXPECT_FALSE(std::filesystem::exists(tunnels_dir + "/runtime.json"));
    auto after = decodeJson<std::vector<Definition>>(readFile(tunnels_dir + "/definitions.json"), "definitions");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].record.stop_source, "supervisor");
    EXPECT_EQ(after[0].record.stop_reason, word);
    EXPECT_FALSE(after[0].stop_pending);
    EXPECT_EQ(after[0].record.state, "stopped");
    EXPECT_EQ(after[0].record.cleanup_status, "verified");
    // Back with the next resume.
    EXPECT_TRUE(after[0].preserve_autostart);
    EXPECT_TRUE(after[0].request.autostart);
    EXPECT_EQ(after[1], stopped);
  }
}

TEST_F(SuperviseProcessTest, InvalidLogLevelStartsNothing) {
  ZorvProcess sup({"--log-level", "loud", "tunnel", "supervise"}, env(), logs.path());
  EXPECT_EQ(sup.wait(60s), 1);
  EXPECT_EQ(sup.err(), "error: invalid log level \"loud\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

}  // namespace
}  // namespace zorv::tunnel
