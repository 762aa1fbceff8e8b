#include "net/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/error.h"
#include "core/path.h"
#include "core/text.h"
#include "net/json_api.h"

namespace zorv::net {

TargetParts splitTarget(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) throw zorv::Error("invalid request target " + quote(target) + ": " + parsed.error().message());
  TargetParts t;
  t.path = std::string(parsed->path());
  t.has_query = parsed->has_query();
  if (t.has_query) t.raw_query = std::string(parsed->encoded_query());
  return t;
}

std::string escapePath(std::string_view path) {
  static constexpr auto kPathChars = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+,/:;=@");
  return boost::urls::encode(path, kPathChars);
}

std::string cleanUrlPath(std::string_view path) {
  std::string clean = cleanPath(path);
  if (!path.empty() && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::handle(std::string method, std::string path, Handler handler) {
  exact_[std::move(path)].by_method[std::move(method)] = std::move(handler);
}

void Router::handleAnyMethod(std::string path, Handler handler) { exact_[std::move(path)].any = std::move(handler); }

void Router::handlePrefix(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

void Router::setNotFound(Handler handler) { not_found_ = std::move(handler); }

void Router::setMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

void Router::reply(ResponseWriter& res, int status, std::string_view plain, const std::string& message) const {
  if (options_.json_replies) {
    writeError(res, status, message);
  } else {
    writePlain(res, status, plain);
  }
}

void Router::serve(ServerRequest& req, ResponseWriter& res) const {
  TargetParts parts;
  try {
    parts = splitTarget(req.target());
  } catch (const std::exception& e) {
    reply(res, 400, std::string("400 Bad Request: ") + e.what(), e.what());
    return;
  }
  auto redirect = [&](const std::string& to) {
    std::string location = escapePath(to);
    if (parts.has_query) location += "?" + parts.raw_query;
    res.setHeader("Location", location);
    reply(res, 301, "Moved Permanently", "moved permanently");
  };
  const std::string& path = parts.path;
  if (!options_.exact_paths) {
    std::string clean = cleanUrlPath(path);
    if (clean != path) {
      redirect(clean);
      return;
    }
  }
  const bool head_is_get = !options_.exact_paths;
  if (auto it = exact_.find(path); it != exact_.end()) {
    const Entry& entry = it->second;
    const std::string& method = req.method();
    auto m = entry.by_method.find(method);
    if (m == entry.by_method.end() && method == "HEAD" && head_is_get) m = entry.by_method.find("GET");
    if (m != entry.by_method.end()) {
      m->second(req, res);
      return;
    }
    if (entry.any) {
      entry.any(req, res);
      return;
    }
    std::vector<std::string> allow;
    for (const auto& [name, h] : entry.by_method) {
      allow.push_back(name);
      if (name == "GET" && head_is_get) allow.push_back("HEAD");
    }
    std::sort(allow.begin(), allow.end());
    res.setHeader("Allow", fmt::format("{}", fmt::join(allow, ", ")));
    if (method_not_allowed_) {
      method_not_allowed_(req, res);
    } else {
      reply(res, 405, "Method Not Allowed", "method not allowed");
    }
    return;
  }
  for (const auto& [prefix, handler] : prefixes_) {
    if (path.starts_with(prefix)) {
      handler(req, res);
      return;
    }
    if (!options_.exact_paths && path + "/" == prefix) {
      redirect(prefix);
      return;
    }
  }
  if (not_found_) {
    not_found_(req, res);
  } else {
    reply(res, 404, "404 page not found", "not found");
  }
}

}  // namespace zorv::net
