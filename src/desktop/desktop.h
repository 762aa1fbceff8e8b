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
  std::string Kind{};
  std::int64_t X = 0;
  std::int64_t Y = 0;
  bool Positioned = false;
  std::string Button{};
  std::int64_t Count = 0;
  std::int64_t DeltaX = 0;
  std::int64_t DeltaY = 0;
  std::string Text{};
  std::vector<std::string> Keys{};
  std::int64_t IntervalMS = 0;
};

struct UISelector {
  std::string Name{};
  std::string AutomationID{};
  std::string ControlType{};
  std::string ClassName{};
  std::int64_t ProcessID = 0;
  bool Contains = false;
  // No field that names an element (Contains alone does not).
  bool Empty() const;
};

struct UIRequest {
  std::string Operation{};
  UISelector Selector{};
  std::int64_t Max = 0;
  bool TopLevel = false;
  std::string Value{};
  std::int64_t TimeoutMS = 0;
  std::string Executable{};
};

struct UIResult {
  std::string Operation{};
  std::vector<protocol::UIElement> Elements{};
  std::int64_t Matched = 0;
  std::int64_t DurationMS = 0;
  std::int64_t ProcessID = 0;
  std::int64_t HelperStartupMS = 0;
  std::int64_t SearchMS = 0;
};

// What RunUI gives back: a result, and a failure beside it.
struct UIOutcome {
  UIResult Result;
  std::exception_ptr Err;
};

// Trimmed, lower-cased, de-duplicated names of "screen", "input",
// "clipboard" and "ui". Throws "unsupported desktop capability <quoted name>" or "at
// least one desktop capability is required".
std::vector<std::string> ValidateCapabilities(const std::vector<std::string>& names);

// Throws the Error of the first check the action fails.
void ValidateInput(const InputAction& action);

// Checks the request, then runs the platform step; a failed check gives an
// empty result with its Error.
UIOutcome RunUI(const Context& ctx, const UIRequest& req);

// The capabilities this platform serves: "screen" where a capture can be tried.
std::vector<std::string> PlatformCapabilities(const Context& ctx);

// Platform operations; each throws the refusal of this platform.
void ApplyInput(const InputAction& action);
std::string ReadClipboard();
void WriteClipboard(const std::string& text);
void ClearClipboard();

}  // namespace zorv::desktop
