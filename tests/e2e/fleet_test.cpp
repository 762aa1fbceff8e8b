// The shared fleet fixture itself: every daemon up, commands run as the
// parent through the daemon, restarts and a second client.
#include <gtest/gtest.h>

#include "support/fleet.h"

namespace zorv {
namespace {

using testing::Fleet;
using testing::FleetOptions;

TEST(FleetTest, ParentAndClientComeUpAndCommandsRunAsTheParent) {
  Fleet fleet;
  auto rt = fleet.runtime();
  EXPECT_EQ(rt.parent_id, Fleet::kParentID);
  EXPECT_EQ(rt.relay_url, fleet.relay().url());
  EXPECT_EQ(fleet.control("GET", "/v12/control/health").status, 200);

  // Standard input reaches the command, which reaches the relay through the
  // daemon with the parent's credential.
  auto started = fleet.relay().call("POST", "/v12/enrollment/start", R"({"role":"client","name":"new-box"})").json();
  auto approved = fleet.runParent({"--json", "parent", "approve"}, {.stdin_text = started["user_code"].get<std::string>() + "\n"});
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(parseJson(approved.out)["approved_by_parent_id"], Fleet::kParentID);

  // A restarted daemon writes a fresh token; a restarted client says hello again.
  fleet.restartParent();
  EXPECT_NE(fleet.runtime().control_token, rt.control_token);
  fleet.restartClient();
  EXPECT_EQ(fleet.stopClient(), 0);
  EXPECT_EQ(fleet.stopParent(), 0) << "both daemons end cleanly on SIGTERM";
}

TEST(FleetTest, SecondClientWithoutParent) {
  Fleet fleet(FleetOptions{.start_parent = false, .second_client = true});
  EXPECT_EQ(fleet.parentDaemon(), nullptr);
  auto listed = fleet.relay().call("GET", "/v12/fleet", "", "parent-cred").json();
  int online = 0;
  for (const auto& c : listed["clients"]) online += c.value("online", false);
  EXPECT_EQ(online, 2);
  EXPECT_NE(fleet.clientHome(0), fleet.clientHome(1));
}

}  // namespace
}  // namespace zorv
