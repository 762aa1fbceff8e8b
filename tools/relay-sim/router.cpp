#include "router.h"

#include <mutex>

#include "core/crypto.h"
#include "core/error.h"
#include "core/text.h"

namespace zorv::relaysim {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(percentDecode(std::string_view(path).substr(start, end - start), false));
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view part = std::string_view(query).substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = percentDecode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1), true);
      out.emplace(std::move(key), std::move(value));
    }
    start = end + 1;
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
  routes_.push_back(Route{method, pattern, splitPath(pattern), auth, std::move(handler)});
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
  auto segments = splitPath(req.path);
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
