#include "agent/control.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/session_link.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "desktop/desktop.h"
#include "screencap/screencap.h"

namespace zorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kControlSessionIDBytes = 16;
constexpr std::size_t kMaxActiveControlSessions = 32;
// Every UI operation but "wait" ends by this deadline.
constexpr auto kUIOperationDeadline = 120s;

std::string joinCapabilities(const std::optional<std::vector<std::string>>& caps) {
  std::string out;
  if (!caps) return out;
  for (const auto& c : *caps) out += (out.empty() ? "" : ",") + c;
  return out;
}

std::int64_t selectorFields(const protocol::UISelector& sel) {
  std::int64_t n = 0;
  for (const auto* f : {&sel.name, &sel.automation_id, &sel.control_type, &sel.class_name}) n += f->empty() ? 0 : 1;
  return n + (sel.process_id != 0 ? 1 : 0);
}

desktop::UIRequest toDesktopUI(const protocol::UIRequest& req) {
  desktop::UIRequest out;
  out.operation = req.operation;
  out.selector.name = req.selector.name;
  out.selector.automation_id = req.selector.automation_id;
  out.selector.control_type = req.selector.control_type;
  out.selector.class_name = req.selector.class_name;
  out.selector.process_id = req.selector.process_id;
  out.selector.contains = req.selector.contains;
  out.max = req.max;
  out.top_level = req.top_level;
  out.value = req.value;
  out.timeout_ms = req.timeout_ms;
  out.executable = req.executable;
  return out;
}

desktop::InputAction toInputAction(const protocol::InputPerform& req) {
  desktop::InputAction a;
  a.kind = req.kind;
  a.x = req.x;
  a.y = req.y;
  a.positioned = req.positioned;
  a.button = req.button;
  a.count = req.count;
  a.delta_x = req.delta_x;
  a.delta_y = req.delta_y;
  a.text = req.text;
  a.keys = req.keys;
  a.interval_ms = req.interval_ms;
  return a;
}

// What the user can do about a capability this client does not offer: screen
// capture needs the client run without --disable-screen on an X11 display
// with ImageMagick's import; the rest drive Windows desktops only.
std::string capabilityNotEnabled(const std::string& capability) {
  std::string out = "desktop capability " + quote(capability) + " is not enabled on this client; ";
  if (capability == "screen") {
    return out + "restart `zorv client run` without --disable-screen, on a display (DISPLAY set) where ImageMagick's "
                 "`import` is installed";
  }
  return out + "input, clipboard and ui run only on Windows clients; a Linux client offers screen capture alone";
}

}  // namespace

std::string controlSessionID() {
  try {
    return "ctrl_" + hexEncode(randomBytes(kControlSessionIDBytes));
  } catch (...) {
    throw wrap("generate control session ID", std::current_exception());
  }
}

int stopAllControlSessions(std::map<std::string, protocol::ControlSessionRecord>& sessions,
                           const std::string& reason) {
  Time now = Time::now();
  int stopped = 0;
  for (auto& [id, record] : sessions) {
    if (!record.active) continue;
    record.active = false;
    record.stopped_at = now;
    record.stop_reason = reason;
    ++stopped;
  }
  return stopped;
}

std::int64_t ControlHandler::activeCount(const Time& now) {
  std::lock_guard lock(sessions_mu);
  std::int64_t n = 0;
  for (const auto& [id, record] : sessions) {
    if (record.active && (record.expires_at.isZero() || record.expires_at > now)) ++n;
  }
  return n;
}

int ControlHandler::stopAll(const std::string& reason) {
  std::lock_guard lock(sessions_mu);
  return stopAllControlSessions(sessions, reason);
}

void ControlHandler::startControlSession(const std::string& request_id, const protocol::ControlSessionStart& req) {
  protocol::ControlSessionRecord record;
  try {
    auto caps = desktop::validateCapabilities(req.capabilities.value_or(std::vector<std::string>{}));
    if (req.ttl_ms < protocol::kControlSessionMinTTLMillis || req.ttl_ms > protocol::kControlSessionMaxTTLMillis) {
      throw Error("control session TTL must be between 5 seconds and 1 hour");
    }
    const auto& enabled = session_.agent().capabilities();
    for (const auto& c : caps) {
      if (std::find(enabled.begin(), enabled.end(), c) == enabled.end()) {
        throw Error(capabilityNotEnabled(c));
      }
    }
    record.id = controlSessionID();
    record.workspace = req.workspace;
    record.capabilities = caps;
    record.started_at = Time::now().utc();
    record.expires_at = record.started_at + std::chrono::milliseconds(req.ttl_ms);
    record.active = true;
    {
      std::lock_guard lock(sessions_mu);
      std::size_t active = 0;
      for (auto& [id, r] : sessions) {
        if (r.active && r.expires_at < record.started_at) {
          r.active = false;
          r.stopped_at = record.started_at;
          r.stop_reason = "expired";
        }
        if (r.active) ++active;
      }
      if (active >= kMaxActiveControlSessions) throw Error("this child already has 32 active desktop control sessions");
      sessions[record.id] = record;
    }
  } catch (...) {
    session_.sendError(request_id, std::current_exception());
    return;
  }
  scheduleControlSessionExpiry(record.id, record.expires_at);
  session_.agent().logger().info("desktop control session started",
                                 {{"request_id", request_id},
                                  {"control_session_id", record.id},
                                  {"workspace_id", record.workspace.id},
                                  {"workspace_name", record.workspace.name},
                                  {"capabilities", joinCapabilities(record.capabilities)},
                                  {"expires_at", record.expires_at}});
  session_.reply("control.session.record", request_id, toJsonValue(record));
}

void ControlHandler::inspectControlSession(const std::string& request_id, const protocol::ControlSessionRequest& req) {
  try {
    session_.reply("control.session.record", request_id,
                   toJsonValue(controlSessionRecord(req.workspace, req.session_id)));
  } catch (...) {
    session_.sendError(request_id, std::current_exception());
  }
}

void ControlHandler::stopControlSession(const std::string& request_id, const protocol::ControlSessionRequest& req) {
  protocol::ControlSessionRecord record;
  bool found = false;
  {
    std::lock_guard lock(sessions_mu);
    auto it = sessions.find(req.session_id);
    if (it != sessions.end()) {
      found = true;
      if (it->second.active) {
        it->second.active = false;
        it->second.stopped_at = Time::now().utc();
        it->second.stop_reason = "stopped";
      }
      record = it->second;
    }
  }
  // Replies go out with no lock held: a slow relay must not stall the
  // expiry timers and the lookups of desktop requests.
  if (!found) {
    session_.sendError(request_id, "control session " + quote(req.session_id) + " was not found");
    return;
  }
  int cancelled = cancelControlRequests(record.id);
  session_.agent().logger().info("desktop control session stopped", {{"request_id", request_id},
                                                                     {"control_session_id", record.id},
                                                                     {"workspace_id", record.workspace.id},
                                                                     {"workspace_name", record.workspace.name},
                                                                     {"stop_reason", record.stop_reason},
                                                                     {"cancelled_requests", std::int64_t{cancelled}}});
  session_.reply("control.session.record", request_id, toJsonValue(record));
}

std::pair<bool, protocol::ControlSessionRecord> ControlHandler::expireControlSession(const std::string& id,
                                                                                     const Time& now) {
  std::lock_guard lock(sessions_mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return {false, {}};
  auto& r = it->second;
  if (!r.active || r.expires_at > now) return {false, r};
  r.active = false;
  r.stopped_at = now;
  r.stop_reason = "expired";
  return {true, r};
}

void ControlHandler::notifyControlSessionExpired(const protocol::ControlSessionRecord& record) {
  int cancelled = cancelControlRequests(record.id);
  session_.agent().logger().info("desktop control session expired", {{"control_session_id", record.id},
                                                                     {"workspace_id", record.workspace.id},
                                                                     {"workspace_name", record.workspace.name},
                                                                     {"cancelled_requests", std::int64_t{cancelled}}});
  session_.reply("control.session.record", "", toJsonValue(record));
}

void ControlHandler::scheduleControlSessionExpiry(const std::string& id, const Time& expires_at) {
  session_.go([this, id, expires_at](const Context& ctx) {
    auto left = expires_at - Time::now();
    if (left > std::chrono::nanoseconds::zero() && !sleepFor(ctx, left)) return;
    if (ctx.done()) return;
    auto [expired, record] = expireControlSession(id, Time::now().utc());
    if (expired) notifyControlSessionExpired(record);
  });
}

protocol::ControlSessionRecord ControlHandler::controlSessionRecord(const protocol::WorkspaceRef&,
                                                                    const std::string& id) {
  auto [expired, record] = expireControlSession(id, Time::now().utc());
  if (expired) notifyControlSessionExpired(record);
  std::lock_guard lock(sessions_mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) throw Error("control session " + quote(id) + " was not found");
  return it->second;
}

protocol::ControlSessionRecord ControlHandler::controlSession(const protocol::WorkspaceRef& ws, const std::string& id,
                                                              const std::string& capability) {
  auto record = controlSessionRecord(ws, id);
  if (!record.active) throw Error("control session " + quote(id) + " is inactive (" + record.stop_reason + ")");
  if (capability.empty()) return record;
  const auto& caps = record.capabilities.value_or(std::vector<std::string>{});
  if (std::find(caps.begin(), caps.end(), capability) == caps.end()) {
    throw Error("control session " + quote(id) + " does not grant " + capability);
  }
  return record;
}

bool ControlHandler::controlGranted(const std::string& request_id, const protocol::WorkspaceRef& ws,
                                    const std::string& id, const std::vector<std::string>& capabilities,
                                    const std::function<void()>& more_checks) {
  try {
    for (const auto& c : capabilities) controlSession(ws, id, c);
    if (more_checks) more_checks();
    return true;
  } catch (...) {
    session_.sendError(request_id, std::current_exception());
    return false;
  }
}

std::optional<Context> ControlHandler::registerControlRequest(const std::string& request_id,
                                                              const std::string& control_id) {
  auto ctx = session_.register_(request_id);
  if (!ctx) return std::nullopt;
  std::lock_guard lock(requests_mu);
  requests[control_id][request_id] = *ctx;
  return ctx;
}

void ControlHandler::unregisterControlRequest(const std::string& request_id, const std::string& control_id) {
  {
    std::lock_guard lock(requests_mu);
    auto it = requests.find(control_id);
    if (it != requests.end()) {
      it->second.erase(request_id);
      if (it->second.empty()) requests.erase(it);
    }
  }
  session_.unregister(request_id);
}

int ControlHandler::cancelControlRequests(const std::string& control_id) {
  std::vector<Context> targets;
  {
    std::lock_guard lock(requests_mu);
    auto it = requests.find(control_id);
    if (it != requests.end()) {
      for (const auto& [id, c] : it->second) targets.push_back(c);
    }
  }
  for (const auto& c : targets) c.cancel();
  return static_cast<int>(targets.size());
}

void ControlHandler::screenInfo(const std::string& request_id, const protocol::ScreenInfo& req) {
  if (!controlGranted(request_id, req.workspace, req.session_id, {"screen"})) return;
  protocol::ScreenInfoResult result;
  result.session_id = req.session_id;
  result.displays = screencap::displays();
  session_.agent().logger().info("desktop display metadata inspected",
                                 {{"request_id", request_id},
                                  {"control_session_id", req.session_id},
                                  {"workspace_id", req.workspace.id},
                                  {"display_count", static_cast<std::int64_t>(result.displays->size())}});
  session_.reply("screen.info.result", request_id, toJsonValue(result));
}

void ControlHandler::captureControlledScreen(const std::string& request_id, const protocol::ScreenCapture& req) {
  if (!controlGranted(request_id, req.workspace, req.session_id, {"screen"})) return;
  // Not registered: neither a cancel nor the end of the control session
  // stops a screenshot already being taken.
  session_.go([this, request_id, req] {
    auto displays = screencap::displays();
    if (req.display < 0 || req.display >= static_cast<std::int64_t>(displays.size())) {
      session_.sendError(request_id, fmt::format("display index {} is unavailable", req.display));
      return;
    }
    protocol::ScreenCaptureResult result;
    try {
      result.artifact =
          session_.agent().artifacts().captureScreen(static_cast<int>(req.display), session_.claimSession());
    } catch (...) {
      auto err = std::current_exception();
      session_.agent().logger().error("screen capture failed", {{"request_id", request_id},
                                                                {"control_session_id", req.session_id},
                                                                {"workspace_id", req.workspace.id},
                                                                {"workspace_name", req.workspace.name},
                                                                {"display", req.display},
                                                                {"error", err}});
      session_.sendError(request_id, err);
      return;
    }
    result.session_id = req.session_id;
    result.display = displays[static_cast<std::size_t>(req.display)];
    session_.reply("screen.result", request_id, toJsonValue(result));
  });
}

void ControlHandler::performInput(const std::string& request_id, const protocol::InputPerform& req) {
  desktop::InputAction action = toInputAction(req);
  if (!controlGranted(request_id, req.workspace, req.session_id, {"input"},
                      [&] { desktop::validateInput(action); })) {
    return;
  }
  auto rctx = registerControlRequest(request_id, req.session_id);
  if (!rctx) {
    session_.sendError(request_id, "request id is already running");
    return;
  }
  session_.go([this, request_id, req, action, rctx = *rctx] {
    {
      std::lock_guard gate(input_mu_);
      try {
        desktop::applyInput(action);
        // Only a platform that drives a desktop gets here.
        protocol::InputResult result;
        result.session_id = req.session_id;
        result.kind = req.kind;
        result.completed_at = Time::now().utc();
        session_.reply("input.result", request_id, toJsonValue(result));
      } catch (...) {
        auto err = std::current_exception();
        session_.agent().logger().error("desktop input failed", {{"request_id", request_id},
                                                                 {"control_session_id", req.session_id},
                                                                 {"workspace_id", req.workspace.id},
                                                                 {"kind", req.kind},
                                                                 {"error", err}});
        session_.sendError(request_id, err);
      }
    }
    rctx.cancel();
    unregisterControlRequest(request_id, req.session_id);
  });
}

void ControlHandler::accessClipboard(const std::string& request_id, const protocol::ClipboardRequest& req) {
  if (!controlGranted(request_id, req.workspace, req.session_id, {"clipboard"})) return;
  protocol::ClipboardResult result;
  result.session_id = req.session_id;
  result.operation = req.operation;
  try {
    if (req.operation == "read") {
      result.text = desktop::readClipboard();
      result.bytes = static_cast<std::int64_t>(result.text.size());
    } else if (req.operation == "clear") {
      desktop::clearClipboard();
    } else if (req.operation == "write") {
      if (static_cast<std::int64_t>(req.text.size()) > protocol::kClipboardMaxBytes) {
        throw errorf("clipboard text is {} bytes; ZORV limit is {}", req.text.size(), protocol::kClipboardMaxBytes);
      }
      desktop::writeClipboard(req.text);
      result.bytes = static_cast<std::int64_t>(req.text.size());
    } else {
      throw Error("unsupported clipboard operation " + quote(req.operation));
    }
  } catch (...) {
    auto err = std::current_exception();
    session_.agent().logger().error("desktop clipboard operation failed", {{"request_id", request_id},
                                                                           {"control_session_id", req.session_id},
                                                                           {"workspace_id", req.workspace.id},
                                                                           {"operation", req.operation},
                                                                           {"error", err}});
    session_.sendError(request_id, err);
    return;
  }
  session_.agent().logger().info("desktop clipboard operation completed", {{"request_id", request_id},
                                                                           {"control_session_id", req.session_id},
                                                                           {"workspace_id", req.workspace.id},
                                                                           {"operation", req.operation},
                                                                           {"bytes", result.bytes}});
  session_.reply("clipboard.result", request_id, toJsonValue(result));
}

void ControlHandler::performUI(const std::string& request_id, const protocol::UIRequest& req) {
  std::vector<std::string> needs{"ui"};
  if (req.operation == "type") needs.emplace_back("input");
  if (!controlGranted(request_id, req.workspace, req.session_id, needs)) return;
  auto rctx = registerControlRequest(request_id, req.session_id);
  if (!rctx) {
    session_.sendError(request_id, "request id is already running");
    return;
  }
  session_.go([this, request_id, req, rctx = *rctx] {
    {
      Context ctx = req.operation == "wait" ? rctx : rctx.withTimeout(kUIOperationDeadline);
      auto outcome = desktop::runUi(ctx, toDesktopUI(req));
      ctx.cancel();
      if (outcome.err) {
        session_.agent().logger().error("Windows UI Automation failed",
                                        {{"request_id", request_id},
                                         {"control_session_id", req.session_id},
                                         {"workspace_id", req.workspace.id},
                                         {"operation", req.operation},
                                         {"selector_fields", selectorFields(req.selector)},
                                         {"error", outcome.err}});
        session_.sendError(request_id, outcome.err);
      } else {
        const auto& r = outcome.result;
        protocol::UIResult result;
        result.session_id = req.session_id;
        result.operation = r.operation;
        result.elements = r.elements;
        result.matched = r.matched;
        result.duration_ms = r.duration_ms;
        result.process_id = r.process_id;
        result.helper_startup_ms = r.helper_startup_ms;
        result.search_ms = r.search_ms;
        session_.agent().logger().info("Windows UI Automation completed",
                                       {{"request_id", request_id},
                                        {"control_session_id", req.session_id},
                                        {"workspace_id", req.workspace.id},
                                        {"operation", req.operation},
                                        {"selector_fields", selectorFields(req.selector)},
                                        {"matched", r.matched},
                                        {"duration_ms", r.duration_ms},
                                        {"helper_startup_ms", r.helper_startup_ms},
                                        {"search_ms", r.search_ms},
                                        {"value_bytes", static_cast<std::int64_t>(req.value.size())}});
        session_.reply("ui.result", request_id, toJsonValue(result));
      }
    }
    rctx.cancel();
    unregisterControlRequest(request_id, req.session_id);
  });
}

}  // namespace zorv::agent
