// The machine identity of relay requests against a real parent daemon,
// relay-sim and enrolled profiles.
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "fleetstate/runtime.h"
#include "support/fleet.h"
#include "support/temp_env.h"
#include "fleetapi/machine_access.h"

namespace zorv::fleetapi {
namespace {

using testing::Fleet;
using testing::message;

constexpr const char* kStale =
    "parent runtime is stale and enrollment differs; restart `zorv parent run` before choosing a machine identity";

// The process environment of one machine while the object lives.
class MachineEnv {
 public:
  explicit MachineEnv(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) vars_.push_back(std::make_unique<testing::ScopedEnv>(k, v));
  }

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars_;
};

// The tunnel and feedback commands' rule: the daemon only when it answers.
MachineAccess machineAPI(std::string_view role) { return machineAccess(role, DaemonFirst::kWhenHealthy); }

// The fleet the relay lists for the chosen client's credential.
std::string fleetOf(const MachineAccess& access) {
  Json fleet;
  access.client.json(Context::background(), "GET", "/v12/fleet", nullptr, into(fleet));
  return fleet.value("fleet_id", "");
}

class MachineAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fleet = new Fleet({.start_client = false}); }
  static void TearDownTestSuite() {
    delete fleet;
    fleet = nullptr;
  }
  static Fleet* fleet;
};
Fleet* MachineAPITest::fleet = nullptr;

TEST_F(MachineAPITest, DecisionTable) {
  MachineEnv parent_env(fleet->parentEnv());
  std::string relay = fleet->relay().url();

  // Daemon running and healthy: through its pass-through, for "" and "parent".
  for (std::string role : {"", "parent"}) {
    SCOPED_TRACE("daemon running, role " + role);
    MachineAccess access = machineAPI(role);
    fleetstate::Runtime rt = fleet->runtime();
    EXPECT_EQ(access.client.base_url, rt.control_url + "/v12/control/relay");
    EXPECT_EQ(access.client.credential, rt.control_token);
    EXPECT_EQ(access.profile.role, "parent");
    EXPECT_EQ(access.profile.device_id, Fleet::kParentID);
    EXPECT_EQ(access.profile.fleet_id, Fleet::kFleetID);
    EXPECT_EQ(access.profile.url, relay);
    EXPECT_EQ(fleetOf(access), Fleet::kFleetID);
  }
  // The daemon's own watcher and the update helper never go through it.
  EXPECT_EQ(machineAccess("parent", DaemonFirst::kNo).client.base_url, relay);

  // The daemon stopped but its runtime file left behind, naming the enrolled
  // parent: the parent profile straight to the relay.
  std::string runtime_text = readFile(fleet->runtimePath());
  fleet->stopParent();
  {
    std::ofstream(fleet->runtimePath()) << runtime_text;
    SCOPED_TRACE("stale runtime, same parent");
    MachineAccess access = machineAPI("");
    EXPECT_EQ(access.client.base_url, relay);
    EXPECT_EQ(access.profile.device_id, Fleet::kParentID);
    EXPECT_EQ(fleetOf(access), Fleet::kFleetID);
    // Commands that only need a readable runtime file still take the daemon.
    MachineAccess by_file = machineAccess("parent", DaemonFirst::kWhenRuntimeReadable);
    EXPECT_EQ(by_file.client.base_url, fleet->runtime().control_url + "/v12/control/relay");
    EXPECT_EQ(by_file.profile.device_id, Fleet::kParentID);
  }

  // A leftover runtime file of another parent: refused, whatever is enrolled.
  {
    Json other = parseJson(runtime_text);
    other["parent_id"] = "parent_other";
    std::ofstream(fleet->runtimePath()) << dumpJson(other);
    for (std::string role : {"", "parent"}) EXPECT_EQ(message([&] { machineAPI(role); }), kStale) << role;
  }

  // No daemon and no runtime file.
  std::filesystem::remove(fleet->runtimePath());
  {
    SCOPED_TRACE("no daemon");
    MachineAccess access = machineAPI("parent");
    EXPECT_EQ(access.client.base_url, relay);
    EXPECT_EQ(fleetOf(access), Fleet::kFleetID);
    EXPECT_NE(message([] { machineAPI("client"); }), "<no error>");
  }

  // A runtime file naming a control URL off this machine gets no token.
  {
    Json far = parseJson(runtime_text);
    far["control_url"] = "http://192.0.2.1:8788";
    std::ofstream(fleet->runtimePath()) << dumpJson(far);
    EXPECT_NE(message([] { machineAPI(""); }).find("refusing to send the parent control token"), std::string::npos);
    std::filesystem::remove(fleet->runtimePath());
  }

  fleet->startParent();
}

// On a machine where only a client is enrolled, a parent's leftover runtime
// file is refused rather than taken for the client's identity; the client
// role ignores it.
TEST_F(MachineAPITest, ClientMachine) {
  MachineEnv client_env(fleet->clientEnv());
  EXPECT_NE(message([] { machineAPI("parent"); }).find("enroll"), std::string::npos);
  MachineAccess access = machineAPI("");
  EXPECT_EQ(access.profile.role, "client");
  EXPECT_EQ(access.profile.device_id, Fleet::kClientIDs[0]);
  EXPECT_EQ(fleetOf(access), Fleet::kFleetID);

  std::string runtime_path = fleetstate::runtimePath();
  std::filesystem::create_directories(std::filesystem::path(runtime_path).parent_path());
  // A runtime file whose daemon refuses its token (401) counts as stale.
  Json outdated = parseJson(readFile(fleet->runtimePath()));
  outdated["control_token"] = "outdated";
  std::ofstream(runtime_path) << dumpJson(outdated);
  EXPECT_EQ(message([] { machineAPI(""); }), kStale);
  EXPECT_EQ(machineAPI("client").profile.device_id, Fleet::kClientIDs[0]);
  std::filesystem::remove(runtime_path);
}

TEST(MachineAPINothingEnrolled, AsksToEnrollFirst) {
  testing::TempDir tmp;
  testing::ScopedEnv config("ZORV_CONFIG_DIR", tmp.path());
  testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  EXPECT_EQ(message([] { machineAPI(""); }), "enroll this machine first with `zorv parent enroll` or `zorv client enroll`");
  // With a role, the profile loader's own message.
  EXPECT_NE(message([] { machineAPI("parent"); }), message([] { machineAPI(""); }));
}

}  // namespace
}  // namespace zorv::fleetapi
