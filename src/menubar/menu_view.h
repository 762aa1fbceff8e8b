// What the menu shows, as plain data: the label of the menu-bar item and the
// 18 rows of its menu, computed from the model's fields. The Qt shell only
// draws this and hands a row's action back to performMenuAction.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "menubar/update_presentation.h"

namespace zorv::menubar {

class ParentModel;

inline constexpr std::string_view kAppTitle = "ZORV Parent";
inline constexpr std::string_view kSymbolConnected = "terminal.fill";
inline constexpr std::string_view kSymbolOffline = "terminal";
inline constexpr std::size_t kMenuRowCount = 18;
// The panel's width; long texts wrap within it.
inline constexpr int kPanelWidth = 310;

enum class RowKind { kText, kDivider, kButton, kToggle };
enum class RowStyle { kBody, kHeadline, kCaption };
enum class MenuAction {
  kNone,
  kEnroll,
  kTogglePause,
  kRefresh,
  kSetStartAtLogin,
  kUpdateAction,
  kInstallSkill,
  kOpenDashboard,
  kStopTunnels,
  kOpenDiagnostics,
  kQuit,
};

struct MenuRow {
  RowKind kind = RowKind::kText;
  std::string title;
  RowStyle style = RowStyle::kBody;
  bool enabled = true;
  // False hides the row (the update message while it is empty).
  bool visible = true;
  // The toggle's position.
  bool checked = false;
  // The text wraps within the panel's width instead of widening it.
  bool wraps = false;
  MenuAction action = MenuAction::kNone;

  bool operator==(const MenuRow&) const = default;
};

// The model's fields the menu reads.
struct MenuInputs {
  bool connected = false;
  bool enrolled = false;
  bool paused = false;
  bool starts_at_login = false;
  std::string summary;
  std::string tunnel_summary;
  UpdatePresentation updates{"v0.0.0"};
};

struct MenuViewState {
  std::string label_title;
  std::string label_symbol;
  std::array<MenuRow, kMenuRowCount> rows;
};

MenuViewState menuViewState(const MenuInputs& inputs);
MenuViewState menuViewState(const ParentModel& model);

// What the shell does itself for a row: open the dashboard page and end the
// application.
struct ShellHooks {
  std::function<void(const std::string& url)> open_url;
  std::function<void()> quit;
};

// The fleet service's web dashboard, opened by the dashboard row.
std::string dashboardURL();

// Carries out the action of a row on the model's thread; checked is the
// toggle's new position. Returns when the model operation returns.
void performMenuAction(ParentModel& model, MenuAction action, bool checked, const ShellHooks& hooks);

}  // namespace zorv::menubar
