#include "tools/relay-sim/operations.h"

#include "core/text.h"

namespace zorv::relaysim {

void OperationStore::registerRoutes(Router& router) {
  router.add("GET", "/v12/operations/status", Auth::kMachine, [this](Request& r) { return status(r); });
}

OperationStore::Record& OperationStore::recordLocked(const Route& r, Time now) {
  auto [it, fresh] = records_.try_emplace(Key{r.fleet_id, r.parent_id, r.request_id});
  if (fresh) {
    it->second.route = r;
    it->second.admitted_at = now;
    it->second.expires_at = now + kOperationRetention;
  }
  return it->second;
}

void OperationStore::pruneLocked(Time now) {
  std::erase_if(records_, [&](const auto& kv) { return kv.second.expires_at <= now; });
}

void OperationStore::admitted(const Route& r) {
  std::lock_guard lock(mu_);
  Time now = now_();
  pruneLocked(now);
  recordLocked(r, now);
}

void OperationStore::ready(const Route& r) {
  std::lock_guard lock(mu_);
  auto it = records_.find(Key{r.fleet_id, r.parent_id, r.request_id});
  // Readiness of another claim's command, or of one never delivered, says nothing.
  if (it == records_.end() || it->second.route.client_id != r.client_id) return;
  if (!it->second.acknowledged_at) it->second.acknowledged_at = now_();
}

void OperationStore::completed(const Route& r, const protocol::ExecResult& result) {
  std::lock_guard lock(mu_);
  Time now = now_();
  pruneLocked(now);
  Record& rec = recordLocked(r, now);
  if (rec.route.client_id != r.client_id || rec.result) return;
  rec.result = result;
  rec.completed_at = now;
}

std::string OperationStore::statusOf(const Record& r) {
  if (r.result) return "completed";
  return r.acknowledged_at ? "running" : "unknown";
}

Json OperationStore::recordJson(const Record& r) {
  Json j = Json::object();
  j["request_id"] = r.route.request_id;
  j["parent_id"] = r.route.parent_id;
  j["client_id"] = r.route.client_id;
  j["session_id"] = r.route.session_id;
  j["status"] = statusOf(r);
  j["admitted_at"] = r.admitted_at.rfc3339();
  j["expires_at"] = r.expires_at.rfc3339();
  if (r.acknowledged_at) j["acknowledged_at"] = r.acknowledged_at->rfc3339();
  if (r.completed_at) j["completed_at"] = r.completed_at->rfc3339();
  if (r.result) {
    j["result"] = Json{{"exit_code", r.result->exit_code},
                       {"duration_ms", r.result->duration_ms},
                       {"cancelled", r.result->cancelled},
                       {"timed_out", r.result->timed_out},
                       {"has_error", !r.result->error.empty()}};
  }
  return j;
}

Json OperationStore::status(const std::string& fleet_id, const std::string& parent_id, const std::string& request_id) {
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  Json j = Json::object();
  j["request_id"] = request_id;
  j["parent_id"] = parent_id;
  auto it = records_.find(Key{fleet_id, parent_id, request_id});
  if (it == records_.end()) {
    j["status"] = "not_found";
    j["receipt"] = nullptr;
    j["next_action"] = "No retained receipt for this request.";
    return j;
  }
  j["status"] = statusOf(it->second);
  j["receipt"] = recordJson(it->second);
  j["next_action"] = it->second.result ? "Client-reported result retained." : "Execution outcome is unconfirmed.";
  return j;
}

Response OperationStore::status(Request& req) {
  auto who = who_(req.caller_id);
  if (!who) throw HttpError(401, "invalid machine credential");
  if (who->role != "parent") throw HttpError(403, "only a parent reads operation status");
  auto q = req.query.find("request_id");
  if (q == req.query.end() || q->second.empty()) throw HttpError(400, "request_id is required");
  return Response::json(200, status(who->fleet_id, who->id, q->second));
}

Json OperationStore::toJson() {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& [key, r] : records_) {
    Json j = recordJson(r);
    j["fleet_id"] = r.route.fleet_id;
    if (r.result) j["result"]["error"] = r.result->error;
    list.push_back(std::move(j));
  }
  return list;
}

void OperationStore::load(const Json& records) {
  std::lock_guard lock(mu_);
  for (const auto& j : records) {
    Record r;
    JsonReader in(j, "operation");
    in.get("fleet_id", r.route.fleet_id)
        .get("parent_id", r.route.parent_id)
        .get("client_id", r.route.client_id)
        .get("session_id", r.route.session_id)
        .get("request_id", r.route.request_id)
        .get("admitted_at", r.admitted_at)
        .get("expires_at", r.expires_at)
        .get("acknowledged_at", r.acknowledged_at)
        .get("completed_at", r.completed_at);
    if (j.contains("result")) {
      protocol::ExecResult res;
      JsonReader(j.at("result"), "operation.result")
          .get("exit_code", res.exit_code)
          .get("duration_ms", res.duration_ms)
          .get("cancelled", res.cancelled)
          .get("timed_out", res.timed_out)
          .get("error", res.error);
      r.result = res;
    }
    records_[Key{r.route.fleet_id, r.route.parent_id, r.route.request_id}] = std::move(r);
  }
}

}  // namespace zorv::relaysim
