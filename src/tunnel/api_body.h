// Reading the request bodies of the supervisor's loopback API, and its error bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "net/httpserver.h"
#include "net/json_api.h"

namespace zorv::tunnel {

inline Json errorBody(std::string_view message) { return Json{{"error", message}}; }

// The first JSON value of the body, read no further than limit bytes; null
// when the body is empty, breaks off, runs past the limit or is no valid
// JSON, or when it does not decode into T.
template <typename T>
std::optional<T> readBody(net::ServerRequest& req, std::size_t limit) {
  try {
    T out{};
    fromJsonValue(net::readJsonBody(req, limit), out, "request");
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zorv::tunnel
