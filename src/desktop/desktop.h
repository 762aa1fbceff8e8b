// Checks of desktop-control requests (capabilities, input actions, UI
// automation) and the platform operations behind them. Only screen capture
// is served on this platform; the others are checked in full, then refused.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/context.h"
#include "protocol/desktop.h"

namespace zorv::desktop {

inline constexpr std::size_t kMinKeys = 1;
inline constexpr std::size_t kMaxKeys = 16;
inline constexpr std::size_t kMaxTypedText = 1024 * 1024;
inline constexpr std::int64_t kMinClicks = 1;
inline constexpr std::int64_t kMaxClicks = 10;
inline constexpr std::int64_t kMaxIntervalMS = 10000;
// A typed action with pauses may take at most five minutes.
inline constexpr std::int64_t kMaxTypedActionMS = 300000;
inline constexpr std::int64_t kDefaultUIResults = 100;
inline constexpr std::int64_t kMaxUIResults = 1000;
inline constexpr std::size_t kMaxUIValue = 1024 * 1024;

struct InputAction {
  std::string kind{};
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool positioned = false;
  std::string button{};
  std::int64_t count = 0;
  std::int64_t delta_x = 0;
  std::int64_t delta_y = 0;
  std::string text{};
  std::vector<std::string> keys{};
  std::int64_t interval_ms = 0;
};

struct UISelector {
  std::string name{};
  std::string automation_id{};
  std::string control_type{};
  std::string class_name{};
  std::int64_t process_id = 0;
  bool contains = false;
  // No field that names an element (Contains alone does not).
  bool empty() const;
};

struct UIRequest {
  std::string operation{};
  UISelector selector{};
  std::int64_t max = 0;
  bool top_level = false;
  std::string value{};
  std::int64_t timeout_ms = 0;
  std::string executable{};
};

struct UIResult {
  std::string operation{};
  std::vector<protocol::UIElement> elements{};
  std::int64_t matched = 0;
  std::int64_t duration_ms = 0;
  std::int64_t process_id = 0;
  std::int64_t helper_startup_ms = 0;
  std::int64_t search_ms = 0;
};

// What RunUI gives back: a result, and a failure beside it.
struct UIOutcome {
  UIResult result;
  std::exception_ptr err;
};

// Trimmed, lower-cased, de-duplicated names of "screen", "input",
// "clipboard" and "ui". Throws "unsupported desktop capability <quoted name>" or "at
// least one desktop capability is required".
std::vector<std::string> validateCapabilities(const std::vector<std::string>& names);

// Throws the Error of the first check the action fails.
void validateInput(const InputAction& action);

// Checks the request, then runs the platform step; a failed check gives an
// empty result with its Error.
UIOutcome runUi(const Context& ctx, const UIRequest& req);

// The capabilities this platform serves: "screen" where a capture can be tried.
std::vector<std::string> platformCapabilities(const Context& ctx);

// Platform operations; each throws the refusal of this platform.
void applyInput(const InputAction& action);
std::string readClipboard();
void writeClipboard(const std::string& text);
void clearClipboard();

}  // namespace zorv::desktop
