// The caller's own machine record, its pause switch and the revocation of
// its credential.
#include "tools/relay-sim/link.h"
#include "tools/relay-sim/relay.h"

namespace zorv::relaysim {

void Relay::registerMachineRoutes(Router& router) {
  router.add("GET", "/v12/machines/self", Auth::kMachine, [this](Request& r) { return ownMachine(r); });
  router.add("POST", "/v12/machines/forget", Auth::kMachine, [this](Request& r) { return forgetMachine(r); });
  router.add("POST", "/v12/machines/pause", Auth::kMachine, [this](Request& r) { return pauseMachine(r); });
}

std::optional<Caller> Relay::lookup(const std::string& machine_id) const {
  std::lock_guard lk(mu_);
  auto it = machines_.find(machine_id);
  if (it == machines_.end() || it->second.credential_sha256.empty()) return std::nullopt;
  return Caller{it->second.id, it->second.role, it->second.fleet_id};
}

std::string Relay::nameOf(const std::string& machine_id) const {
  std::lock_guard lk(mu_);
  auto it = machines_.find(machine_id);
  if (it == machines_.end()) return "";
  return it->second.record.name.empty() ? it->second.name : it->second.record.name;
}

Response Relay::ownMachine(Request& req) {
  std::lock_guard lk(mu_);
  auto it = machines_.find(req.caller_id);
  if (it == machines_.end()) throw HttpError(404, "machine not found");
  return Response::json(200, toJsonValue(machineViewLocked(it->second)));
}

Response Relay::pauseMachine(Request& req) {
  Json body = req.json();
  if (!body.is_object() || !body.contains("paused") || !body["paused"].is_boolean()) {
    throw HttpError(400, "paused must be true or false");
  }
  bool paused = body["paused"].get<bool>();
  std::lock_guard lk(mu_);
  auto it = machines_.find(req.caller_id);
  if (it == machines_.end()) throw HttpError(404, "machine not found");
  it->second.paused = paused;
  persistLocked();
  logger_.info(paused ? "machine paused" : "machine resumed", {{"machine_id", req.caller_id}});
  return Response::json(200, Json{{"paused", paused}});
}

Response Relay::forgetMachine(Request& req) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu_);
    auto it = machines_.find(req.caller_id);
    if (it == machines_.end()) throw HttpError(404, "machine not found");
    // The credential stops working at once (also after a restart); the
    // record stays in the inventory.
    by_credential_.erase(it->second.credential_sha256);
    it->second.credential_sha256.clear();
    if (auto l = links_.find(req.caller_id); l != links_.end()) link = l->second;
    persistLocked();
  }
  if (link) link->drop();
  return Response::json(200, Json{{"status", "forgotten"}});
}

}  // namespace zorv::relaysim
