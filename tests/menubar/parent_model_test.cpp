#include "menubar/parent_model.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "menubar/fakes.h"
#include "support/temp_env.h"

namespace zorv::menubar {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeClock;
using testing::FakeFileViewer;
using testing::FakeLauncher;
using testing::FakeLoginItem;
using testing::FakeRunner;
using testing::ManualExecutor;

constexpr const char* kStatus = "--json parent status";
constexpr const char* kSessions = "--json sessions";
constexpr const char* kTunnels = "--json tunnels --local";
constexpr const char* kCheck = "--json update --check";
constexpr const char* kRequest = "--json update";
constexpr const char* kCancel = "--json update --cancel";
constexpr const char* kStopKeepLogin = "tunnel stop-background";
constexpr const char* kStopAll = "tunnel stop-background --disable-autostart";

class MenubarModel : public ::testing::Test {
 protected:
  MenubarModel() {
    runner->answer(kTunnels, 0, "[]");
    runner->answer(kStatus, 0, R"({"connected": true, "paused": false, "update": null})");
    runner->answer(kSessions, 0, "[]");
    runner->answer(kCheck, 0, R"({"latest_version": "v0.14.12", "available": false})");
    runner->answer(kStopKeepLogin, 0, "");
    runner->answer(kStopAll, 0, "");
  }

  // Work still queued holds the model; let it finish.
  void TearDown() override { executor->drain(); }

  ParentModel& model() {
    if (!model_) {
      ModelSettings settings{"/opt/zorv/bin/zorv", dir / "logs/ZORV", short_version};
      ModelServices services{runner, launcher, executor, clock, login_item, file_viewer, events.logger()};
      model_ = ParentModel::create(settings, services);
    }
    return *model_;
  }
  // The model's poll plus the update check it starts, run to the end.
  void refreshAndDrain() {
    model().refresh();
    executor->drain();
  }

  zorv::testing::TempDir dir;
  std::optional<std::string> short_version = "0.14.12";
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeLoginItem> login_item = std::make_shared<FakeLoginItem>();
  std::shared_ptr<FakeFileViewer> file_viewer = std::make_shared<FakeFileViewer>();
  EventLog events;
  std::shared_ptr<ParentModel> model_;
};

// --- construction and lifecycle ------------------------------------------------

TEST_F(MenubarModel, ConstructionSetsInitialTextsCreatesTheLogFolderAndStartsNothing) {
  login_item->is_enabled = true;
  auto& m = model();
  EXPECT_EQ(m.summary(), "Checking enrollment…");
  EXPECT_EQ(m.tunnelSummary(), "No background public tunnels");
  EXPECT_EQ(m.updates().installedVersion(), "v0.14.12");
  EXPECT_EQ(m.updates().buttonTitle(), "Check for updates");
  EXPECT_FALSE(m.connected() || m.enrolled() || m.paused());
  EXPECT_TRUE(m.startsAtLogin());
  EXPECT_EQ(m.nextUpdateCheck(), ParentModel::TimePoint::min());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs/ZORV"));
  EXPECT_EQ(m.logPath(), dir / "logs/ZORV/parent.log");
  EXPECT_FALSE(std::filesystem::exists(m.logPath()));
  EXPECT_TRUE(launcher->launches.empty());
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(executor->liveTimerIntervals().empty());
  EXPECT_FALSE(m.polling());
}

TEST_F(MenubarModel, MissingShortVersionGivesV000) {
  short_version.reset();
  EXPECT_EQ(model().updates().installedVersion(), "v0.0.0");
}

TEST_F(MenubarModel, StartRunsOnceWithOneDaemonOneCheckAndOneTimer) {
  auto& m = model();
  m.start();
  m.start();
  executor->drain();

  ASSERT_EQ(launcher->launches.size(), 1u);
  const auto& daemon = launcher->launches[0].request;
  EXPECT_EQ(daemon.program, "/opt/zorv/bin/zorv");
  EXPECT_EQ(daemon.args, (std::vector<std::string>{"--log-format", "json", "parent", "run"}));
  EXPECT_EQ(daemon.append_output_to, m.logPath());
  EXPECT_EQ(m.daemon()->pid(), 4100);
  // The first poll asked for a check and start asked again: one command ran.
  EXPECT_EQ(runner->count(kCheck), 1);
  EXPECT_EQ(runner->count(kStatus), 1);
  EXPECT_EQ(executor->liveTimerIntervals(), (std::vector<std::chrono::milliseconds>{10s}));
  EXPECT_EQ(events.count("parent_application_started"), 1);
  EXPECT_EQ(events.count("parent_daemon_started pid=4100"), 1);
  EXPECT_EQ(m.summary(), "No active client claims");
  EXPECT_TRUE(m.polling());
}

TEST_F(MenubarModel, StartDaemonWhileOneRunsDoesNothing) {
  auto& m = model();
  m.startDaemon();
  m.startDaemon();
  EXPECT_EQ(launcher->launches.size(), 1u);
  EXPECT_EQ(events.count("parent_daemon_started pid=4100"), 1);
}

TEST_F(MenubarModel, TimerFiringPollsOnTheModelThreadUntilStopped) {
  auto& m = model();
  m.start();
  executor->drain();
  runner->clearCalls();
  ASSERT_EQ(executor->fireTimers(), 1);
  EXPECT_EQ(runner->count(kStatus), 0) << "the firing only posts the poll";
  executor->drain();
  EXPECT_EQ(runner->count(kStatus), 1);

  m.stopDaemon();
  EXPECT_EQ(executor->fireTimers(), 0);
  EXPECT_FALSE(m.polling());
}

TEST_F(MenubarModel, DaemonLaunchFailureIsShownAndPollingGoesOn) {
  launcher->fail_with = "fork/exec /opt/zorv/bin/zorv: no such file or directory";
  runner->answer(kStatus, 1, R"({"error":"x","type":"error"})");
  auto& m = model();
  m.start();
  executor->drain();
  EXPECT_EQ(m.daemon(), nullptr);
  EXPECT_EQ(events.count("parent_daemon_start_failed: fork/exec /opt/zorv/bin/zorv: no such file or directory"), 1);
  // The poll of start replaced the text; a later launch failure shows it.
  EXPECT_EQ(m.summary(), "Enrollment required");
  m.startDaemon();
  EXPECT_EQ(m.summary(), "Could not start bundled daemon: fork/exec /opt/zorv/bin/zorv: no such file or directory");
  EXPECT_TRUE(m.polling());
  auto records = events.records();
  auto failed = std::find_if(records.begin(), records.end(), [](const Json& r) {
    return r["msg"].get<std::string>().starts_with("parent_daemon_start_failed");
  });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ((*failed)["level"], "ERROR");
  EXPECT_EQ((*failed)["subsystem"], "com.vantrel.zorv.parent");
  EXPECT_EQ((*failed)["category"], "lifecycle");
}

TEST_F(MenubarModel, DaemonExitTexts) {
  struct Case {
    const char* name;
    const char* status_answer;  // null: the status command fails
    int exit_status;
    std::string summary;
  };
  const Case cases[] = {
      {"not enrolled, parent run fails at once", nullptr, 1, "Enrollment required"},
      {"enrolled, killed from outside", R"({"connected": true})", 9, "Parent daemon stopped"},
      {"enrolled, ended cleanly", R"({"connected": true})", 0, "Parent daemon stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    launcher->launches.clear();
    runner->answer(kStatus, c.status_answer ? 0 : 1, c.status_answer ? c.status_answer : "error");
    auto& m = model();
    m.start();
    executor->drain();
    ASSERT_EQ(m.enrolled(), c.status_answer != nullptr);
    ASSERT_EQ(m.connected(), c.status_answer != nullptr);

    launcher->exit(0, c.exit_status);
    EXPECT_NE(m.daemon(), nullptr) << "the exit is applied on the model's thread";
    executor->drain();
    EXPECT_EQ(m.daemon(), nullptr);
    EXPECT_FALSE(m.connected());
    EXPECT_EQ(m.summary(), c.summary);
    EXPECT_EQ(events.count("parent_daemon_exited status=" + std::to_string(c.exit_status)), 1);
    m.stopDaemon();
  }
  // Nothing restarted an exited daemon.
  EXPECT_EQ(launcher->launches.size(), 1u);
}

TEST_F(MenubarModel, ExitedDaemonIsNotRestartedByPolls) {
  auto& m = model();
  m.start();
  executor->drain();
  launcher->exit(0, 1);
  executor->drain();
  executor->fireTimers();
  executor->drain();
  EXPECT_EQ(launcher->launches.size(), 1u);
  EXPECT_EQ(m.daemon(), nullptr);
}

TEST_F(MenubarModel, StopDaemonStopsTunnelsKeepingLoginThenTimerThenDaemonAndRunsAgainHarmlessly) {
  auto& m = model();
  m.start();
  executor->drain();
  auto daemon = launcher->launches[0].process;
  runner->clearCalls();

  m.stopDaemon();
  EXPECT_EQ(runner->calls(), std::vector<std::string>{kStopKeepLogin});
  EXPECT_EQ(daemon->terminations, 1);
  EXPECT_EQ(m.daemon(), nullptr);
  EXPECT_FALSE(m.polling());
  EXPECT_EQ(m.tunnelSummary(), "Public tunnels stopping; cloud cleanup continues");

  // The quit row stops first and the delegate stops again.
  m.stopDaemon();
  EXPECT_EQ(runner->count(kStopKeepLogin), 2);
  EXPECT_EQ(daemon->terminations, 1);
  EXPECT_EQ(events.count("parent_application_stopping"), 2);
  EXPECT_EQ(events.count("public_tunnels_stop_requested preserve_login=true status=0"), 2);
}

TEST_F(MenubarModel, ExitOfAStoppedDaemonLeavesALaterDaemonInPlace) {
  auto& m = model();
  m.start();
  executor->drain();
  m.stopDaemon();
  m.startDaemon();
  ASSERT_EQ(launcher->launches.size(), 2u);
  launcher->exit(0, 15);
  executor->drain();
  EXPECT_EQ(m.daemon(), launcher->launches[1].process);
  EXPECT_EQ(events.count("parent_daemon_exited status=15"), 1);
}

TEST_F(MenubarModel, ExitAfterTheModelIsGoneDoesNothing) {
  model().startDaemon();
  model_.reset();
  launcher->exit(0, 0);
  executor->drain();
  EXPECT_EQ(events.count("parent_daemon_exited status=0"), 0);
}

// --- polling ------------------------------------------------------------------

TEST_F(MenubarModel, RefreshTextsForEachStatusAndClaimsOutput) {
  struct Case {
    const char* name;
    int status_exit;
    const char* status_out;
    int sessions_exit;
    const char* sessions_out;
    bool enrolled;
    bool connected;
    std::string summary;
    bool sessions_run;
  };
  const char* kUp = R"({"connected": true, "paused": false})";
  const char* kDown = R"({"connected": false, "paused": false})";
  const Case cases[] = {
      {"connected, no claims", 0, kUp, 0, "[]", true, true, "No active client claims", true},
      {"claims null, connected", 0, kUp, 0, "null", true, true, "Connected; fleet inventory unavailable", true},
      {"claims null, offline", 0, kDown, 0, "null", true, false, "Reconnecting to relay", true},
      {"one claim", 0, kUp, 0, R"([{"client_id": "c1"}])", true, true, "1 active client claim", true},
      {"two claims", 0, kUp, 0, "[{}, {}]\n", true, true, "2 active client claims", true},
      {"claims exit 1", 0, kUp, 1, R"({"error":"relay down","type":"error"})", true, true,
       "Connected; fleet inventory unavailable", true},
      {"claims of wrong types", 0, kDown, 0, "[1, 2]", true, false, "Reconnecting to relay", true},
      {"claims mixed types", 0, kUp, 0, "[{}, null]", true, true, "Connected; fleet inventory unavailable", true},
      {"claims an object", 0, kUp, 0, "{}", true, true, "Connected; fleet inventory unavailable", true},
      {"claims not JSON", 0, kUp, 0, "oops", true, true, "Connected; fleet inventory unavailable", true},
      {"status exit 1", 1, R"({"error":"enroll first","type":"error"})", 0, "[]", false, false, "Enrollment required",
       false},
      {"status an array", 0, "[]", 0, "[]", false, false, "Enrollment required", false},
      {"status a bare value", 0, "true", 0, "[]", false, false, "Enrollment required", false},
      {"status not JSON", 0, "error: boom", 0, "[]", false, false, "Enrollment required", false},
      {"status could not start", -1, "fork/exec zorv: permission denied", 0, "[]", false, false, "Enrollment required",
       false},
      {"connected a string", 0, R"({"connected": "true"})", 0, "[]", true, false, "No active client claims", true},
      {"connected missing", 0, R"({"paused": false})", 0, "[]", true, false, "No active client claims", true},
      {"connected null", 0, R"({"connected": null})", 0, "[]", true, false, "No active client claims", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->answer(kStatus, c.status_exit, c.status_out);
    runner->answer(kSessions, c.sessions_exit, c.sessions_out);
    runner->clearCalls();
    refreshAndDrain();
    EXPECT_EQ(model().enrolled(), c.enrolled);
    EXPECT_EQ(model().connected(), c.connected);
    EXPECT_EQ(model().summary(), c.summary);
    EXPECT_EQ(runner->count(kSessions), c.sessions_run ? 1 : 0);
    EXPECT_EQ(runner->count(kTunnels), 1);
  }
}

TEST_F(MenubarModel, PausedFollowsTheStatusAndAFailedStatusKeepsIt) {
  runner->answer(kStatus, 0, R"({"connected": true, "paused": true})");
  refreshAndDrain();
  EXPECT_TRUE(model().paused());
  runner->answer(kStatus, 1, "");
  refreshAndDrain();
  EXPECT_TRUE(model().paused());
  runner->answer(kStatus, 0, R"({"connected": true, "paused": "yes"})");
  refreshAndDrain();
  EXPECT_FALSE(model().paused());
}

TEST_F(MenubarModel, FailedStatusStartsNoUpdateCheck) {
  runner->answer(kStatus, 1, "");
  model().refresh();
  EXPECT_EQ(executor->pendingDetached(), 0u);
  executor->drain();
  EXPECT_EQ(runner->count(kCheck), 0);
  EXPECT_EQ(model().updates().message(), "");
}

TEST_F(MenubarModel, TunnelCounting) {
  struct Case {
    const char* name;
    int exit;
    const char* out;
    std::string summary;
  };
  const Case cases[] = {
      {"none", 0, "[]", "No background public tunnels"},
      {"four records, two count", 0,
       R"([{"background": true, "state": "running"}, {"background": true, "state": "stopped"},
           {"background": false, "state": "running"}, {"background": true}])",
       "2 background public tunnels"},
      {"one", 0, R"([{"background": true, "state": "starting"}])", "1 background public tunnel"},
      {"background of the wrong type", 0, R"([{"background": "true", "state": "running"}])",
       "No background public tunnels"},
      {"state of the wrong type counts", 0, R"([{"background": true, "state": 3}])", "1 background public tunnel"},
      {"command fails", 1, R"({"error":"x","type":"error"})", "Public tunnel status unavailable"},
      {"not an array of objects", 0, R"([{"background": true}, 4])", "Public tunnel status unavailable"},
      {"null", 0, "null", "Public tunnel status unavailable"},
  };
  for (const auto& c : cases) {
    runner->answer(kTunnels, c.exit, c.out);
    refreshAndDrain();
    EXPECT_EQ(model().tunnelSummary(), c.summary) << c.name;
  }
  // A failing tunnels command leaves the rest of the poll going.
  EXPECT_EQ(model().summary(), "No active client claims");
}

TEST_F(MenubarModel, NextCheckTiming) {
  auto& m = model();
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 1) << "the distant past has come";
  EXPECT_EQ(m.nextUpdateCheck(), clock->now() + 3600s);

  clock->advance(3599s);
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 1);
  clock->advance(1s);
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 2) << "equal to now checks";

  runner->answer(kCheck, 1, R"({"error":"relay down","type":"error"})");
  clock->advance(3600s);
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 3);
  EXPECT_EQ(m.nextUpdateCheck(), clock->now() + 30s);
  EXPECT_EQ(m.updates().message(), "Could not check updates. Try again.");
  clock->advance(29s);
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 3);
  clock->advance(1s);
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 4);
}

TEST_F(MenubarModel, UpdateRecordFromStatusIsAppliedOnceAndItsStateChangeLogged) {
  auto& m = model();
  runner->answer(kStatus, 0, R"({"connected": true, "update": {"id": "u1", "state": "queued", "updated_at": "t1"}})");
  refreshAndDrain();
  EXPECT_EQ(m.updates().state(), "queued");
  EXPECT_EQ(m.updates().buttonTitle(), "Cancel queued update");
  refreshAndDrain();
  EXPECT_EQ(events.count("parent_update_state_changed state=queued"), 1);

  runner->answer(kStatus, 0, R"({"connected": true, "update": {"id": "u1", "state": "installing", "updated_at": "t2"}})");
  refreshAndDrain();
  EXPECT_EQ(m.updates().buttonTitle(), "Installing update…");
  EXPECT_EQ(m.updates().message(), "Installing verified update; ZORV will restart");

  runner->answer(kStatus, 0, R"({"connected": true, "update": "not a record"})");
  refreshAndDrain();
  EXPECT_EQ(m.updates().state(), "");
  EXPECT_EQ(m.updates().message(), "");
  EXPECT_EQ(events.count("parent_update_state_changed state=installing"), 1);
  EXPECT_EQ(events.count("parent_update_state_changed state="), 1);
}

// --- actions ------------------------------------------------------------------

TEST_F(MenubarModel, PauseAndResumeTexts) {
  struct Case {
    bool paused_before;
    const char* args;
    int exit;
    const char* out;
    bool paused_after;
    std::string summary;
  };
  const Case cases[] = {
      {false, "parent pause", 0, "Parent paused.", true, "New operations are paused"},
      {true, "parent resume", 0, "Parent resumed.", false, "Ready for client claims"},
      {false, "parent pause", 1, "error: parent is not enrolled", false, "error: parent is not enrolled"},
      {true, "parent resume", 1, "error: relay request failed (502 Bad Gateway): down", true,
       "error: relay request failed (502 Bad Gateway): down"},
      {false, "parent pause", -1, "fork/exec zorv: no such file or directory", false,
       "fork/exec zorv: no such file or directory"},
  };
  for (const auto& c : cases) {
    runner->answer(kStatus, 0, c.paused_before ? R"({"paused": true})" : R"({"paused": false})");
    refreshAndDrain();
    ASSERT_EQ(model().paused(), c.paused_before);
    runner->answer(c.args, c.exit, c.out);
    runner->clearCalls();
    model().togglePause();
    EXPECT_EQ(runner->calls(), std::vector<std::string>{c.args});
    EXPECT_EQ(model().paused(), c.paused_after) << c.args << " " << c.exit;
    EXPECT_EQ(model().summary(), c.summary) << c.args << " " << c.exit;
  }
}

TEST_F(MenubarModel, SkillTexts) {
  const char* args = "skill install --target codex --force";
  runner->answer(args, 0, "Installed zorv skill at /root/.codex/skills/zorv (9 files)");
  model().installSkill();
  EXPECT_EQ(model().summary(), "Codex skill installed");
  runner->answer(args, 1, "error: write /root/.codex: read-only file system");
  model().installSkill();
  EXPECT_EQ(model().summary(), "error: write /root/.codex: read-only file system");
}

TEST_F(MenubarModel, StopTunnelsTexts) {
  struct Case {
    bool preserve_login;
    const char* args;
    int exit;
    std::string summary;
    std::string event;
  };
  const Case cases[] = {
      {false, kStopAll, 0, "Public tunnels stopping; cloud cleanup continues",
       "public_tunnels_stop_requested preserve_login=false status=0"},
      {true, kStopKeepLogin, 0, "Public tunnels stopping; cloud cleanup continues",
       "public_tunnels_stop_requested preserve_login=true status=0"},
      {false, kStopAll, 1, "Could not stop public tunnels; open diagnostics",
       "public_tunnels_stop_requested preserve_login=false status=1"},
      {true, kStopKeepLogin, -1, "Could not stop public tunnels; open diagnostics",
       "public_tunnels_stop_requested preserve_login=true status=-1"},
  };
  for (const auto& c : cases) {
    runner->answer(c.args, c.exit, "");
    runner->clearCalls();
    model().stopTunnels(c.preserve_login);
    EXPECT_EQ(runner->calls(), std::vector<std::string>{c.args});
    EXPECT_EQ(model().tunnelSummary(), c.summary);
    EXPECT_EQ(events.count(c.event), 1) << c.event;
  }
}

TEST_F(MenubarModel, StartAtLoginKeepsTheRegisteredStateOnFailure) {
  auto& m = model();
  m.setStartAtLogin(true);
  EXPECT_TRUE(m.startsAtLogin());
  EXPECT_TRUE(login_item->is_enabled);
  login_item->fail_with = "write autostart entry: read-only file system";
  m.setStartAtLogin(false);
  EXPECT_TRUE(m.startsAtLogin());
  EXPECT_EQ(m.summary(), "Login setting failed: write autostart entry: read-only file system");
  login_item->fail_with.clear();
  m.setStartAtLogin(false);
  EXPECT_FALSE(m.startsAtLogin());
}

TEST_F(MenubarModel, EnrollReturnsAtOnceAndItsEndPollsAndStartsTheDaemon) {
  runner->answer(kStatus, 1, "");
  auto& m = model();
  m.enroll();
  ASSERT_EQ(launcher->launches.size(), 1u);
  EXPECT_EQ(launcher->launches[0].request.args, (std::vector<std::string>{"parent", "enroll"}));
  EXPECT_EQ(launcher->launches[0].request.append_output_to, "") << "output discarded";
  EXPECT_TRUE(runner->calls().empty());

  runner->answer(kStatus, 0, R"({"connected": false})");
  launcher->exit(0, 1);
  executor->drain();
  EXPECT_TRUE(m.enrolled());
  EXPECT_EQ(runner->count(kStatus), 1);
  ASSERT_EQ(launcher->launches.size(), 2u);
  EXPECT_EQ(launcher->launches[1].request.args, (std::vector<std::string>{"--log-format", "json", "parent", "run"}));

  // A launch that fails shows and changes nothing.
  launcher->fail_with = "fork/exec: no such file";
  std::string summary = m.summary();
  m.enroll();
  EXPECT_EQ(m.summary(), summary);
}

TEST_F(MenubarModel, OpenDiagnosticsRevealsTheLogFile) {
  model().openDiagnostics();
  EXPECT_EQ(file_viewer->revealed, std::vector<std::string>{model().logPath()});
}

TEST_F(MenubarModel, ObserverHearsEveryPublishedChange) {
  int notified = 0;
  model().setObserver([&] { ++notified; });
  model().installSkill();
  EXPECT_GE(notified, 1);
  int before = notified;
  model().checkUpdates();
  EXPECT_GT(notified, before) << "the busy label is published";
}

// --- update actions -------------------------------------------------------------

TEST_F(MenubarModel, BusyGatesChecksRequestsAndCancels) {
  auto& m = model();
  m.checkUpdates();
  EXPECT_EQ(m.updates().buttonTitle(), "Checking updates…");
  EXPECT_EQ(m.updates().message(), "Checking for a newer release…");
  m.checkUpdates();
  m.updateAction();
  m.refresh();  // wants a check: the distant past has come
  executor->drain();
  EXPECT_EQ(runner->count(kCheck), 1);
  EXPECT_EQ(runner->count(kRequest), 0);
  EXPECT_FALSE(m.updates().busy());
  EXPECT_EQ(m.updates().message(), "Up to date — v0.14.12");
}

TEST_F(MenubarModel, UpdateButtonChecksRequestsAndCancels) {
  auto& m = model();
  // Nothing available and state "cancelled": the button checks.
  runner->answer(kStatus, 0, R"({"update": {"id": "u0", "state": "cancelled"}})");
  runner->answer(kCheck, 0, R"({"latest_version": "v9.0.0"})");
  refreshAndDrain();
  EXPECT_EQ(runner->count(kCheck), 1);
  EXPECT_EQ(m.updates().buttonTitle(), "Update available — install v9.0.0");
  EXPECT_EQ(m.updates().message(), "Version v9.0.0 is ready to install");

  // Available: the button requests; a queued answer starts the daemon.
  runner->answer(kRequest, 0, R"({"id": "u1", "state": "queued"})");
  m.updateAction();
  EXPECT_EQ(m.updates().buttonTitle(), "Requesting update…");
  EXPECT_EQ(m.updates().message(), "Requesting the latest verified release…");
  executor->drain();
  EXPECT_EQ(runner->count(kRequest), 1);
  EXPECT_EQ(m.updates().state(), "queued");
  EXPECT_EQ(m.updates().message(), "Update queued; preparing the download");
  EXPECT_EQ(m.updates().buttonTitle(), "Cancel queued update");
  ASSERT_EQ(launcher->launches.size(), 1u);
  EXPECT_EQ(launcher->launches[0].request.args[3], "run");

  // Queued: the button cancels.
  runner->answer(kCancel, 0, R"({"id": "u1", "state": "cancelled"})");
  m.updateAction();
  EXPECT_EQ(m.updates().buttonTitle(), "Cancelling update…");
  EXPECT_EQ(m.updates().message(), "Cancelling the queued update…");
  executor->drain();
  EXPECT_EQ(m.updates().state(), "cancelled");
  EXPECT_EQ(m.updates().message(), "Update cancelled");
  EXPECT_EQ(launcher->launches.size(), 1u);

  EXPECT_EQ(events.count("parent_update_action_started cancel=false"), 1);
  EXPECT_EQ(events.count("parent_update_action_completed state=queued recognized=true"), 1);
  EXPECT_EQ(events.count("parent_update_action_started cancel=true"), 1);
  EXPECT_EQ(events.count("parent_update_action_completed state=cancelled recognized=true"), 1);
  EXPECT_EQ(events.count("parent_update_check_started installed=v0.14.12"), 1);
  EXPECT_EQ(events.count("parent_update_check_completed installed=v0.14.12 latest=v9.0.0 available=true"), 1);
}

TEST_F(MenubarModel, FailedAndUnrecognizedActionAnswers) {
  auto& m = model();
  runner->answer(kCheck, 0, R"({"latest_version": "v9.0.0"})");
  refreshAndDrain();

  runner->answer(kRequest, 1, R"({"error":"relay request failed (503 Service Unavailable): busy","type":"error"})");
  m.updateAction();
  executor->drain();
  EXPECT_EQ(m.updates().message(),
            R"(Update request failed: {"error":"relay request failed (503 Service Unavailable): busy","type":"error"})");
  EXPECT_EQ(m.updates().state(), "");
  EXPECT_EQ(events.count("parent_update_action_failed status=1"), 1);
  EXPECT_EQ(runner->count(kRequest), 1) << "no automatic retry";

  // Exit 0 but not a JSON object is a failure too.
  runner->answer(kRequest, 0, "[]");
  m.updateAction();
  executor->drain();
  EXPECT_EQ(m.updates().message(), "Update request failed: []");
  EXPECT_EQ(events.count("parent_update_action_failed status=0"), 1);

  // An unknown state: the message says so and a check follows at once.
  runner->answer(kRequest, 0, R"({"state": "teleporting"})");
  runner->answer(kCheck, 1, "error");
  int checks = runner->count(kCheck);
  m.updateAction();
  executor->drain();
  EXPECT_EQ(events.count("parent_update_action_completed state= recognized=false"), 1);
  EXPECT_EQ(runner->count(kCheck), checks + 1);
  EXPECT_EQ(events.count("parent_update_check_failed status=1"), 1);
  EXPECT_EQ(m.updates().message(), "Could not check updates. Try again.");
}

TEST_F(MenubarModel, UpToDateAnswerAndAFailedCheckDuringAPendingUpdate) {
  auto& m = model();
  runner->answer(kCheck, 0, R"({"latest_version": "v9.0.0"})");
  refreshAndDrain();
  runner->answer(kRequest, 0, R"({"status": "up_to_date", "version": "v0.14.12"})");
  m.updateAction();
  executor->drain();
  EXPECT_EQ(m.updates().state(), "");
  EXPECT_EQ(m.updates().message(), "Up to date — v0.14.12");
  EXPECT_EQ(m.updates().buttonTitle(), "Check for updates");
  EXPECT_TRUE(launcher->launches.empty()) << "only a queued update starts the daemon";

  // A failed check while an update is pending keeps the pending message.
  runner->answer(kStatus, 0, R"({"update": {"id": "u2", "state": "installing", "message": "swapping"}})");
  runner->answer(kCheck, 1, "error");
  clock->advance(3600s);
  refreshAndDrain();
  EXPECT_EQ(m.updates().message(), "Installing verified update; ZORV will restart");
  EXPECT_EQ(m.updates().buttonTitle(), "Installing update…");
}

TEST(MenubarLogDir, FromTheStateHomeOrTheHomeFolder) {
  using zorv::testing::ScopedEnv;
  zorv::testing::TempDir dir;
  {
    ScopedEnv xdg("XDG_STATE_HOME", dir / "state");
    ScopedEnv home("HOME", dir / "home");
    EXPECT_EQ(defaultLogDir(), dir / "state/ZORV");
  }
  for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("relative/state")}) {
    ScopedEnv xdg("XDG_STATE_HOME", unusable);
    ScopedEnv home("HOME", dir / "home");
    EXPECT_EQ(defaultLogDir(), dir / "home/.local/state/ZORV");
  }
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_THROW(defaultLogDir(), Error);
}

}  // namespace
}  // namespace zorv::menubar
