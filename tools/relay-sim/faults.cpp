#include "tools/relay-sim/faults.h"

#include <thread>

namespace zorv::relaysim {
namespace {

bool queryHas(const Request& req, const std::string& pair) {
  auto eq = pair.find('=');
  auto it = req.query.find(pair.substr(0, eq));
  if (it == req.query.end()) return false;
  return eq == std::string::npos || it->second == pair.substr(eq + 1);
}

}  // namespace

FaultRule faultFromJson(const Json& j) {
  if (!j.is_object()) throw HttpError(400, "fault rule must be an object");
  FaultRule f;
  try {
    f.method = j.value("method", "");
    f.path_prefix = j.value("path_prefix", "");
    f.query_contains = j.value("query_contains", "");
    f.status = j.value("status", 0);
    f.short_body = j.value("short_body", false);
    f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    f.hold = j.value("hold", false);
    f.count = j.value("count", 1);
  } catch (const nlohmann::json::exception& e) {
    throw HttpError(400, std::string("invalid fault rule: ") + e.what());
  }
  if (f.status != 0 && (f.status < 100 || f.status > 599)) throw HttpError(400, "fault status must be 100..599");
  if (f.count == 0 || f.count < -1) throw HttpError(400, "fault count must be positive or -1");
  if (f.delay.count() < 0) throw HttpError(400, "fault delay must not be negative");
  return f;
}

void FaultSet::add(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void FaultSet::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  release_.cancel();
  release_ = Context();
}

std::optional<FaultRule> FaultSet::take(const Request& req) {
  std::lock_guard lock(mu_);
  return takeLocked(req, false);
}

bool FaultSet::takeShort(const Request& req) {
  std::lock_guard lock(mu_);
  return takeLocked(req, true).has_value();
}

Router::Filter FaultSet::filter() {
  return [this](const std::string&, Request& req) -> std::optional<Response> {
    std::optional<FaultRule> rule;
    Context release;
    {
      std::lock_guard lock(mu_);
      rule = takeLocked(req, false);
      release = release_;
    }
    if (!rule) return std::nullopt;
    if (rule->delay.count() > 0) std::this_thread::sleep_for(rule->delay);
    if (rule->hold) {
      // A stopping relay lets go of its held requests too.
      auto stopping = req.ctx.onCancel([release] { release.cancel(); });
      release.wait();
    }
    if (rule->status) return Response::error(rule->status, "injected fault");
    return std::nullopt;
  };
}

std::optional<FaultRule> FaultSet::takeLocked(const Request& req, bool short_rules) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->short_body != short_rules) continue;
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->path_prefix.empty() && req.path.rfind(it->path_prefix, 0) != 0) continue;
    if (!it->query_contains.empty() && !queryHas(req, it->query_contains)) continue;
    FaultRule hit = *it;
    if (it->count > 0 && --it->count == 0) rules_.erase(it);
    return hit;
  }
  return std::nullopt;
}

void FaultSet::registerRoutes(Router& router) {
  router.add("POST", "/admin/faults", Auth::kNone, [this](Request& req) {
    Json body = req.json();
    std::vector<FaultRule> rules;
    if (body.is_array()) {
      for (const auto& r : body) rules.push_back(faultFromJson(r));
    } else {
      rules.push_back(faultFromJson(body));
    }
    for (auto& r : rules) add(std::move(r));
    return Response::json(200, Json{{"added", rules.size()}});
  });
  // How many rules are not used up yet, so a test can wait for a request.
  router.add("GET", "/admin/faults", Auth::kNone, [this](Request&) {
    std::lock_guard lock(mu_);
    return Response::json(200, Json{{"rules", rules_.size()}});
  });
  router.add("DELETE", "/admin/faults", Auth::kNone, [this](Request&) {
    clear();
    return Response::json(200, Json::object());
  });
}

}  // namespace zorv::relaysim
