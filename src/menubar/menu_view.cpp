#include "menubar/menu_view.h"

#include "core/version.h"
#include "menubar/parent_model.h"

namespace zorv::menubar {

namespace {

MenuRow text(std::string title, RowStyle style) {
  MenuRow row;
  row.title = std::move(title);
  row.style = style;
  return row;
}

MenuRow divider() {
  MenuRow row;
  row.kind = RowKind::kDivider;
  return row;
}

MenuRow button(std::string title, MenuAction action, bool enabled = true) {
  MenuRow row;
  row.kind = RowKind::kButton;
  row.title = std::move(title);
  row.action = action;
  row.enabled = enabled;
  return row;
}

}  // namespace

MenuViewState menuViewState(const MenuInputs& in) {
  const auto& updates = in.updates;
  MenuRow login;
  login.kind = RowKind::kToggle;
  login.title = "Start at Login";
  login.checked = in.starts_at_login;
  login.action = MenuAction::kSetStartAtLogin;

  MenuRow message = text(updates.message(), RowStyle::kCaption);
  message.visible = !updates.message().empty();
  message.wraps = true;

  return MenuViewState{
      std::string(kAppTitle),
      std::string(in.connected ? kSymbolConnected : kSymbolOffline),
      {
          text(in.connected ? "Connected to ZORV fleet" : "ZORV parent is offline", RowStyle::kHeadline),
          text(in.summary, RowStyle::kCaption),
          text(in.tunnel_summary, RowStyle::kCaption),
          divider(),
          button("Enroll this computer…", MenuAction::kEnroll),
          button(in.paused ? "Resume claims" : "Pause claims", MenuAction::kTogglePause, in.enrolled),
          button("Refresh sessions", MenuAction::kRefresh, in.enrolled),
          login,
          divider(),
          button(updates.buttonTitle(), MenuAction::kUpdateAction,
                 !updates.busy() && updates.state() != kStateInstalling),
          text("Installed " + updates.installedVersion(), RowStyle::kCaption),
          message,
          button("Install or repair Codex skill", MenuAction::kInstallSkill),
          button("Open dashboard", MenuAction::kOpenDashboard),
          button("Stop public tunnels", MenuAction::kStopTunnels),
          button("Open diagnostics", MenuAction::kOpenDiagnostics),
          divider(),
          button("Quit ZORV Parent", MenuAction::kQuit),
      }};
}

MenuViewState menuViewState(const ParentModel& model) {
  return menuViewState(MenuInputs{model.connected(), model.enrolled(), model.paused(), model.startsAtLogin(),
                                  model.summary(), model.tunnelSummary(), model.updates()});
}

std::string dashboardURL() { return std::string(kDefaultServiceURL); }

void performMenuAction(ParentModel& model, MenuAction action, bool checked, const ShellHooks& hooks) {
  switch (action) {
    case MenuAction::kNone:
      return;
    case MenuAction::kEnroll:
      model.enroll();
      return;
    case MenuAction::kTogglePause:
      model.togglePause();
      return;
    case MenuAction::kRefresh:
      model.refresh();
      return;
    case MenuAction::kSetStartAtLogin:
      model.setStartAtLogin(checked);
      return;
    case MenuAction::kUpdateAction:
      model.updateAction();
      return;
    case MenuAction::kInstallSkill:
      model.installSkill();
      return;
    case MenuAction::kOpenDashboard:
      if (hooks.open_url) hooks.open_url(dashboardURL());
      return;
    case MenuAction::kStopTunnels:
      model.stopTunnels(false);
      return;
    case MenuAction::kOpenDiagnostics:
      model.openDiagnostics();
      return;
    case MenuAction::kQuit:
      model.stopDaemon();
      if (hooks.quit) hooks.quit();
      return;
  }
}

}  // namespace zorv::menubar
