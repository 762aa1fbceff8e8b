#include "menubar-app/app_shell.h"

#include <QApplication>
#include <QTimer>

#include "menubar/login_item.h"
#include "menubar/process_runner.h"

namespace zorv::menubarapp {

using menubar::MenuAction;

AppShell::AppShell(ShellOptions options) : post_target_(std::make_shared<PostTarget>(&context_)) {
  menubar::ModelServices services{std::make_shared<menubar::ProcessCommandRunner>(),
                                  std::make_shared<menubar::ChildProcessLauncher>(),
                                  std::make_shared<QtExecutor>(post_target_),
                                  std::make_shared<menubar::SystemClock>(),
                                  std::make_shared<menubar::XdgAutostartLoginItem>(
                                      QCoreApplication::applicationFilePath().toStdString()),
                                  std::make_shared<DesktopFileViewer>(),
                                  options.logger};
  model_ = menubar::ParentModel::create(std::move(options.settings), std::move(services));
  hooks_.open_url = std::move(options.open_url);
  hooks_.quit = [this] {
    if (panel_) panel_->allowClosing();
    QCoreApplication::quit();
  };

  auto on_action = [this](MenuAction action, bool checked) { perform(action, checked); };
  auto view = menubar::menuViewState(*model_);
  // Only Quit ends the application: no window's closing does.
  QApplication::setQuitOnLastWindowClosed(false);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<TrayMenu>(view, on_action);
  } else {
    panel_ = std::make_unique<MenuPanel>(view, on_action);
    panel_->setWindowIcon(statusIcon(view.label_symbol));
  }
  model_->setObserver([this] { scheduleRender(); });
  // Quit or the end of the session: either way the tunnels and the daemon
  // are stopped first.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context_, [this] { model_->stopDaemon(); });
}

AppShell::~AppShell() {
  model_->setObserver(nullptr);
  // Results that arrive later (from the thread pool or the daemon's end) are
  // dropped rather than run on a model without a view.
  post_target_->detach();
}

void AppShell::start() {
  if (tray_) tray_->show();
  if (panel_) panel_->show();
  model_->start();
}

void AppShell::perform(MenuAction action, bool checked) {
  menubar::performMenuAction(*model_, action, checked, hooks_);
  // A toggle whose change failed returns to the model's value.
  scheduleRender();
}

void AppShell::scheduleRender() {
  if (render_pending_) return;
  render_pending_ = true;
  QTimer::singleShot(0, &context_, [this] {
    render_pending_ = false;
    auto view = menubar::menuViewState(*model_);
    if (panel_) panel_->render(view);
    if (tray_) tray_->render(view);
  });
}

}  // namespace zorv::menubarapp
