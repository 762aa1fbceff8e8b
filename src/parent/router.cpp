#include "parent/router.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace zorv::parent {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keepInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      throw zorv::Error("invalid URL escape " + quote(bad));
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += "/";
    out += seg;
  }
  if (out.empty()) return "/";
  if (!p.empty() && p.back() == '/') out += "/";
  return out;
}

TargetParts splitTarget(std::string_view target) {
  TargetParts t;
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) {
    t.has_query = true;
    t.raw_query = std::string(target.substr(q + 1));
  }
  t.path = unescapePath(raw_path);
  return t;
}

void writePlain(net::ResponseWriter& res, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Length", std::to_string(body.size()));
  res.writeHeader(status);
  res.write(body);
}

void Router::handle(std::string method, std::string path, net::Handler handler) {
  exact_[std::move(path)].by_method[std::move(method)] = std::move(handler);
}

void Router::handlePrefix(std::string prefix, net::Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

void Router::serve(net::ServerRequest& req, net::ResponseWriter& res) const {
  const std::string& target = req.target();
  TargetParts parts;
  if (target.empty() || target.front() != '/') {
    writePlain(res, 400, "400 Bad Request");
    return;
  }
  try {
    parts = splitTarget(target);
  } catch (const std::exception& e) {
    writePlain(res, 400, std::string("400 Bad Request: ") + e.what());
    return;
  }
  auto redirect = [&](const std::string& to) {
    std::string location = escapePath(to);
    if (parts.has_query) location += "?" + parts.raw_query;
    res.setHeader("Location", location);
    writePlain(res, 301, "Moved Permanently");
  };
  std::string clean = cleanPath(parts.path);
  if (clean != parts.path) {
    redirect(clean);
    return;
  }
  if (auto it = exact_.find(clean); it != exact_.end()) {
    const auto& methods = it->second.by_method;
    std::string method = req.method();
    auto m = methods.find(method);
    if (m == methods.end() && method == "HEAD") m = methods.find("GET");
    if (m != methods.end()) {
      m->second(req, res);
      return;
    }
    std::vector<std::string> allow;
    for (const auto& [name, h] : methods) {
      allow.push_back(name);
      if (name == "GET") allow.push_back("HEAD");
    }
    std::sort(allow.begin(), allow.end());
    std::string joined;
    for (const auto& a : allow) joined += (joined.empty() ? "" : ", ") + a;
    res.setHeader("Allow", joined);
    writePlain(res, 405, "Method Not Allowed");
    return;
  }
  for (const auto& [prefix, handler] : prefixes_) {
    if (clean.size() >= prefix.size() && clean.compare(0, prefix.size(), prefix) == 0) {
      handler(req, res);
      return;
    }
    if (clean + "/" == prefix) {
      redirect(prefix);
      return;
    }
  }
  writePlain(res, 404, "404 page not found");
}

}  // namespace zorv::parent
