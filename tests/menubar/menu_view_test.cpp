#include "menubar/menu_view.h"

#include <gtest/gtest.h>

#include "menubar/fakes.h"
#include "menubar/parent_model.h"
#include "support/temp_env.h"

namespace zorv::menubar {
namespace {

using testing::FakeFileViewer;
using testing::FakeLauncher;
using testing::FakeLoginItem;
using testing::FakeRunner;
using testing::ManualExecutor;

// Row numbers as the menu counts them, from 1.
const MenuRow& row(const MenuViewState& view, std::size_t number) { return view.rows.at(number - 1); }

UpdatePresentation updatesIn(const std::string& how) {
  UpdatePresentation u("v0.14.12");
  if (how == "checking") u.setBusyLabel(std::string(kBusyChecking));
  if (how == "available") u.receiveCheck(Json{{"latest_version", "v0.15.0"}});
  if (how == "installing") u.receiveAction(Json{{"state", "installing"}});
  if (how == "queued") u.receiveAction(Json{{"state", "queued"}});
  return u;
}

TEST(MenubarMenuView, RowsForEachModelState) {
  struct Case {
    std::string name;
    bool connected, enrolled, paused;
    std::string updates;
    std::string headline, pause_title, update_title;
    bool pause_enabled, update_enabled, message_shown;
    std::string symbol;
  };
  const std::vector<Case> cases = {
      {"offline", false, false, false, "", "ZORV parent is offline", "Pause claims", "Check for updates", false, true,
       false, "terminal"},
      {"enrolled", true, true, false, "", "Connected to ZORV fleet", "Pause claims", "Check for updates", true, true,
       false, "terminal.fill"},
      {"enrolled but disconnected", false, true, false, "", "ZORV parent is offline", "Pause claims",
       "Check for updates", true, true, false, "terminal"},
      {"paused", true, true, true, "", "Connected to ZORV fleet", "Resume claims", "Check for updates", true, true,
       false, "terminal.fill"},
      {"busy", true, true, false, "checking", "Connected to ZORV fleet", "Pause claims", "Checking updates…", true,
       false, false, "terminal.fill"},
      {"update available", true, true, false, "available", "Connected to ZORV fleet", "Pause claims",
       "Update available — install v0.15.0", true, true, true, "terminal.fill"},
      {"installing", true, true, false, "installing", "Connected to ZORV fleet", "Pause claims", "Installing update…",
       true, false, true, "terminal.fill"},
      {"queued", true, true, false, "queued", "Connected to ZORV fleet", "Pause claims", "Cancel queued update", true,
       true, true, "terminal.fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuInputs in{c.connected, c.enrolled, c.paused, true, "3 active client claims", "No background public tunnels",
                  updatesIn(c.updates)};
    auto view = menuViewState(in);
    EXPECT_EQ(view.label_title, "ZORV Parent");
    EXPECT_EQ(view.label_symbol, c.symbol);
    EXPECT_EQ(row(view, 1).title, c.headline);
    EXPECT_EQ(row(view, 1).style, RowStyle::kHeadline);
    EXPECT_EQ(row(view, 2).title, "3 active client claims");
    EXPECT_EQ(row(view, 3).title, "No background public tunnels");
    EXPECT_EQ(row(view, 6).title, c.pause_title);
    EXPECT_EQ(row(view, 6).enabled, c.pause_enabled);
    EXPECT_EQ(row(view, 7).enabled, c.pause_enabled);
    EXPECT_TRUE(row(view, 8).checked);
    EXPECT_EQ(row(view, 10).title, c.update_title);
    EXPECT_EQ(row(view, 10).enabled, c.update_enabled);
    EXPECT_EQ(row(view, 11).title, "Installed v0.14.12");
    EXPECT_EQ(row(view, 12).visible, c.message_shown);
    EXPECT_EQ(row(view, 12).title, in.updates.message());
    // Every row but the pause, refresh and update buttons is always usable.
    for (std::size_t n = 1; n <= kMenuRowCount; ++n) {
      if (n == 6 || n == 7 || n == 10) continue;
      EXPECT_TRUE(row(view, n).enabled) << "row " << n;
    }
  }
}

TEST(MenubarMenuView, FixedRowsInOrder) {
  auto view = menuViewState(MenuInputs{});
  const std::vector<std::pair<RowKind, std::string>> want = {
      {RowKind::kText, "ZORV parent is offline"},
      {RowKind::kText, ""},
      {RowKind::kText, ""},
      {RowKind::kDivider, ""},
      {RowKind::kButton, "Enroll this computer\u2026"},
      {RowKind::kButton, "Pause claims"},
      {RowKind::kButton, "Refresh sessions"},
      {RowKind::kToggle, "Start at Login"},
      {RowKind::kDivider, ""},
      {RowKind::kButton, "Check for updates"},
      {RowKind::kText, "Installed v0.0.0"},
      {RowKind::kText, ""},
      {RowKind::kButton, "Install or repair Codex skill"},
      {RowKind::kButton, "Open dashboard"},
      {RowKind::kButton, "Stop public tunnels"},
      {RowKind::kButton, "Open diagnostics"},
      {RowKind::kDivider, ""},
      {RowKind::kButton, "Quit ZORV Parent"},
  };
  ASSERT_EQ(want.size(), kMenuRowCount);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(view.rows[i].kind, want[i].first) << "row " << i + 1;
    EXPECT_EQ(view.rows[i].title, want[i].second) << "row " << i + 1;
    // Every button and the toggle lead somewhere; nothing else does.
    bool acts = want[i].first == RowKind::kButton || want[i].first == RowKind::kToggle;
    EXPECT_EQ(view.rows[i].action != MenuAction::kNone, acts) << "row " << i + 1;
  }
  EXPECT_TRUE(view.rows[11].wraps);
  EXPECT_EQ(view.rows[1].style, RowStyle::kCaption);
}

class MenubarMenuActions : public ::testing::Test {
 protected:
  MenubarMenuActions() {
    runner->answer("--json tunnels --local", 0, "[]");
    runner->answer("--json parent status", 0, R"({"connected": true, "paused": false})");
    runner->answer("--json sessions", 0, "[]");
    runner->answer("--json update --check", 0, R"({"latest_version": "v0.14.12"})");
    runner->answer("tunnel stop-background", 0, "");
    runner->answer("tunnel stop-background --disable-autostart", 0, "");
    runner->answer("parent pause", 0, "");
    runner->answer("skill install --target codex --force", 0, "");
    ModelServices services{runner, launcher, executor, std::make_shared<testing::FakeClock>(), login_item, viewer};
    model = ParentModel::create({"/opt/zorv/zorv", dir / "logs", "0.14.12"}, services);
    hooks.open_url = [this](const std::string& url) { opened.push_back(url); };
    hooks.quit = [this] {
      // The application ends after the daemon was told to stop.
      quit_saw_daemon = model->daemon() != nullptr;
      ++quits;
    };
  }
  void TearDown() override { executor->drain(); }

  zorv::testing::TempDir dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeLoginItem> login_item = std::make_shared<FakeLoginItem>();
  std::shared_ptr<FakeFileViewer> viewer = std::make_shared<FakeFileViewer>();
  std::shared_ptr<ParentModel> model;
  ShellHooks hooks;
  std::vector<std::string> opened;
  int quits = 0;
  bool quit_saw_daemon = true;
};

TEST_F(MenubarMenuActions, EachRowRunsItsCommand) {
  model->refresh();
  executor->drain();
  struct Case {
    MenuAction action;
    std::string command;
  };
  const std::vector<Case> cases = {
      {MenuAction::kTogglePause, "parent pause"},
      {MenuAction::kRefresh, "--json parent status"},
      {MenuAction::kUpdateAction, "--json update --check"},
      {MenuAction::kInstallSkill, "skill install --target codex --force"},
      {MenuAction::kStopTunnels, "tunnel stop-background --disable-autostart"},
  };
  for (const auto& c : cases) {
    runner->clearCalls();
    performMenuAction(*model, c.action, false, hooks);
    executor->drain();
    EXPECT_EQ(runner->count(c.command), 1) << c.command;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(quits, 0);
}

TEST_F(MenubarMenuActions, ShellAndDesktopRows) {
  performMenuAction(*model, MenuAction::kOpenDashboard, false, hooks);
  EXPECT_EQ(opened, std::vector<std::string>{dashboardURL()});
  EXPECT_TRUE(dashboardURL().starts_with("https://"));

  performMenuAction(*model, MenuAction::kOpenDiagnostics, false, hooks);
  EXPECT_EQ(viewer->revealed, std::vector<std::string>{model->logPath()});

  performMenuAction(*model, MenuAction::kSetStartAtLogin, true, hooks);
  EXPECT_TRUE(login_item->is_enabled);
  EXPECT_TRUE(menuViewState(*model).rows[7].checked);
  performMenuAction(*model, MenuAction::kSetStartAtLogin, false, hooks);
  EXPECT_FALSE(login_item->is_enabled);

  performMenuAction(*model, MenuAction::kEnroll, false, hooks);
  ASSERT_EQ(launcher->launches.size(), 1u);
  EXPECT_EQ(testing::joinArgs(launcher->launches[0].request.args), "parent enroll");
}

TEST_F(MenubarMenuActions, QuitStopsTunnelsKeepingLoginAndTheDaemonBeforeEnding) {
  model->start();
  executor->drain();
  ASSERT_NE(model->daemon(), nullptr);
  auto daemon = launcher->launches.at(0).process;
  runner->clearCalls();

  performMenuAction(*model, MenuAction::kQuit, false, hooks);
  EXPECT_EQ(runner->calls(), std::vector<std::string>{"tunnel stop-background"});
  EXPECT_EQ(daemon->terminations, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(quit_saw_daemon);
  EXPECT_FALSE(model->polling());
}

}  // namespace
}  // namespace zorv::menubar
