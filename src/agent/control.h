// Desktop control on the client: time-boxed, capability-scoped control
// sessions inside the bound session, and the screen, input, clipboard and UI
// requests that name one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "protocol/desktop.h"

namespace zorv::agent {

class SessionLink;

// "ctrl_" and 32 lower-case hexadecimal digits. Throws "generate control
// session ID: <cause>".
std::string controlSessionID();

// Stops every active control session record; returns how many it stopped.
int stopAllControlSessions(std::map<std::string, protocol::ControlSessionRecord>& sessions,
                           const std::string& reason);

// The control sessions of one session. The start, inspect and stop handlers
// and the grant checks run on the read loop; captures, input and UI requests
// run on tasks of the session's group.
class ControlHandler {
 public:
  explicit ControlHandler(SessionLink& session) : session_(session) {}
  ControlHandler(const ControlHandler&) = delete;
  ControlHandler& operator=(const ControlHandler&) = delete;

  void startControlSession(const std::string& request_id, const protocol::ControlSessionStart& req);
  void inspectControlSession(const std::string& request_id, const protocol::ControlSessionRequest& req);
  void stopControlSession(const std::string& request_id, const protocol::ControlSessionRequest& req);

  void screenInfo(const std::string& request_id, const protocol::ScreenInfo& req);
  void captureControlledScreen(const std::string& request_id, const protocol::ScreenCapture& req);
  void performInput(const std::string& request_id, const protocol::InputPerform& req);
  void accessClipboard(const std::string& request_id, const protocol::ClipboardRequest& req);
  void performUI(const std::string& request_id, const protocol::UIRequest& req);

  // The gate of every desktop request: the active record that grants
  // capability (any capability when empty). Throws "control session <quoted name> was
  // not found", "control session <quoted name> is inactive (%s)" or "control session
  // <quoted name> does not grant %s".
  protocol::ControlSessionRecord controlSession(const protocol::WorkspaceRef& ws, const std::string& id,
                                                const std::string& capability);
  // The record, active or not, after applying a due expiry (whose record is
  // sent first). Throws "control session <quoted name> was not found".
  protocol::ControlSessionRecord controlSessionRecord(const protocol::WorkspaceRef& ws, const std::string& id);
  // A request context filed under the control session; nothing when the
  // request id is already running in this session.
  std::optional<Context> registerControlRequest(const std::string& request_id, const std::string& control_id);
  void unregisterControlRequest(const std::string& request_id, const std::string& control_id);

  // How many records are active and not yet due at now.
  std::int64_t activeCount(const Time& now);
  // Stops every active record for reason (the session ends); returns how
  // many it stopped.
  int stopAll(const std::string& reason);

  // The records and the requests filed under them, each under its lock.
  std::mutex sessions_mu;
  std::map<std::string, protocol::ControlSessionRecord> sessions;
  std::mutex requests_mu;
  std::map<std::string, std::map<std::string, Context>> requests;

 private:
  // The gate as a desktop request's handler meets it: every capability must
  // be granted and more_checks (when given) must pass, or the error answers
  // the request and this returns false.
  bool controlGranted(const std::string& request_id, const protocol::WorkspaceRef& ws, const std::string& id,
                      const std::vector<std::string>& capabilities, const std::function<void()>& more_checks = {});
  // Cancels the registered requests of a control session; returns how many.
  int cancelControlRequests(const std::string& control_id);
  // Expires the record when it is active and due at `now`; returns whether
  // it did, and the record.
  std::pair<bool, protocol::ControlSessionRecord> expireControlSession(const std::string& id, const Time& now);
  void scheduleControlSessionExpiry(const std::string& id, const Time& expires_at);
  void notifyControlSessionExpired(const protocol::ControlSessionRecord& record);

  SessionLink& session_;
  std::mutex input_mu_;  // one input at a time
};

}  // namespace zorv::agent
