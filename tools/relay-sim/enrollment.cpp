#include "tools/relay-sim/enrollment.h"

#include <cctype>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"

namespace zorv::relaysim {
namespace {

// Eight letters without vowels or look-alikes, shown as ABCD-EFGH.
std::string newUserCode() {
  static const char kAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string raw = randomBytes(8);
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) code += '-';
    code += kAlphabet[static_cast<unsigned char>(raw[i]) % (sizeof kAlphabet - 1)];
  }
  return code;
}

// People type codes loosely: case, blanks and dashes do not matter.
std::string normalizeUserCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string member(const Json& body, const char* key) {
  if (!body.is_object()) throw HttpError(400, "request body must be a JSON object");
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Text inside an HTML element or a double-quoted attribute.
std::string escapeHTML(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response page(int status, const std::string& title, const std::string& body_html) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHTML(title) +
           "</title></head>\n<body>\n<h1>" + escapeHTML(title) + "</h1>\n" + body_html + "</body></html>\n";
  return r;
}

}  // namespace

EnrollmentStore::Pending* EnrollmentStore::findByUserCode(const std::string& code) {
  std::string wanted = normalizeUserCode(code);
  if (wanted.empty()) return nullptr;
  for (auto& [device_code, p] : by_device_code_) {
    if (normalizeUserCode(p.user_code) == wanted) return &p;
  }
  return nullptr;
}

Response EnrollmentStore::approvalPage(Request& req) {
  std::string code = req.query.count("code") ? req.query.at("code") : "";
  std::lock_guard lock(mu_);
  Pending* p = findByUserCode(code);
  if (!p) return page(404, "Unknown enrollment code", "<p>No enrollment waits for this code.</p>\n");
  std::string who = escapeHTML(p->machine.role) + " <b>" + escapeHTML(p->machine.name) + "</b>";
  if (p->approved) return page(200, "Enrollment approved", "<p>The " + who + " is already approved.</p>\n");
  if (!(Time::now() < p->expires_at)) {
    return page(410, "Enrollment code expired", "<p>Start the enrollment again for a new code.</p>\n");
  }
  return page(200, "Approve enrollment",
              "<p>Approve the " + who + " with code <code>" + escapeHTML(p->user_code) + "</code>?</p>\n" +
                  "<form method=\"post\" action=\"/enroll\">\n<input type=\"hidden\" name=\"code\" value=\"" +
                  escapeHTML(p->user_code) + "\">\n<button type=\"submit\">Approve</button>\n</form>\n");
}

Response EnrollmentStore::approveFromPage(Request& req) {
  // Another site's page must not approve a machine through the user's
  // browser; a browser names the page a form came from, other clients
  // send no Origin.
  std::string origin = req.header("origin");
  if (!origin.empty() && origin != base_url_) {
    return page(403, "Request refused", "<p>Approve enrollments from this relay's own page.</p>\n");
  }
  auto form = parseQuery(req.body);
  std::lock_guard lock(mu_);
  Pending* p = findByUserCode(form.count("code") ? form.at("code") : "");
  if (!p) return page(404, "Unknown enrollment code", "<p>No enrollment waits for this code.</p>\n");
  std::string who = escapeHTML(p->machine.role) + " <b>" + escapeHTML(p->machine.name) + "</b>";
  if (!p->approved) {
    if (!(Time::now() < p->expires_at)) {
      return page(410, "Enrollment code expired", "<p>Start the enrollment again for a new code.</p>\n");
    }
    approveLocked(*p, "");
  }
  return page(200, "Enrollment approved",
              "<p>The " + who + " is approved; its enrollment command finishes by itself.</p>\n");
}

void EnrollmentStore::registerRoutes(Router& router) {
  router.add("POST", "/v12/enrollment/start", Auth::kNone, [this](Request& r) { return start(r); });
  router.add("POST", "/v12/enrollment/poll", Auth::kNone, [this](Request& r) { return poll(r); });
  router.add("POST", "/v12/enrollment/approve", Auth::kMachine, [this](Request& r) { return approve(r); });
  router.add("POST", "/v12/enrollment/ack", Auth::kMachine, [this](Request& r) { return ack(r); });
  router.add("GET", "/enroll", Auth::kNone, [this](Request& r) { return approvalPage(r); });
  router.add("POST", "/enroll", Auth::kNone, [this](Request& r) { return approveFromPage(r); });
  router.add("POST", "/admin/enrollment", Auth::kNone, [this](Request& r) {
    Json body = r.json();
    std::set<std::string> roles;
    if (body.contains("auto_approve")) {
      if (!body["auto_approve"].is_array()) throw HttpError(400, "auto_approve must be a list of roles");
      for (const auto& role : body["auto_approve"]) {
        if (!role.is_string() || (role != "parent" && role != "client")) throw HttpError(400, "unknown role");
        roles.insert(role.get<std::string>());
      }
    }
    std::lock_guard lock(mu_);
    auto_approve_ = roles;
    return Response::json(200, Json{{"auto_approve", roles}});
  });
  router.add("GET", "/admin/enrollment", Auth::kNone, [this](Request&) {
    std::lock_guard lock(mu_);
    Json list = Json::array();
    for (const auto& [code, p] : by_device_code_) {
      list.push_back(Json{{"user_code", p.user_code},
                          {"role", p.machine.role},
                          {"name", p.machine.name},
                          {"approved", p.approved},
                          {"acknowledged", p.acknowledged},
                          {"device_id", p.result.id}});
    }
    return Response::json(200, Json{{"auto_approve", auto_approve_}, {"enrollments", list}});
  });
}

Response EnrollmentStore::start(Request& req) {
  Json body = req.json();
  Pending p;
  p.machine.role = member(body, "role");
  p.machine.name = member(body, "name");
  p.machine.os = member(body, "os");
  p.machine.arch = member(body, "arch");
  if (body.contains("tags") && body["tags"].is_array()) {
    for (const auto& t : body["tags"]) {
      if (t.is_string()) p.machine.tags.push_back(t.get<std::string>());
    }
  }
  if (p.machine.role != "parent" && p.machine.role != "client") throw HttpError(400, "role must be parent or client");
  if (trimSpace(p.machine.name).empty()) throw HttpError(400, "name is required");
  p.device_code = base64urlEncode(randomBytes(24));
  p.user_code = newUserCode();
  p.expires_at = Time::now() + kEnrollmentLifetime;
  std::lock_guard lock(mu_);
  Pending& stored = by_device_code_[p.device_code] = p;
  if (auto_approve_.count(stored.machine.role)) approveLocked(stored, "");
  return Response::json(200, Json{{"device_code", stored.device_code},
                                  {"user_code", stored.user_code},
                                  {"verification_uri", base_url_ + "/enroll?code=" + stored.user_code},
                                  {"expires_at", stored.expires_at.rfc3339()},
                                  {"interval_seconds", kEnrollmentIntervalSeconds}});
}

Response EnrollmentStore::poll(Request& req) {
  std::string code = member(req.json(), "device_code");
  std::lock_guard lock(mu_);
  auto it = by_device_code_.find(code);
  if (it == by_device_code_.end()) throw HttpError(404, "unknown device code");
  Pending& p = it->second;
  if (p.acknowledged) throw HttpError(410, "credential delivery was already acknowledged");
  if (!p.approved && !(Time::now() < p.expires_at)) throw HttpError(410, "enrollment code expired");
  if (!p.approved) return Response::json(200, Json{{"status", "pending"}});
  return Response::json(200, Json{{"status", "approved"},
                                  {"fleet_id", p.result.fleet_id},
                                  {"device_id", p.result.id},
                                  {"credential", p.result.credential},
                                  {"name", p.result.name},
                                  {"role", p.machine.role}});
}

Response EnrollmentStore::approve(Request& req) {
  auto who = who_(req.caller_id);
  if (!who) throw HttpError(401, "invalid machine credential");
  if (who->role != "parent") throw HttpError(403, "only an enrolled parent may approve enrollments");
  std::string code = member(req.json(), "user_code");
  if (normalizeUserCode(code).empty()) throw HttpError(400, "user_code is required");
  std::lock_guard lock(mu_);
  Pending* p = findByUserCode(code);
  if (!p) throw HttpError(404, "unknown enrollment code");
  if (p->approved) throw HttpError(409, "enrollment code was already approved");
  if (!(Time::now() < p->expires_at)) throw HttpError(410, "enrollment code expired");
  approveLocked(*p, who->fleet_id);
  return Response::json(200, Json{{"status", "approved"}, {"role", p->machine.role}, {"name", p->result.name}});
}

Response EnrollmentStore::ack(Request& req) {
  std::string code = member(req.json(), "device_code");
  std::lock_guard lock(mu_);
  auto it = by_device_code_.find(code);
  if (it == by_device_code_.end() || !it->second.approved) throw HttpError(404, "unknown device code");
  if (req.caller_id != it->second.result.id) throw HttpError(403, "acknowledge with the delivered credential");
  it->second.acknowledged = true;
  return Response::json(200, Json{{"status", "acknowledged"}});
}

void EnrollmentStore::approveLocked(Pending& p, const std::string& fleet_id) {
  EnrollingMachine m = p.machine;
  m.fleet_id = fleet_id;
  p.result = register_(m);
  p.approved = true;
}

}  // namespace zorv::relaysim
