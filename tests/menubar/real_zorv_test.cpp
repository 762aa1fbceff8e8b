// The model with the real runner and launcher against the real `zorv` of
// this build, on a machine without enrollment.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "menubar/fakes.h"
#include "menubar/parent_model.h"
#include "menubar/process_runner.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace zorv::menubar {
namespace {

using testing::EventLog;
using testing::FakeFileViewer;
using testing::FakeLoginItem;
using testing::ManualExecutor;
using zorv::testing::eventually;
using zorv::testing::TempDir;

TEST(MenubarRealZorv, UnenrolledMachineShowsEnrollmentRequiredAndTheDaemonsErrorInTheLog) {
  TempDir dir;
  std::vector<std::string> env = {"ZORV_CONFIG_DIR=" + dir / "config", "HOME=" + dir / "home",
                                  "ZORV_CREDENTIAL_BACKEND=file", "PATH=/usr/bin:/bin"};
  auto executor = std::make_shared<ManualExecutor>();
  EventLog events;
  ModelServices services{std::make_shared<ProcessCommandRunner>(env),
                         std::make_shared<ChildProcessLauncher>(env),
                         executor,
                         std::make_shared<SystemClock>(),
                         std::make_shared<FakeLoginItem>(),
                         std::make_shared<FakeFileViewer>(),
                         events.logger()};
  auto model = ParentModel::create({std::string(ZORV_BINARY_DIR) + "/zorv", dir / "logs", "0.14.12"}, services);

  model->start();
  EXPECT_FALSE(model->enrolled());
  EXPECT_FALSE(model->connected());
  EXPECT_EQ(model->summary(), "Enrollment required");

  // `parent run` without an enrollment ends at once; its end is applied on
  // the model's thread.
  ASSERT_TRUE(eventually([&] {
    executor->drain();
    return model->daemon() == nullptr;
  }));
  EXPECT_EQ(events.count("parent_daemon_exited status=1"), 1);
  EXPECT_EQ(model->summary(), "Enrollment required");
  EXPECT_TRUE(std::filesystem::exists(model->logPath()));
  EXPECT_TRUE(readFile(model->logPath()).starts_with("error: ")) << readFile(model->logPath());
  EXPECT_FALSE(model->updates().busy());
  EXPECT_FALSE(model->updates().message().empty());

  model->stopDaemon();
  executor->drain();
}

}  // namespace
}  // namespace zorv::menubar
