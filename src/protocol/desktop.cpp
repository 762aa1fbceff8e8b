#include "protocol/desktop.h"

#include "core/text.h"

namespace zorv::protocol {

void to_json(Json& j, const ControlSessionStart& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "capabilities", v.capabilities);
  put(j, "ttl_ms", v.ttl_ms);
}

void from_json(const Json& j, ControlSessionStart& v) {
  JsonReader(j, "ControlSessionStart")
      .get("workspace", v.workspace)
      .get("capabilities", v.capabilities)
      .get("ttl_ms", v.ttl_ms);
}

void to_json(Json& j, const ControlSessionRequest& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "session_id", v.session_id);
}

void from_json(const Json& j, ControlSessionRequest& v) {
  JsonReader(j, "ControlSessionRequest").get("workspace", v.workspace).get("session_id", v.session_id);
}

void to_json(Json& j, const ControlSessionRecord& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "workspace", v.workspace);
  put(j, "capabilities", v.capabilities);
  put(j, "started_at", v.started_at);
  put(j, "expires_at", v.expires_at);
  put(j, "active", v.active);
  put_omitempty(j, "stopped_at", v.stopped_at);
  put_omitempty(j, "stop_reason", v.stop_reason);
}

void from_json(const Json& j, ControlSessionRecord& v) {
  JsonReader(j, "ControlSessionRecord")
      .get("id", v.id)
      .get("workspace", v.workspace)
      .get("capabilities", v.capabilities)
      .get("started_at", v.started_at)
      .get("expires_at", v.expires_at)
      .get("active", v.active)
      .get("stopped_at", v.stopped_at)
      .get("stop_reason", v.stop_reason);
}

void to_json(Json& j, const ScreenInfo& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "session_id", v.session_id);
}

void from_json(const Json& j, ScreenInfo& v) {
  JsonReader(j, "ScreenInfo").get("workspace", v.workspace).get("session_id", v.session_id);
}

void to_json(Json& j, const ScreenInfoResult& v) {
  j = Json::object();
  put(j, "session_id", v.session_id);
  put(j, "displays", v.displays);
}

void from_json(const Json& j, ScreenInfoResult& v) {
  JsonReader(j, "ScreenInfoResult").get("session_id", v.session_id).get("displays", v.displays);
}

void to_json(Json& j, const ScreenCapture& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "session_id", v.session_id);
  put(j, "display", v.display);
}

void from_json(const Json& j, ScreenCapture& v) {
  JsonReader(j, "ScreenCapture").get("workspace", v.workspace).get("session_id", v.session_id).get("display", v.display);
}

void to_json(Json& j, const ScreenCaptureResult& v) {
  j = Json::object();
  put(j, "session_id", v.session_id);
  put(j, "display", v.display);
  put(j, "artifact", v.artifact);
}

void from_json(const Json& j, ScreenCaptureResult& v) {
  JsonReader(j, "ScreenCaptureResult")
      .get("session_id", v.session_id)
      .get("display", v.display)
      .get("artifact", v.artifact);
}

void to_json(Json& j, const InputPerform& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "session_id", v.session_id);
  put(j, "kind", v.kind);
  put_omitempty(j, "x", v.x);
  put_omitempty(j, "y", v.y);
  put_omitempty(j, "positioned", v.positioned);
  put_omitempty(j, "button", v.button);
  put_omitempty(j, "count", v.count);
  put_omitempty(j, "delta_x", v.delta_x);
  put_omitempty(j, "delta_y", v.delta_y);
  put_omitempty(j, "text", v.text);
  put_omitempty(j, "keys", v.keys);
  put_omitempty(j, "interval_ms", v.interval_ms);
}

void from_json(const Json& j, InputPerform& v) {
  JsonReader(j, "InputPerform")
      .get("workspace", v.workspace)
      .get("session_id", v.session_id)
      .get("kind", v.kind)
      .get("x", v.x)
      .get("y", v.y)
      .get("positioned", v.positioned)
      .get("button", v.button)
      .get("count", v.count)
      .get("delta_x", v.delta_x)
      .get("delta_y", v.delta_y)
      .get("text", v.text)
      .get("keys", v.keys)
      .get("interval_ms", v.interval_ms);
}

void to_json(Json& j, const InputResult& v) {
  j = Json::object();
  put(j, "session_id", v.session_id);
  put(j, "kind", v.kind);
  put(j, "completed_at", v.completed_at);
  put(j, "cursor_x", v.cursor_x);
  put(j, "cursor_y", v.cursor_y);
  put_omitempty(j, "characters", v.characters);
  put_omitempty(j, "key_count", v.key_count);
}

void from_json(const Json& j, InputResult& v) {
  JsonReader(j, "InputResult")
      .get("session_id", v.session_id)
      .get("kind", v.kind)
      .get("completed_at", v.completed_at)
      .get("cursor_x", v.cursor_x)
      .get("cursor_y", v.cursor_y)
      .get("characters", v.characters)
      .get("key_count", v.key_count);
}

void to_json(Json& j, const ClipboardRequest& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "session_id", v.session_id);
  put(j, "operation", v.operation);
  put_omitempty(j, "text", v.text);
}

void from_json(const Json& j, ClipboardRequest& v) {
  JsonReader(j, "ClipboardRequest")
      .get("workspace", v.workspace)
      .get("session_id", v.session_id)
      .get("operation", v.operation)
      .get("text", v.text);
}

void to_json(Json& j, const ClipboardResult& v) {
  j = Json::object();
  put(j, "session_id", v.session_id);
  put(j, "operation", v.operation);
  put_omitempty(j, "text", v.text);
  put(j, "bytes", v.bytes);
}

void from_json(const Json& j, ClipboardResult& v) {
  JsonReader(j, "ClipboardResult")
      .get("session_id", v.session_id)
      .get("operation", v.operation)
      .get("text", v.text)
      .get("bytes", v.bytes);
}

bool UISelector::empty() const {
  return trim_space(name).empty() && trim_space(automation_id).empty() && trim_space(control_type).empty() &&
         trim_space(class_name).empty() && process_id == 0;
}

void to_json(Json& j, const UISelector& v) {
  j = Json::object();
  put_omitempty(j, "name", v.name);
  put_omitempty(j, "automation_id", v.automation_id);
  put_omitempty(j, "control_type", v.control_type);
  put_omitempty(j, "class_name", v.class_name);
  put_omitempty(j, "process_id", v.process_id);
  put_omitempty(j, "contains", v.contains);
}

void from_json(const Json& j, UISelector& v) {
  JsonReader(j, "UISelector")
      .get("name", v.name)
      .get("automation_id", v.automation_id)
      .get("control_type", v.control_type)
      .get("class_name", v.class_name)
      .get("process_id", v.process_id)
      .get("contains", v.contains);
}

void to_json(Json& j, const UIRequest& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "session_id", v.session_id);
  put(j, "operation", v.operation);
  put(j, "selector", v.selector);
  put_omitempty(j, "max", v.max);
  put_omitempty(j, "top_level", v.top_level);
  put_omitempty(j, "value", v.value);
  put_omitempty(j, "timeout_ms", v.timeout_ms);
  put_omitempty(j, "executable", v.executable);
}

void from_json(const Json& j, UIRequest& v) {
  JsonReader(j, "UIRequest")
      .get("workspace", v.workspace)
      .get("session_id", v.session_id)
      .get("operation", v.operation)
      .get("selector", v.selector)
      .get("max", v.max)
      .get("top_level", v.top_level)
      .get("value", v.value)
      .get("timeout_ms", v.timeout_ms)
      .get("executable", v.executable);
}

void to_json(Json& j, const UIElement& v) {
  j = Json::object();
  put_omitempty(j, "runtime_id", v.runtime_id);
  put_omitempty(j, "name", v.name);
  put_omitempty(j, "automation_id", v.automation_id);
  put_omitempty(j, "control_type", v.control_type);
  put_omitempty(j, "class_name", v.class_name);
  put_omitempty(j, "framework_id", v.framework_id);
  put_omitempty(j, "process_id", v.process_id);
  put(j, "bounds", v.bounds);
  put(j, "enabled", v.enabled);
  put(j, "offscreen", v.offscreen);
  put_omitempty(j, "patterns", v.patterns);
  put_omitempty(j, "value", v.value);
}

void from_json(const Json& j, UIElement& v) {
  JsonReader(j, "UIElement")
      .get("runtime_id", v.runtime_id)
      .get("name", v.name)
      .get("automation_id", v.automation_id)
      .get("control_type", v.control_type)
      .get("class_name", v.class_name)
      .get("framework_id", v.framework_id)
      .get("process_id", v.process_id)
      .get("bounds", v.bounds)
      .get("enabled", v.enabled)
      .get("offscreen", v.offscreen)
      .get("patterns", v.patterns)
      .get("value", v.value);
}

void to_json(Json& j, const UIResult& v) {
  j = Json::object();
  put(j, "session_id", v.session_id);
  put(j, "operation", v.operation);
  put_omitempty(j, "elements", v.elements);
  put(j, "matched", v.matched);
  put(j, "duration_ms", v.duration_ms);
  put_omitempty(j, "process_id", v.process_id);
  put_omitempty(j, "helper_startup_ms", v.helper_startup_ms);
  put_omitempty(j, "search_ms", v.search_ms);
}

void from_json(const Json& j, UIResult& v) {
  JsonReader(j, "UIResult")
      .get("session_id", v.session_id)
      .get("operation", v.operation)
      .get("elements", v.elements)
      .get("matched", v.matched)
      .get("duration_ms", v.duration_ms)
      .get("process_id", v.process_id)
      .get("helper_startup_ms", v.helper_startup_ms)
      .get("search_ms", v.search_ms);
}

}  // namespace zorv::protocol
