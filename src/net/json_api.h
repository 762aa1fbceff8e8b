// The replies and request bodies of loopback JSON APIs: bodies read up to a
// bound, JSON and error replies, short plain-text replies.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "net/httpserver.h"

namespace zorv::net {

// Request bodies are decoded from at most this much unless an API says less.
inline constexpr std::size_t kMaxJsonBody = 8 * 1024 * 1024;

// A request body whose first JSON value does not end within its bound.
class BodyTooLarge : public zorv::Error {
 public:
  BodyTooLarge() : Error("request body too large") {}
};

// What readBodyUpTo read: at most limit bytes, and whether the body goes on.
struct BoundedBody {
  std::string bytes;
  bool over = false;
};
// Reads the body up to limit bytes (one more to see whether it goes on).
// Throws the request's read failure.
BoundedBody readBodyUpTo(ServerRequest& req, std::size_t limit);

// The first JSON value of the body (null when empty). Throws BodyTooLarge
// when the body goes on past limit without a complete value, else the read's
// or the parser's error.
Json readJsonBody(ServerRequest& req, std::size_t limit = kMaxJsonBody);

// readJsonBody for a record: a JSON object (or null) whose members are all
// among members. Throws as readJsonBody, "request body must be a JSON
// object", or "unknown field <quoted name>".
Json decodeJSON(ServerRequest& req, std::initializer_list<std::string_view> members, std::size_t limit = kMaxJsonBody);

// A JSON reply with "Cache-Control: no-store".
void writeJSON(ResponseWriter& res, int status, const Json& value);
// {"error": message} with the status.
void writeError(ResponseWriter& res, int status, const std::string& message);
// The reply to a body decodeJSON refused: 413 for BodyTooLarge (a short
// message rather than the parser's, which would quote the input), else 400
// with the failure's message.
void writeDecodeError(ResponseWriter& res, const std::exception_ptr& err);
// A short plain-text reply.
void writePlain(ResponseWriter& res, int status, std::string_view text);

}  // namespace zorv::net
