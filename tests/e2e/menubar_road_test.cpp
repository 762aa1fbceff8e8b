// The menu-bar model polling a real parent daemon: relay-sim, `zorv parent
// run` and `zorv client run` as real processes, the model's commands run
// through its real runner.
#include <gtest/gtest.h>

#include <cstdlib>

#include "menubar/fakes.h"
#include "menubar/parent_model.h"
#include "menubar/process_runner.h"
#include "support/fleet.h"

extern char** environ;

namespace zorv {
namespace {

using menubar::testing::FakeFileViewer;
using menubar::testing::FakeLoginItem;
using menubar::testing::ManualExecutor;
using testing::Fleet;

// This program's environment with the parent machine's on top.
std::vector<std::string> environmentOf(const std::map<std::string, std::string>& machine) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : machine) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

TEST(MenubarRoad, RefreshShowsTheConnectedDaemonAndItsClaims) {
  Fleet fleet;
  auto env = environmentOf(fleet.parentEnv());
  auto executor = std::make_shared<ManualExecutor>();
  menubar::ModelServices services{std::make_shared<menubar::ProcessCommandRunner>(env),
                                  std::make_shared<menubar::ChildProcessLauncher>(env),
                                  executor,
                                  std::make_shared<menubar::SystemClock>(),
                                  std::make_shared<FakeLoginItem>(),
                                  std::make_shared<FakeFileViewer>()};
  auto model = menubar::ParentModel::create(
      {std::string(ZORV_BINARY_DIR) + "/zorv", fleet.dir() + "/menubar-logs", "0.14.12"}, services);

  model->refresh();
  executor->drain();
  EXPECT_TRUE(model->enrolled());
  EXPECT_TRUE(model->connected());
  EXPECT_FALSE(model->paused());
  EXPECT_EQ(model->summary(), "No active client claims");

  auto claimed = fleet.runParent({"--json", "session", "claim", Fleet::kClientNames[0]});
  ASSERT_EQ(claimed.code, 0) << claimed.err;
  model->refresh();
  executor->drain();
  EXPECT_TRUE(model->connected());
  EXPECT_EQ(model->summary(), "1 active client claim");

  // Pausing goes through the real command and the next poll agrees.
  model->togglePause();
  EXPECT_EQ(model->summary(), "New operations are paused");
  model->refresh();
  executor->drain();
  EXPECT_TRUE(model->paused());

  // Without the daemon the status command still answers, disconnected.
  fleet.stopParent();
  model->refresh();
  executor->drain();
  EXPECT_TRUE(model->enrolled());
  EXPECT_FALSE(model->connected());
}

}  // namespace
}  // namespace zorv
