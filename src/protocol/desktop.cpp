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
  putOmitempty(j, "stopped_at", v.stopped_at);
  putOmitempty(j, "stop_reason", v.stop_reason);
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
  putOmitempty(j, "x", v.x);
  putOmitempty(j, "y", v.y);
  putOmitempty(j, "positioned", v.positioned);
  putOmitempty(j, "button", v.button);
  putOmitempty(j, "count", v.count);
  putOmitempty(j, "delta_x", v.delta_x);
  putOmitempty(j, "delta_y", v.delta_y);
  putOmitempty(j, "text", v.text);
  putOmitempty(j, "keys", v.keys);
  putOmitempty(j, "interval_ms", v.interval_ms);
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
  putOmitempty(j, "characters", v.characters);
  putOmitempty(j, "key_count", v.key_count);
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
  putOmitempty(j, "text", v.text);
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
  putOmitempty(j, "text", v.text);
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
  return trimSpace(name).empty() && trimSpace(automation_id).empty() && trimSpace(control_type).empty() &&
         trimSpace(class_name).empty() && process_id == 0;
}

void to_json(Json& j, const UISelector& v) {
  j = Json::object();
  putOmitempty(j, "name", v.name);
  putOmitempty(j, "automation_id", v.automation_id);
  putOmitempty(j, "control_type", v.control_type);
  putOmitempty(j, "class_name", v.class_name);
  putOmitempty(j, "process_id", v.process_id);
  putOmitempty(j, "contains", v.contains);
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
  putOmitempty(j, "max", v.max);
  putOmitempty(j, "top_level", v.top_level);
  putOmitempty(j, "value", v.value);
  putOmitempty(j, "timeout_ms", v.timeout_ms);
  putOmitempty(j, "executable", v.executable);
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
  putOmitempty(j, "runtime_id", v.runtime_id);
  putOmitempty(j, "name", v.name);
  putOmitempty(j, "automation_id", v.automation_id);
  putOmitempty(j, "control_type", v.control_type);
  putOmitempty(j, "class_name", v.class_name);
  putOmitempty(j, "framework_id", v.framework_id);
  putOmitempty(j, "process_id", v.process_id);
  put(j, "bounds", v.bounds);
  put(j, "enabled", v.enabled);
  put(j, "offscreen", v.offscreen);
  putOmitempty(j, "patterns", v.patterns);
  putOmitempty(j, "value", v.value);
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
  putOmitempty(j, "elements", v.elements);
  put(j, "matched", v.matched);
  put(j, "duration_ms", v.duration_ms);
  putOmitempty(j, "process_id", v.process_id);
  putOmitempty(j, "helper_startup_ms", v.helper_startup_ms);
  putOmitempty(j, "search_ms", v.search_ms);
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
