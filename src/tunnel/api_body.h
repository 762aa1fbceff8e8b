// Reading the bodies of the supervisor's loopback API and its error replies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/httpserver.h"

namespace zorv::tunnel {

inline Json errorBody(std::string_view message) { return Json{{"error", message}}; }

// Writes one reply of the loopback API: compact JSON and a newline, never cached.
inline void localJSON(net::ResponseWriter& w, int status, const Json& value) {
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(dumpJson(value) + "\n");
}

// The first JSON value of the body, read no further than limit bytes; null
// when the body is empty, breaks off, runs past the limit or is no valid
// JSON, or when it does not decode into T.
template <typename T>
std::optional<T> readBody(net::ServerRequest& req, std::size_t limit) {
  std::string body;
  try {
    char buf[4096];
    while (body.size() < limit) {
      std::size_t n = req.readBody(buf, std::min(sizeof buf, limit - body.size()));
      if (n == 0) break;
      body.append(buf, n);
    }
    T out{};
    fromJsonValue(parseFirstJson(body), out, "request");
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zorv::tunnel
