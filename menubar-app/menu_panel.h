// The two faces of the menu: a small panel window, and the tray icon's menu
// where the desktop has a tray. Both draw a MenuViewState and hand a row's
// action back; neither keeps state of its own.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <functional>

#include "menubar/menu_view.h"

class QAction;

namespace zorv::menubarapp {

// Called with the row's action and, for the toggle, its new position.
using ActionHandler = std::function<void(menubar::MenuAction, bool checked)>;

// The menu-bar item's icon for a symbol name: a terminal window, filled
// while connected.
QIcon statusIcon(const std::string& symbol);

class MenuPanel : public QWidget {
 public:
  MenuPanel(const menubar::MenuViewState& initial, ActionHandler on_action);
  void render(const menubar::MenuViewState& view);
  // The widget of a row (numbered from 0): a QLabel, a line, a QPushButton or
  // a QCheckBox.
  QWidget* row(std::size_t index) const { return rows_.at(index); }
  // From now on a close closes: the application is quitting, which closes
  // every window first.
  void allowClosing() { closing_allowed_ = true; }

 protected:
  // Without a tray the panel is the only way back to the menu: until the
  // application quits, closing it minimises it.
  void closeEvent(QCloseEvent* event) override;

 private:
  bool closing_allowed_ = false;
  std::array<QWidget*, menubar::kMenuRowCount> rows_{};
  menubar::MenuViewState view_;
};

class TrayMenu {
 public:
  TrayMenu(const menubar::MenuViewState& initial, ActionHandler on_action);
  void render(const menubar::MenuViewState& view);
  void show() { tray_.show(); }
  // The menu's entries, one per row, dividers as separators; a wrapping row
  // is a QWidgetAction showing a QLabel.
  const std::array<QAction*, menubar::kMenuRowCount>& actions() const { return actions_; }
  QMenu& menu() { return menu_; }

 private:
  QMenu menu_;
  QSystemTrayIcon tray_;
  std::array<QAction*, menubar::kMenuRowCount> actions_{};
  menubar::MenuViewState view_;
};

}  // namespace zorv::menubarapp
