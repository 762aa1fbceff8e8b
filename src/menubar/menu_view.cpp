#include "menubar/menu_view.h"

#include "core/build.h"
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
  row.kind = RowKind::Divider;
  return row;
}

MenuRow button(std::string title, MenuAction action, bool enabled = true) {
  MenuRow row;
  row.kind = RowKind::Button;
  row.title = std::move(title);
  row.action = action;
  row.enabled = enabled;
  return row;
}

}  // namespace

MenuViewState menuViewState(const MenuInputs& in) {
  const auto& updates = in.updates;
  MenuRow login;
  login.kind = RowKind::Toggle;
  login.title = "Start at Login";
  login.checked = in.starts_at_login;
  login.action = MenuAction::SetStartAtLogin;

  MenuRow message = text(updates.message(), RowStyle::Caption);
  message.visible = !updates.message().empty();
  message.wraps = true;

  return MenuViewState{
      std::string(kAppTitle),
      std::string(in.connected ? kSymbolConnected : kSymbolOffline),
      {
          text(in.connected ? "Connected to ZORV fleet" : "ZORV parent is offline", RowStyle::Headline),
          text(in.summary, RowStyle::Caption),
          text(in.tunnel_summary, RowStyle::Caption),
          divider(),
          button("Enroll this Mac…", MenuAction::Enroll),
          button(in.paused ? "Resume claims" : "Pause claims", MenuAction::TogglePause, in.enrolled),
          button("Refresh sessions", MenuAction::Refresh, in.enrolled),
          login,
          divider(),
          button(updates.buttonTitle(), MenuAction::UpdateAction,
                 !updates.busy() && updates.state() != kStateInstalling),
          text("Installed " + updates.installedVersion(), RowStyle::Caption),
          message,
          button("Install or repair Codex skill", MenuAction::InstallSkill),
          button("Open dashboard", MenuAction::OpenDashboard),
          button("Stop public tunnels", MenuAction::StopTunnels),
          button("Open diagnostics", MenuAction::OpenDiagnostics),
          divider(),
          button("Quit ZORV Parent", MenuAction::Quit),
      }};
}

MenuViewState menuViewState(const ParentModel& model) {
  return menuViewState(MenuInputs{model.connected(), model.enrolled(), model.paused(), model.startsAtLogin(),
                                  model.summary(), model.tunnelSummary(), model.updates()});
}

std::string dashboardURL() { return std::string(kDefaultServiceURL); }

void performMenuAction(ParentModel& model, MenuAction action, bool checked, const ShellHooks& hooks) {
  switch (action) {
    case MenuAction::None:
      return;
    case MenuAction::Enroll:
      model.enroll();
      return;
    case MenuAction::TogglePause:
      model.togglePause();
      return;
    case MenuAction::Refresh:
      model.refresh();
      return;
    case MenuAction::SetStartAtLogin:
      model.setStartAtLogin(checked);
      return;
    case MenuAction::UpdateAction:
      model.updateAction();
      return;
    case MenuAction::InstallSkill:
      model.installSkill();
      return;
    case MenuAction::OpenDashboard:
      if (hooks.open_url) hooks.open_url(dashboardURL());
      return;
    case MenuAction::StopTunnels:
      model.stopTunnels(false);
      return;
    case MenuAction::OpenDiagnostics:
      model.openDiagnostics();
      return;
    case MenuAction::Quit:
      model.stopDaemon();
      if (hooks.quit) hooks.quit();
      return;
  }
}

}  // namespace zorv::menubar
