// Payload records with which a command drives a client's desktop: control
// sessions, screen information and screenshots, input, the clipboard and UI
// Automation. Wire rules as in protocol/inventory.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"

namespace zorv::protocol {

// Lifetime bounds of a control session.
inline constexpr int64_t kControlSessionMinTTLMillis = 5 * 1000;
inline constexpr int64_t kControlSessionMaxTTLMillis = 60 * 60 * 1000;
// Largest clipboard text a request may write.
inline constexpr int64_t kClipboardMaxBytes = 1048576;
// Elements a UI request returns when it names no maximum, and the most it may ask for.
inline constexpr int64_t kUIDefaultMaxElements = 100;
inline constexpr int64_t kUIMaxElements = 1000;
// Largest value a UI request may type, set or assert.
inline constexpr int64_t kUIValueMaxBytes = 1LL << 20;

// Payload of "control.session.start".
struct ControlSessionStart {
  WorkspaceRef workspace;
  std::optional<std::vector<std::string>> capabilities;
  int64_t ttl_ms = 0;
  bool operator==(const ControlSessionStart&) const = default;
};

// Payload of "control.session.stop" and "control.session.inspect".
struct ControlSessionRequest {
  WorkspaceRef workspace;
  std::string session_id;
  bool operator==(const ControlSessionRequest&) const = default;
};

// Payload of "control.session.record".
struct ControlSessionRecord {
  std::string id;
  WorkspaceRef workspace;
  std::optional<std::vector<std::string>> capabilities;
  Time started_at;
  Time expires_at;
  bool active = false;
  std::optional<Time> stopped_at;  // omitted when absent
  std::string stop_reason;         // omitted when empty
  bool operator==(const ControlSessionRecord&) const = default;
};

// Payload of "screen.info".
struct ScreenInfo {
  WorkspaceRef workspace;
  std::string session_id;
  bool operator==(const ScreenInfo&) const = default;
};

// Payload of "screen.info.result".
struct ScreenInfoResult {
  std::string session_id;
  std::optional<std::vector<Display>> displays;
  bool operator==(const ScreenInfoResult&) const = default;
};

// Payload of "screen.capture".
struct ScreenCapture {
  WorkspaceRef workspace;
  std::string session_id;
  int64_t display = 0;
  bool operator==(const ScreenCapture&) const = default;
};

// Payload of "screen.result".
struct ScreenCaptureResult {
  std::string session_id;
  Display display;
  FileMeta artifact;
  bool operator==(const ScreenCaptureResult&) const = default;
};

// Payload of "input.perform"; every member after kind is omitted when empty.
struct InputPerform {
  WorkspaceRef workspace;
  std::string session_id;
  std::string kind;
  int64_t x = 0;
  int64_t y = 0;
  bool positioned = false;
  std::string button;
  int64_t count = 0;
  int64_t delta_x = 0;
  int64_t delta_y = 0;
  std::string text;
  std::vector<std::string> keys;
  int64_t interval_ms = 0;
  bool operator==(const InputPerform&) const = default;
};

// Payload of "input.result".
struct InputResult {
  std::string session_id;
  std::string kind;
  Time completed_at;
  int64_t cursor_x = 0;
  int64_t cursor_y = 0;
  int64_t characters = 0;  // omitted when 0
  int64_t key_count = 0;   // omitted when 0
  bool operator==(const InputResult&) const = default;
};

// Payload of "clipboard".
struct ClipboardRequest {
  WorkspaceRef workspace;
  std::string session_id;
  std::string operation;  // "read", "write" or "clear"
  std::string text;       // omitted when empty
  bool operator==(const ClipboardRequest&) const = default;
};

// Payload of "clipboard.result".
struct ClipboardResult {
  std::string session_id;
  std::string operation;
  std::string text;  // omitted when empty
  int64_t bytes = 0;
  bool operator==(const ClipboardResult&) const = default;
};

// Which UI elements an operation addresses; every member omitted when empty.
struct UISelector {
  std::string name;
  std::string automation_id;
  std::string control_type;
  std::string class_name;
  int64_t process_id = 0;
  bool contains = false;

  // True when the four strings are blank and process_id is 0.
  bool empty() const;
  bool operator==(const UISelector&) const = default;
};

// Payload of "ui.request".
struct UIRequest {
  WorkspaceRef workspace;
  std::string session_id;
  std::string operation;
  UISelector selector;
  int64_t max = 0;          // omitted when 0
  bool top_level = false;   // omitted when false
  std::string value;        // omitted when empty
  int64_t timeout_ms = 0;   // omitted when 0
  std::string executable;   // omitted when empty
  bool operator==(const UIRequest&) const = default;
};

// One element found by a UI request.
struct UIElement {
  std::string runtime_id;     // omitted when empty
  std::string name;           // omitted when empty
  std::string automation_id;  // omitted when empty
  std::string control_type;   // omitted when empty
  std::string class_name;     // omitted when empty
  std::string framework_id;   // omitted when empty
  int64_t process_id = 0;     // omitted when 0
  DesktopBounds bounds;
  bool enabled = false;
  bool offscreen = false;
  std::vector<std::string> patterns;  // omitted when empty
  std::optional<std::string> value;   // omitted when absent; "" is written
  bool operator==(const UIElement&) const = default;
};

// Payload of "ui.result".
struct UIResult {
  std::string session_id;
  std::string operation;
  std::vector<UIElement> elements;  // omitted when empty
  int64_t matched = 0;
  int64_t duration_ms = 0;
  int64_t process_id = 0;         // omitted when 0
  int64_t helper_startup_ms = 0;  // omitted when 0
  int64_t search_ms = 0;          // omitted when 0
  bool operator==(const UIResult&) const = default;
};

void to_json(Json& j, const ControlSessionStart& v);
void from_json(const Json& j, ControlSessionStart& v);
void to_json(Json& j, const ControlSessionRequest& v);
void from_json(const Json& j, ControlSessionRequest& v);
void to_json(Json& j, const ControlSessionRecord& v);
void from_json(const Json& j, ControlSessionRecord& v);
void to_json(Json& j, const ScreenInfo& v);
void from_json(const Json& j, ScreenInfo& v);
void to_json(Json& j, const ScreenInfoResult& v);
void from_json(const Json& j, ScreenInfoResult& v);
void to_json(Json& j, const ScreenCapture& v);
void from_json(const Json& j, ScreenCapture& v);
void to_json(Json& j, const ScreenCaptureResult& v);
void from_json(const Json& j, ScreenCaptureResult& v);
void to_json(Json& j, const InputPerform& v);
void from_json(const Json& j, InputPerform& v);
void to_json(Json& j, const InputResult& v);
void from_json(const Json& j, InputResult& v);
void to_json(Json& j, const ClipboardRequest& v);
void from_json(const Json& j, ClipboardRequest& v);
void to_json(Json& j, const ClipboardResult& v);
void from_json(const Json& j, ClipboardResult& v);
void to_json(Json& j, const UISelector& v);
void from_json(const Json& j, UISelector& v);
void to_json(Json& j, const UIRequest& v);
void from_json(const Json& j, UIRequest& v);
void to_json(Json& j, const UIElement& v);
void from_json(const Json& j, UIElement& v);
void to_json(Json& j, const UIResult& v);
void from_json(const Json& j, UIResult& v);

}  // namespace zorv::protocol
