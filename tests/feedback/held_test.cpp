#include "feedback/held.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/path.h"
#include "core/scope.h"
#include "feedback/attachments.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "support/eventually.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"
#include "tunnel/connector.h"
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
  std::filesystem::create_directories(tunnels + "/tokens/connector-not-a-file");

  HeldSecrets held = heldSecrets();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (HeldSecrets{"client_1.credential-value-0123456789", "connector-token-value", "control-token-value",
                               "parent_1.credential-value-0123456789", "supervisor-token"}));
}

// A running tunnel's connector keeps its configuration ("{}") beside its
// token: the token is a secret, the configuration is not, so feedback takes
// "{}" as text and a JSON attachment holding it as it is.
TEST(FeedbackHeldSecrets, ARunningConnectorsConfigurationIsNoSecret) {
  TempDir dir;
  ScopedEnv config("ZORV_CONFIG_DIR", dir / "config");
  ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  const std::string token_value = "cf-token-0a1b2c3d4e5f6a7b8c9d";
  const std::string tokens = joinPath(tunnel::supervisorDir(), tunnel::kTokensDirName);
  tunnel::privateDir(tokens);
  TempFile token(tokens, std::string(tunnel::kConnectorTokenPrefix));
  token.write(token_value);
  token.keep();
  // Stands in for cloudflared until its connector ends it.
  const std::string helper = dir / "cloudflared";
  std::ofstream(helper) << "#!/bin/sh\nexec tail -f /dev/null\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  Pipe input = makePipe("connector input");
  std::jthread connector([&, read = std::move(input.read)] {
    try {
      tunnel::runConnector(Context(), helper, token.path(), "127.0.0.1:1", read.get());
    } catch (const std::exception&) {
      // Killed when its input ends.
    }
  });
  // Ends the connector before the thread is joined, whatever the test did.
  ScopeExit end_input([&] { input.write.reset(); });
  ASSERT_TRUE(zorv::testing::eventually(
      [&] { return std::filesystem::exists(tunnel::connectorConfigPath(token.path())); }));

  EXPECT_EQ(heldSecrets(), HeldSecrets{token_value});
  Create create;
  create.title = "Config";
  create.description = "a tunnel config of {}";
  create.category = "bug";
  create.impact = "low";
  EXPECT_NO_THROW(validateCreate(create, heldSecrets()));
  create.description = "token " + token_value;
  EXPECT_THROW(validateCreate(create, heldSecrets()), Error);
  const std::string json = R"({"a":{},"b":1})";
  std::ofstream(dir / "r.json") << json;
  EXPECT_EQ(prepareFile(dir / "r.json", heldSecrets()).data, json);

  input.write.reset();
  connector.join();
  EXPECT_FALSE(std::filesystem::exists(token.path()));
}

}  // namespace
}  // namespace zorv::feedback
