// Updates of the menu-bar application as the relay keeps them, one record
// per machine inside its inventory record:
//   POST /v12/machines/update         {machine_id, version, reinstall} queues; {machine_id, cancel: true}
//                                     cancels a queued one; answers the record
//   POST /v12/machines/update/ready   {id} the caller's queued update may start: {"ready": bool}
//   POST /v12/machines/update/report  {id, state, message, expected_state} a failure or roll back
// A machine whose new connection says hello with the version of its
// installing update has succeeded. Test hooks:
//   POST /admin/updates   {machine_id, version?, capabilities?, update?, ready_polls?} sets the version
//                         and capabilities the machine reports, replaces its update record (null
//                         removes it), and makes the next ready requests answer false that many times
// The generic fault rules apply on top.
#include "core/error.h"
#include "core/text.h"
#include "tools/relay-sim/relay.h"

namespace zorv::relaysim {

namespace {

std::string nowText() { return Time::now().rfc3339(); }

bool pending(const std::optional<protocol::UpdateStatus>& u) {
  return u && (u->state == "queued" || u->state == "installing");
}

}  // namespace

void Relay::registerUpdateRoutes(Router& router) {
  auto bind = [this](Response (Relay::*fn)(Request&)) { return [this, fn](Request& r) { return (this->*fn)(r); }; };
  router.add("POST", "/v12/machines/update", Auth::kMachine, bind(&Relay::requestUpdate));
  router.add("POST", "/v12/machines/update/ready", Auth::kMachine, bind(&Relay::updateReady));
  router.add("POST", "/v12/machines/update/report", Auth::kMachine, bind(&Relay::updateReport));
  router.add("POST", "/admin/updates", Auth::kNone, bind(&Relay::adminUpdates));
}

Response Relay::requestUpdate(Request& req) {
  Json body = req.json();
  std::string machine_id, version;
  bool reinstall = false, cancel = false;
  JsonReader(body, "update request")
      .get("machine_id", machine_id)
      .get("version", version)
      .get("reinstall", reinstall)
      .get("cancel", cancel);
  std::lock_guard lk(mu_);
  const MachineEntry& caller = machines_.at(req.caller_id);
  auto it = machines_.find(machine_id);
  if (it == machines_.end() || it->second.fleet_id != caller.fleet_id) throw HttpError(404, "machine not found");
  auto& update = it->second.record.update;
  if (cancel) {
    if (!update || update->state != "queued") throw HttpError(409, "no queued update to cancel");
    update->state = "cancelled";
    update->updated_at = nowText();
  } else {
    if (version.empty()) throw HttpError(400, "version is required");
    if (pending(update)) throw HttpError(409, "an update is already queued or in progress");
    std::string at = nowText();
    update = protocol::UpdateStatus{.id = uniqueIdLocked("upd_"),
                                    .version = version,
                                    .state = "queued",
                                    .message = reinstall ? "reinstall requested" : "",
                                    .requested_at = at,
                                    .updated_at = at};
  }
  persistLocked();
  logger_.info(cancel ? "update cancelled" : "update queued",
               {{"machine_id", machine_id}, {"update_id", update->id}, {"version", update->version}});
  return Response::json(200, toJsonValue(*update));
}

Response Relay::updateReady(Request& req) {
  std::string id;
  JsonReader(req.json(), "ready request").get("id", id);
  std::lock_guard lk(mu_);
  auto& m = machines_.at(req.caller_id);
  auto& update = m.record.update;
  if (!update || update->id != id) throw HttpError(404, "update not found");
  if (update->state == "installing") return Response::json(200, Json{{"ready", true}});
  if (update->state != "queued") throw HttpError(409, "update is " + update->state);
  if (update_ready_polls_ > 0) {
    --update_ready_polls_;
    return Response::json(200, Json{{"ready", false}});
  }
  update->state = "installing";
  update->updated_at = nowText();
  persistLocked();
  return Response::json(200, Json{{"ready", true}});
}

Response Relay::updateReport(Request& req) {
  std::string id, state, message, expected;
  JsonReader(req.json(), "update report")
      .get("id", id)
      .get("state", state)
      .get("message", message)
      .get("expected_state", expected);
  if (state != "failed" && state != "rolled_back") throw HttpError(400, "state must be failed or rolled_back");
  std::lock_guard lk(mu_);
  auto& update = machines_.at(req.caller_id).record.update;
  if (!update || update->id != id) throw HttpError(404, "update not found");
  if (update->state != expected) throw HttpError(409, "update is " + update->state);
  update->state = state;
  update->message = message;
  update->updated_at = nowText();
  persistLocked();
  logger_.info("update reported", {{"machine_id", req.caller_id}, {"update_id", id}, {"state", state}});
  return Response::json(200, toJsonValue(*update));
}

Response Relay::adminUpdates(Request& req) {
  Json body = req.json();
  std::string machine_id;
  JsonReader(body, "update settings").get("machine_id", machine_id);
  std::lock_guard lk(mu_);
  if (body.contains("ready_polls")) update_ready_polls_ = body["ready_polls"].get<int>();
  if (machine_id.empty()) return Response::json(200, Json::object());
  auto it = machines_.find(machine_id);
  if (it == machines_.end()) throw HttpError(404, "machine not found");
  auto& record = it->second.record;
  JsonReader(body, "update settings").get("version", record.version).get("capabilities", record.capabilities);
  if (body.contains("update")) {
    if (body["update"].is_null()) {
      record.update.reset();
    } else {
      protocol::UpdateStatus u;
      fromJsonValue(body["update"], u, "update");
      record.update = u;
    }
  }
  persistLocked();
  return Response::json(200, toJsonValue(machineViewLocked(it->second)));
}

}  // namespace zorv::relaysim
