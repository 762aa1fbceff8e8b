#include "fleetapi/client.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <sstream>

#include <fmt/format.h>

#include "core/build.h"
#include "core/crypto.h"
#include "core/text.h"
#include "net/loopback.h"

namespace zorv::fleetapi {
namespace {

const char* const kOriginError =
    "ZORV URL must be an absolute origin without credentials, path, query, or fragment";
const char* const kHTTPSError =
    "ZORV URL must use HTTPS; HTTP is allowed only for an explicit loopback development override";

bool isLoopbackHost(const boost::urls::url_view& u) { return net::isLoopbackHost(u.host_address()); }

// The parsed origin of a base URL (after the checks of NormalizeURL).
struct Origin {
  std::string scheme;     // lower case
  std::string host;       // as written, IPv6 in brackets
  std::string port;       // as written, may be empty
  bool has_port = false;
  std::string text() const { return scheme + "://" + host + (has_port ? ":" + port : ""); }
};

Origin parseOrigin(std::string_view raw, bool allow_loopback_http) {
  std::string_view text = trimSpace(raw);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw Error(kOriginError);
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() ||
      (u.has_query() && !u.encoded_query().empty()) || u.has_fragment() ||
      !(u.encoded_path().empty() || u.encoded_path() == "/")) {
    throw Error(kOriginError);
  }
  Origin o;
  o.scheme = toLowerAscii(u.scheme());
  o.host = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
    o.host = "[" + o.host + "]";
  }
  o.has_port = u.has_port();
  o.port = std::string(u.port());
  if (o.scheme == "https") return o;
  if (o.scheme == "http" && allow_loopback_http && isLoopbackHost(u)) return o;
  throw Error(kHTTPSError);
}

bool loopbackOverride(std::string_view raw) { return startsWith(raw, "http://"); }

bool is2xx(int status) { return status >= 200 && status <= 299; }

// The reason of a failed reply: the JSON "error" member, else the trimmed
// body, else the status text.
HTTPStatusError responseError(const net::HttpReply& resp) {
  std::string reason;
  try {
    Json j = parseJson(resp.body);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string()) reason = it->get<std::string>();
    }
  } catch (...) {
  }
  if (reason.empty()) reason = std::string(trimSpace(resp.body));
  if (reason.empty()) reason = resp.status_text;
  return HTTPStatusError(resp.status, fmt::format("relay request failed ({}): {}", resp.status_text, reason), reason);
}

// One JSON value from the front of body, telling an empty or cut reply apart
// like a stream decoder would ("EOF", "unexpected EOF").
Json decodeFirst(const std::string& body) {
  if (trimSpace(body).empty()) throw EndOfFile();
  try {
    return parseFirstJson(body);
  } catch (const Error&) {
    std::istringstream in(body);
    try {
      nlohmann::json probe;
      in >> probe;
    } catch (const nlohmann::json::parse_error& e) {
      if (e.byte >= body.size()) throw UnexpectedEndOfFile();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

bool isHttpsOrLoopbackUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  std::string scheme = toLowerAscii(parsed->scheme());
  return scheme == "https" || net::isLoopbackHttpUrl(url);
}

std::string normalizeUrl(std::string_view raw, bool allow_loopback_http) {
  return parseOrigin(raw, allow_loopback_http).text();
}

std::string webSocketUrl(std::string_view base_url, std::string_view role) {
  if (role != "parent" && role != "client") throw Error("invalid ZORV machine role " + quote(role));
  Origin o = parseOrigin(base_url, loopbackOverride(base_url));
  std::string host = o.host;
  if (toLowerAscii(o.host) == kDefaultServiceHost) {
    host = std::string(kDefaultRelayHost);
  } else if (o.has_port) {
    host += ":" + o.port;
  }
  return (o.scheme == "https" ? "wss" : "ws") + std::string("://") + host + "/v12/ws/" + std::string(role);
}

Client New(std::string_view base_url, std::string credential) {
  Client c;
  c.base_url = normalizeUrl(base_url, loopbackOverride(base_url));
  c.credential = std::move(credential);
  c.http_ = std::make_shared<net::HttpClient>();
  return c;
}

void Client::json(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                  const ReplyDecoder& reply) const {
  if (!http_) throw Error("relay client is not configured");
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  std::string payload;
  if (body) {
    payload = dumpJson(*body);
    req.body = payload;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!credential.empty()) req.headers.emplace_back("Authorization", "Bearer " + credential);
  req.timeout = timeout;
  net::HttpReply resp = http_->fetch(ctx, req, reply ? kMaxResponseBytes : 0, kMaxErrorBodyBytes);
  if (!is2xx(resp.status)) throw responseError(resp);
  if (!reply || resp.status == 204) return;
  try {
    reply(decodeFirst(resp.body));
  } catch (...) {
    throw wrap("decode relay response", std::current_exception());
  }
}

void to_json(Json& j, const ClaimResult& r) {
  j = Json::object();
  put(j, "status", r.status);
  put(j, "session", r.session);
  putOmitempty(j, "position", r.position);
  putOmitempty(j, "error", r.error);
}

void from_json(const Json& j, ClaimResult& r) {
  JsonReader(j, "ClaimResult")
      .get("status", r.status)
      .get("session", r.session)
      .get("position", r.position)
      .get("error", r.error);
}

void to_json(Json& j, const ReleaseStatus& r) {
  j = Json::object();
  put(j, "status", r.status);
  put(j, "session", r.session);
  put(j, "termination_verified", r.termination_verified);
}

void from_json(const Json& j, ReleaseStatus& r) {
  JsonReader(j, "ReleaseStatus")
      .get("status", r.status)
      .get("session", r.session)
      .get("termination_verified", r.termination_verified);
}

protocol::FleetSnapshot Client::discover(const Context& ctx) const {
  protocol::FleetSnapshot snapshot;
  json(ctx, "GET", "/v12/fleet", nullptr, into(snapshot));
  return snapshot;
}

ClaimResult Client::claim(const Context& ctx, const std::string& client_id, std::chrono::nanoseconds wait) const {
  Json body = Json::object();
  body["client_id"] = client_id;
  body["wait_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  ClaimResult result;
  json(ctx, "POST", "/v12/sessions/claim", &body, into(result));
  if (result.status == "claimed" || result.status == "queued") return result;
  std::string message = result.error.empty() ? "relay did not grant or queue the claim" : result.error;
  throw ClaimRefused(message, std::move(result));
}

ClaimResult Client::release(const Context& ctx, const std::string& target, bool force) const {
  Json body = Json::object();
  body["force"] = force;
  body["target"] = target;
  ClaimResult result;
  json(ctx, "POST", "/v12/sessions/release", &body, into(result));
  return result;
}

fleetapi::ReleaseStatus Client::releaseStatus(const Context& ctx, const std::string& session_id) const {
  fleetapi::ReleaseStatus status;
  std::string escaped = boost::urls::encode(session_id, boost::urls::unreserved_chars);
  json(ctx, "GET", "/v12/sessions/release-status?session_id=" + escaped, nullptr, into(status));
  return status;
}

protocol::Machine Client::ownMachine(const Context& ctx, const std::string& device_id) const {
  protocol::Machine self;
  try {
    json(ctx, "GET", "/v12/machines/self", nullptr, into(self));
  } catch (const HTTPStatusError& e) {
    if (e.statusCode() != 404 && e.statusCode() != 405) throw;
    protocol::FleetSnapshot fleet = discover(ctx);
    for (const auto* list : {&fleet.parents, &fleet.clients}) {
      if (!*list) continue;
      for (const auto& m : **list) {
        if (m.id == device_id) return m;
      }
    }
    throw Error("enrolled machine is absent from fleet");
  }
  if (self.id != device_id) throw Error("own-machine status identity mismatch");
  return self;
}

void Client::revokeSelf(const Context& ctx) const {
  Json body = Json::object();
  json(ctx, "POST", "/v12/machines/forget", &body);
}

void Client::acknowledgeArtifact(const Context& ctx, std::string_view path) const {
  if (!startsWith(path, "/v12/artifacts/") || path.find('?') != std::string_view::npos) {
    throw Error("artifact path is not a bound v12 artifact");
  }
  Json body = Json::object();
  json(ctx, "POST", std::string(path) + "?ack=1", &body);
}

}  // namespace zorv::fleetapi
