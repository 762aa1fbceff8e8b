#include "feedback/held.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"
#include "tunnel/files.h"

namespace zorv::feedback {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(FeedbackHeldSecrets, ReadsWhatThisMachineHolds) {
  TempDir dir;
  ScopedEnv config("ZORV_CONFIG_DIR", dir / "config");
  ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  EXPECT_TRUE(heldSecrets().empty());

  for (const char* role : {"parent", "client"}) {
    zorv::testing::saveMachineProfile({.role = role, .device_id = std::string(role) + "_1", .name = "pc"},
                                      std::string(role) + "_1.credential-value-0123456789");
  }
  fleetstate::Runtime rt;
  rt.control_url = "http://127.0.0.1:2";
  rt.control_token = "control-token-value";
  fleetstate::saveRuntime(rt);
  std::string tunnels = tunnel::supervisorDir();
  std::filesystem::create_directories(tunnels + "/tokens");
  std::ofstream(tunnels + "/runtime.json") << R"({"url":"http://127.0.0.1:3","token":"supervisor-token","pid":1})";
  std::ofstream(tunnels + "/tokens/connector-abc") << "connector-token-value";
  std::filesystem::create_directories(tunnels + "/tokens/not-a-file");

  HeldSecrets held = heldSecrets();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (HeldSecrets{"client_1.credential-value-0123456789", "connector-token-value", "control-token-value",
                               "parent_1.credential-value-0123456789", "supervisor-token"}));
}

}  // namespace
}  // namespace zorv::feedback
