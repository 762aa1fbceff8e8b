// The Qt shell on the offscreen platform: the panel draws the menu rows and
// hands back their actions, and the whole application runs a `zorv` stand-in
// as its daemon and commands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QWidgetAction>
#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "menubar-app/app_shell.h"
#include "menubar-app/menu_panel.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace zorv::menubarapp {
namespace {

using menubar::MenuAction;
using menubar::MenuInputs;
using menubar::UpdatePresentation;
using zorv::testing::eventually;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

// Waits for pred while the event loop runs.
template <typename Pred>
bool eventuallyInLoop(Pred&& pred) {
  return eventually([&] {
    QCoreApplication::processEvents();
    return pred();
  });
}

std::string text(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
  return "";
}

MenuInputs inputs(bool enrolled, std::string update_message) {
  UpdatePresentation updates("v0.14.12");
  if (!update_message.empty()) updates.receiveAction(Json{{"state", "failed"}, {"message", update_message}});
  return MenuInputs{enrolled, enrolled, false, true, "No active client claims", "No background public tunnels",
                    updates};
}

TEST(MenubarAppPanel, DrawsEveryRowWithinItsWidthAndSavesAScreenshot) {
  const std::string long_message =
      "the release package could not be verified against its published digest after three attempts; "
      "the previous version keeps running";
  auto view = menubar::menuViewState(inputs(true, long_message));
  MenuPanel panel(view, [](MenuAction, bool) {});
  panel.show();
  QCoreApplication::processEvents();

  for (std::size_t i = 0; i < menubar::kMenuRowCount; ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const auto& row = view.rows[i];
    EXPECT_EQ(panel.row(i)->isVisible(), row.visible);
    EXPECT_EQ(panel.row(i)->isEnabled(), row.enabled);
    if (row.kind != menubar::RowKind::kDivider) {
      EXPECT_EQ(text(panel.row(i)), row.title);
    }
  }
  EXPECT_TRUE(qobject_cast<QCheckBox*>(panel.row(7))->isChecked());
  // The long update message wraps onto more lines instead of widening the panel.
  EXPECT_EQ(panel.width(), menubar::kPanelWidth);
  auto* message = panel.row(11);
  EXPECT_TRUE(message->isVisible());
  EXPECT_GT(message->height(), 2 * message->fontMetrics().height());
  EXPECT_LE(message->geometry().right(), panel.width());

  const std::string shot = std::string(ZORV_BINARY_DIR) + "/menubar-app-panel.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(panel.grab().save(QString::fromStdString(shot)));
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), menubar::kPanelWidth * image.devicePixelRatio());

  // Without a message its row goes and the panel gets shorter.
  int tall = panel.sizeHint().height();
  view = menubar::menuViewState(inputs(false, ""));
  panel.render(view);
  QCoreApplication::processEvents();
  EXPECT_FALSE(panel.row(11)->isVisible());
  EXPECT_LT(panel.sizeHint().height(), tall);
  EXPECT_EQ(text(panel.row(0)), "ZORV parent is offline");
  EXPECT_FALSE(panel.row(5)->isEnabled());
}

TEST(MenubarAppPanel, ClickingARowHandsBackItsAction) {
  std::vector<std::pair<MenuAction, bool>> got;
  auto view = menubar::menuViewState(inputs(true, ""));
  MenuPanel panel(view, [&](MenuAction action, bool checked) { got.emplace_back(action, checked); });
  panel.show();

  const std::vector<std::pair<std::size_t, MenuAction>> buttons = {
      {4, MenuAction::kEnroll},        {5, MenuAction::kTogglePause},    {6, MenuAction::kRefresh},
      {9, MenuAction::kUpdateAction},  {12, MenuAction::kInstallSkill},  {13, MenuAction::kOpenDashboard},
      {14, MenuAction::kStopTunnels},  {15, MenuAction::kOpenDiagnostics}, {17, MenuAction::kQuit},
  };
  for (const auto& [index, action] : buttons) {
    got.clear();
    qobject_cast<QPushButton*>(panel.row(index))->click();
    ASSERT_EQ(got.size(), 1u) << "row " << index + 1;
    EXPECT_EQ(got[0].first, action) << "row " << index + 1;
  }
  // The toggle hands back its new position; the model's answer sets it.
  got.clear();
  qobject_cast<QCheckBox*>(panel.row(7))->click();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(MenuAction::kSetStartAtLogin, false));
  panel.render(view);
  EXPECT_TRUE(qobject_cast<QCheckBox*>(panel.row(7))->isChecked());

  // Disabled rows do nothing.
  panel.render(menubar::menuViewState(inputs(false, "")));
  got.clear();
  qobject_cast<QPushButton*>(panel.row(5))->click();
  qobject_cast<QPushButton*>(panel.row(6))->click();
  EXPECT_TRUE(got.empty());
}

// A label laid out as the same text shown as plain text would be.
void expectPlainLayout(QLabel* label, const std::string& title) {
  QLabel reference;
  reference.setTextFormat(Qt::PlainText);
  reference.setFont(label->font());
  reference.setWordWrap(label->wordWrap());
  reference.setContentsMargins(label->contentsMargins());
  reference.setText(QString::fromStdString(title));
  EXPECT_EQ(label->text().toStdString(), title);
  if (label->wordWrap()) {
    EXPECT_EQ(label->heightForWidth(label->width()), reference.heightForWidth(label->width())) << title;
  } else {
    EXPECT_EQ(label->sizeHint(), reference.sizeHint()) << title;
  }
}

TEST(MenubarAppPanel, RelayAndCommandTextIsShownAsWrittenNotAsMarkup) {
  const std::string message =
      "<b>Update</b> <i>blocked</i> by <img src=\"https://relay.example/x.png\"> the relay; <a href=\"x\">retry</a> "
      "later &amp; <font color=red>check</font> the log";
  auto in = inputs(true, message);
  in.summary = "<b>R&D</b> relay <i>refused</i>";
  auto view = menubar::menuViewState(in);

  MenuPanel panel(view, [](MenuAction, bool) {});
  panel.show();
  QCoreApplication::processEvents();
  expectPlainLayout(qobject_cast<QLabel*>(panel.row(1)), in.summary);
  expectPlainLayout(qobject_cast<QLabel*>(panel.row(11)), view.rows[11].title);

  TrayMenu tray(view, [](MenuAction, bool) {});
  auto* wrapped = qobject_cast<QWidgetAction*>(tray.actions()[11]);
  ASSERT_NE(wrapped, nullptr);
  auto* label = qobject_cast<QLabel*>(wrapped->defaultWidget());
  ASSERT_NE(label, nullptr);
  expectPlainLayout(label, view.rows[11].title);
}

TEST(MenubarAppTray, ALongUpdateMessageWrapsWithinThePanelWidth) {
  const std::string message =
      "the release package could not be verified against its published digest after three attempts; "
      "the previous version keeps running";
  TrayMenu tray(menubar::menuViewState(inputs(true, message)), [](MenuAction, bool) {});
  const QStyle* style = tray.menu().style();
  int frame = style->pixelMetric(QStyle::PM_MenuPanelWidth) + style->pixelMetric(QStyle::PM_MenuHMargin);
  EXPECT_LE(tray.menu().sizeHint().width(), menubar::kPanelWidth + 2 * frame);
  auto* wrapped = qobject_cast<QWidgetAction*>(tray.actions()[11]);
  ASSERT_NE(wrapped, nullptr);
  auto* label = qobject_cast<QLabel*>(wrapped->defaultWidget());
  ASSERT_NE(label, nullptr);
  EXPECT_GT(label->heightForWidth(label->width()), 2 * label->fontMetrics().height());
}

TEST(MenubarAppTray, MenuEntriesFollowTheRowsAndHandBackTheirActions) {
  std::vector<std::pair<MenuAction, bool>> got;
  auto view = menubar::menuViewState(inputs(false, ""));
  TrayMenu tray(view, [&](MenuAction action, bool checked) { got.emplace_back(action, checked); });
  const auto& actions = tray.actions();
  for (std::size_t i = 0; i < menubar::kMenuRowCount; ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const auto& row = view.rows[i];
    EXPECT_EQ(actions[i]->isSeparator(), row.kind == menubar::RowKind::kDivider);
    EXPECT_EQ(actions[i]->isVisible(), row.visible);
    // Text rows are information, never something to choose.
    EXPECT_EQ(actions[i]->isEnabled(), row.enabled && row.kind != menubar::RowKind::kText);
    if (row.kind != menubar::RowKind::kDivider) {
      EXPECT_EQ(actions[i]->text().replace("&&", "&").toStdString(), row.title);
    }
  }
  EXPECT_FALSE(actions[5]->isEnabled()) << "pause needs an enrollment";
  EXPECT_TRUE(actions[7]->isChecked());

  actions[17]->trigger();
  actions[7]->trigger();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, MenuAction::kQuit);
  EXPECT_EQ(got[1], std::make_pair(MenuAction::kSetStartAtLogin, false));

  // A title with "&" shows as written, not as a shortcut marker.
  auto in = inputs(true, "");
  in.summary = "pause failed: R&D relay refused";
  tray.render(menubar::menuViewState(in));
  EXPECT_EQ(actions[1]->text().toStdString(), "pause failed: R&&D relay refused");
  EXPECT_TRUE(actions[5]->isEnabled());
}

// The tray menu's rows read as the panel's: the first in the headline font,
// the captions smaller than the rest of the menu.
TEST(MenubarAppTray, TextRowsUseThePanelsFonts) {
  auto view = menubar::menuViewState(inputs(true, ""));
  TrayMenu tray(view, [](MenuAction, bool) {});
  MenuPanel panel(view, [](MenuAction, bool) {});
  const QFont menu_font = tray.menu().font();
  const QFont headline = tray.actions()[0]->font();
  EXPECT_TRUE(headline.bold());
  EXPECT_GT(headline.pointSizeF(), menu_font.pointSizeF());
  EXPECT_EQ(headline.bold(), panel.row(0)->font().bold());
  for (std::size_t i : {1, 2, 10}) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    ASSERT_EQ(view.rows[i].style, menubar::RowStyle::kCaption);
    EXPECT_FALSE(tray.actions()[i]->font().bold());
    EXPECT_LT(tray.actions()[i]->font().pointSizeF(), menu_font.pointSizeF());
  }
}

// A `zorv` that answers the model's commands as an enrolled, connected
// parent and records each run; its daemon runs until SIGTERM.
void writeFakeZorv(const std::string& path, const std::string& calls) {
  std::ofstream f(path);
  f << "#!/bin/sh\n"
    << "echo \"$*\" >> '" << calls << "'\n"
    << "case \"$*\" in\n"
    << "  '--log-format json parent run')\n"
    << "    echo 'daemon stdout'; echo 'daemon stderr' >&2\n"
    << "    trap 'echo term >> \"" << calls << "\"; kill $child 2>/dev/null; exit 0' TERM\n"
    << "    sleep 600 & child=$!\n"
    << "    wait $child ;;\n"
    << "  '--json parent status') echo '{\"connected\": true, \"paused\": false}' ;;\n"
    << "  '--json sessions') echo '[{\"id\": \"s1\"}]' ;;\n"
    << "  '--json tunnels --local') echo '[{\"background\": true, \"state\": \"running\"}]' ;;\n"
    << "  '--json update --check') echo '{\"latest_version\": \"v0.14.12\"}' ;;\n"
    << "  'tunnel stop-background') ;;\n"
    << "  *) echo \"unexpected: $*\"; exit 2 ;;\n"
    << "esac\n";
  f.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

int countLines(const std::string& path, const std::string& line) {
  std::ifstream f(path);
  int n = 0;
  for (std::string l; std::getline(f, l);) n += l == line;
  return n;
}

TEST(MenubarAppShell, RunsTheDaemonShowsTheStateAndQuitStopsTunnelsAndTheDaemon) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
  const std::string calls = dir / "calls";
  writeFakeZorv(dir / "zorv", calls);
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "logs/parent.log") << "earlier\n";

  ShellOptions options;
  options.settings = {dir / "zorv", dir / "logs", "0.14.12"};
  options.open_url = [](const std::string&) {};
  AppShell shell(std::move(options));
  ASSERT_NE(shell.panel(), nullptr) << "the offscreen platform has no tray";
  shell.start();

  auto* panel = shell.panel();
  ASSERT_TRUE(eventuallyInLoop([&] {
    return text(panel->row(0)) == "Connected to ZORV fleet" && text(panel->row(1)) == "1 active client claim" &&
           text(panel->row(11)) == "Up to date — v0.14.12";
  })) << text(panel->row(0)) << " / " << text(panel->row(1)) << " / " << text(panel->row(11));
  EXPECT_EQ(text(panel->row(2)), "1 background public tunnel");
  EXPECT_EQ(text(panel->row(9)), "Check for updates");
  EXPECT_TRUE(panel->row(9)->isEnabled());
  // The daemon's output goes after what the log already held.
  ASSERT_TRUE(eventuallyInLoop([&] {
    auto log = readFile(dir / "logs/parent.log");
    return log.find("daemon stdout") != std::string::npos && log.find("daemon stderr") != std::string::npos;
  }));
  EXPECT_TRUE(readFile(dir / "logs/parent.log").starts_with("earlier\n"));
  EXPECT_EQ(countLines(calls, "--log-format json parent run"), 1);

  // Quit from the panel while the event loop runs, as a user does: tunnels
  // are stopped with their login restart kept, the daemon gets SIGTERM, and
  // the application's own ending stops them once more.
  QTimer::singleShot(0, panel, [panel] { qobject_cast<QPushButton*>(panel->row(17))->click(); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(countLines(calls, "tunnel stop-background"), 2);
  EXPECT_FALSE(shell.model().polling());
  EXPECT_EQ(shell.model().daemon(), nullptr);
  EXPECT_TRUE(eventuallyInLoop([&] { return countLines(calls, "term") == 1; }));
  EXPECT_EQ(countLines(calls, "--log-format json parent run"), 1);
}

TEST(MenubarAppShell, ClosingThePanelKeepsTheApplicationAndTheDaemon) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
  const std::string calls = dir / "calls";
  writeFakeZorv(dir / "zorv", calls);
  ShellOptions options;
  options.settings = {dir / "zorv", dir / "logs", "0.14.12"};
  options.open_url = [](const std::string&) {};
  AppShell shell(std::move(options));
  ASSERT_NE(shell.panel(), nullptr) << "the offscreen platform has no tray";
  shell.start();
  auto* panel = shell.panel();
  ASSERT_TRUE(eventuallyInLoop([&] { return countLines(calls, "--log-format json parent run") == 1; }));

  // The window's close button, then, once what it set off has been handled,
  // Quit. A close that ended the application would post a quit first.
  struct QuitWatch : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* event) override {
      seen |= event->type() == QEvent::Quit;
      return false;
    }
  } quit_watch;
  qApp->installEventFilter(&quit_watch);
  bool checked = false;
  QTimer::singleShot(0, panel, [&] {
    panel->close();
    QTimer::singleShot(0, panel, [&] {
      checked = true;
      EXPECT_FALSE(quit_watch.seen) << "closing the panel quit the application";
      EXPECT_TRUE(panel->isMinimized());
      auto daemon = shell.model().daemon();
      EXPECT_TRUE(daemon && ::kill(daemon->pid(), 0) == 0) << "the daemon runs";
      EXPECT_EQ(countLines(calls, "tunnel stop-background"), 0) << "no tunnel was stopped";
      qobject_cast<QPushButton*>(panel->row(17))->click();
    });
  });
  EXPECT_EQ(QApplication::exec(), 0);
  qApp->removeEventFilter(&quit_watch);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(eventuallyInLoop([&] { return countLines(calls, "term") == 1; }));
}

TEST(MenubarAppProgram, StartsTheRealDaemonWithItsOutputAppendedToTheLog) {
  TempDir dir;
  ScopedEnv home("HOME", dir / "home");
  ScopedEnv state("XDG_STATE_HOME", dir / "state");
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  ScopedEnv zorv_config("ZORV_CONFIG_DIR", dir / "zorv");
  ScopedEnv credentials("ZORV_CREDENTIAL_BACKEND", "file");
  const std::string log = dir / "state/ZORV/parent.log";
  std::filesystem::create_directories(dir / "state/ZORV");
  std::ofstream(log) << "earlier\n";

  // No enrollment here: the daemon fails at once with its error in the log,
  // and the application keeps running without starting it again.
  zorv::testing::ChildProcess app({std::string(ZORV_BINARY_DIR) + "/zorv-parent-app"}, dir.path());
  ASSERT_TRUE(eventually([&] { return app.err().find("parent_daemon_exited status=1") != std::string::npos; }))
      << app.err();
  EXPECT_NE(app.err().find("parent_daemon_started pid="), std::string::npos);
  EXPECT_TRUE(readFile(log).starts_with("earlier\nerror: ")) << readFile(log);
  EXPECT_EQ(app.wait(std::chrono::milliseconds(0)), -1);
  app.signal(SIGTERM);
  EXPECT_NE(app.wait(std::chrono::seconds(60)), -1);
}

TEST(MenubarAppProgram, RunsTheZorvOfItsLayoutOrRefuses) {
  // A build folder holds both side by side; an installed bundle carries zorv
  // in Contents/Resources, beside Contents/MacOS where the application is.
  struct Case {
    std::string app, zorv, expected;
  } cases[] = {
      {"build/zorv-parent-app", "build/zorv", ""},
      {"build/zorv-parent-app", "elsewhere/zorv", "build/zorv"},
      {"ZORV Parent.app/Contents/MacOS/ZORV Parent", "ZORV Parent.app/Contents/Resources/zorv", ""},
      {"ZORV Parent.app/Contents/MacOS/ZORV Parent", "ZORV Parent.app/Contents/MacOS/zorv",
       "ZORV Parent.app/Contents/Resources/zorv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " with " + c.zorv);
    TempDir dir;
    ScopedEnv home("HOME", dir / "home");
    ScopedEnv state("XDG_STATE_HOME", dir / "state");
    ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    ScopedEnv zorv_config("ZORV_CONFIG_DIR", dir / "zorv-config");
    ScopedEnv credentials("ZORV_CREDENTIAL_BACKEND", "file");
    for (const auto& [from, to] : {std::pair{std::string(ZORV_BINARY_DIR) + "/zorv-parent-app", c.app},
                                   std::pair{std::string(ZORV_BINARY_DIR) + "/zorv", c.zorv}}) {
      std::filesystem::create_directories(std::filesystem::path(dir / to).parent_path());
      std::error_code ec;
      std::filesystem::create_hard_link(from, dir / to, ec);
      if (ec) std::filesystem::copy_file(from, dir / to);
    }
    zorv::testing::ChildProcess app({dir / c.app}, dir.path());
    if (!c.expected.empty()) {
      EXPECT_EQ(app.wait(std::chrono::seconds(60)), 1);
      EXPECT_NE(app.err().find("error: no zorv program at " + dir / c.expected), std::string::npos) << app.err();
      continue;
    }
    // Without an enrollment that zorv's daemon ends at once, its error in the log.
    ASSERT_TRUE(eventually([&] { return app.err().find("parent_daemon_exited status=1") != std::string::npos; }))
        << app.err();
    EXPECT_TRUE(readFile(dir / "state/ZORV/parent.log").starts_with("error: ")) << app.err();
    app.signal(SIGTERM);
    EXPECT_NE(app.wait(std::chrono::seconds(60)), -1);
  }
}

}  // namespace
}  // namespace zorv::menubarapp

// The application object lives for the whole run and ends before Qt's own
// teardown at exit.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Never a window on the developer's display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
