// The application: the model with its real services, shown through the tray
// menu where the desktop has a tray and through the panel window otherwise.
#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "menubar-app/menu_panel.h"
#include "menubar-app/qt_services.h"
#include "menubar/parent_model.h"

namespace zorv::menubarapp {

struct ShellOptions {
  menubar::ModelSettings settings;
  Logger logger = Logger::discard();
  // Opens web pages; the desktop's browser unless replaced.
  std::function<void(const std::string&)> open_url = [](const std::string& url) { openUrl(url); };
};

class AppShell {
 public:
  // Builds the model (which creates the log folder) and the view; starts
  // nothing. Needs a QApplication. Throws Error from the model's creation.
  explicit AppShell(ShellOptions options);
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // Shows the tray icon or the panel and starts the model. When the
  // application quits, the model stops tunnels and the daemon.
  void start();

  menubar::ParentModel& model() { return *model_; }
  // The panel window; null where the tray is used.
  MenuPanel* panel() { return panel_.get(); }

 private:
  void perform(menubar::MenuAction action, bool checked);
  // Draws the model's state once the current batch of changes is done.
  void scheduleRender();

  QObject context_;
  std::shared_ptr<PostTarget> post_target_;
  std::shared_ptr<menubar::ParentModel> model_;
  menubar::ShellHooks hooks_;
  std::unique_ptr<MenuPanel> panel_;
  std::unique_ptr<TrayMenu> tray_;
  bool render_pending_ = false;
};

}  // namespace zorv::menubarapp
