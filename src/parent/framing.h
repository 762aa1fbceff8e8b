// The JSON framing every control route shares: request bodies, JSON and
// error replies, and the NDJSON stream of one pending request.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/httpserver.h"
#include "parent/pending.h"

namespace zorv::parent {

// Request bodies of the control API are decoded from at most this much.
inline constexpr std::size_t kMaxControlBody = 8 * 1024 * 1024;

// A control request body whose first JSON value does not end within
// kMaxControlBody.
class BodyTooLarge : public zorv::Error {
 public:
  BodyTooLarge() : Error("request body too large") {}
};

// Request body decoding of the control API: the first JSON value within
// 8 MiB, members the record does not define refused. Throws BodyTooLarge
// when the body goes on past 8 MiB without a complete value, else the
// decoder's error.
Json decodeJSON(net::ServerRequest& req, std::initializer_list<std::string_view> members);
// The reply to a body decodeJSON refused: 413 for BodyTooLarge (a short
// message rather than the decoder's, which would quote the input), else 400
// with the decoder's message.
void writeDecodeError(net::ResponseWriter& res, const std::exception_ptr& err);
// A JSON reply with "Cache-Control: no-store".
void writeJSON(net::ResponseWriter& res, int status, const Json& value);
// {"error": message} with the status.
void writeError(net::ResponseWriter& res, int status, const std::string& message);
// One "error" envelope line on a started NDJSON stream.
void encodeProtocolError(net::ResponseWriter& res, const std::string& message);

// Writes the NDJSON reply of one pending request until a terminal type,
// "error", the end of the queue or the end of the caller's request (which
// calls cancel).
void stream(net::ServerRequest& req, net::ResponseWriter& res, EventQueue& events, const std::vector<std::string>& terminal,
            const std::function<void()>& cancel);

}  // namespace zorv::parent
