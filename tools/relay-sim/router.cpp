#include "tools/relay-sim/router.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_path.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <mutex>

#include "core/crypto.h"
#include "core/error.h"
#include "core/text.h"

namespace zorv::relaysim {

namespace {

// A route pattern's segments, as written ("{id}" is no valid path segment).
std::vector<std::string> patternSegments(std::string_view pattern) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= pattern.size();) {
    std::size_t end = std::min(pattern.find('/', start), pattern.size());
    if (end > start) out.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> splitPath(const std::string& path) {
  auto segments = boost::urls::parse_path(path);
  if (!segments) throw HttpError(400, "invalid path " + quote(path) + ": " + segments.error().message());
  std::vector<std::string> out;
  for (auto segment : *segments) {
    if (!segment.empty()) out.push_back(segment.decode());
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) throw HttpError(400, "invalid query " + quote(query) + ": " + parsed.error().message());
  std::map<std::string, std::string> out;
  // Decoded as a form: "+" is a space.
  for (auto param : boost::urls::params_view(*parsed, boost::urls::encoding_opts(true))) {
    if (param.key.empty() && !param.has_value) continue;
    out.emplace(std::move(param.key), std::move(param.value));
  }
  return out;
}

Json Request::json() const {
  try {
    return parseJson(body);
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("invalid JSON body: ") + e.what());
  }
}

std::string Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::string Request::bodySha256() const { return body_sha256.empty() ? sha256Hex(body) : body_sha256; }

namespace {

// A few chunks' worth: one uploading and one downloading per connection.
constexpr std::size_t kKeptBodyRooms = 4;
// Smaller bodies cost little to allocate afresh.
constexpr std::size_t kBodyRoomMinBytes = 1 << 20;

std::mutex body_rooms_mu;
std::vector<std::string> body_rooms;

}  // namespace

std::string takeBodyRoom() {
  std::lock_guard lock(body_rooms_mu);
  if (body_rooms.empty()) return {};
  std::string room = std::move(body_rooms.back());
  body_rooms.pop_back();
  room.clear();
  return room;
}

void giveBodyRoom(std::string&& body) {
  if (body.capacity() < kBodyRoomMinBytes) return;
  std::lock_guard lock(body_rooms_mu);
  if (body_rooms.size() < kKeptBodyRooms) body_rooms.push_back(std::move(body));
}

Response Response::json(int status, const Json& body) {
  Response r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

Response Response::error(int status, const std::string& message) {
  return json(status, Json{{"error", message}});
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  return r;
}

void Router::add(const std::string& method, const std::string& pattern, Auth auth, Handler handler) {
  routes_.push_back(Route{method, pattern, patternSegments(pattern), auth, std::move(handler)});
}

bool Router::match(const Route& r, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>& params) {
  if (r.segments.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segments[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = segments[i];
    } else if (p != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Response Router::handle(Request& req) const {
  std::vector<std::string> segments;
  try {
    segments = splitPath(req.path);
  } catch (const HttpError& e) {
    return Response::error(e.status, e.what());
  }
  const Route* route = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match(r, segments, params)) continue;
    path_known = true;
    if (r.method != req.method) continue;
    route = &r;
    req.params = std::move(params);
    break;
  }
  if (!route) {
    return path_known ? Response::error(405, "method not allowed") : Response::error(404, "not found");
  }
  if (route->auth == Auth::kMachine) {
    std::string authz = req.header("authorization");
    std::optional<std::string> who;
    if (startsWith(authz, "Bearer ")) who = auth_(authz.substr(7));
    if (!who) return Response::error(401, "invalid machine credential");
    req.caller_id = *who;
  }
  for (const auto& f : filters_) {
    if (auto r = f(route->pattern, req)) return *r;
  }
  try {
    return route->handler(req);
  } catch (const HttpError& e) {
    return Response::error(e.status, e.what());
  } catch (const std::exception& e) {
    return Response::error(400, e.what());
  }
}

}  // namespace zorv::relaysim
