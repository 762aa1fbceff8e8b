// The JSON framing every control route shares: request bodies, JSON and
// error replies, and the NDJSON stream of one pending request.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "parent/httpserver.h"
#include "parent/pending.h"

namespace zorv::parent {

// Request bodies of the control API are decoded from at most this much.
inline constexpr std::size_t kMaxControlBody = 8 * 1024 * 1024;

// Request body decoding of the control API: the first JSON value within
// 8 MiB, members the record does not define refused. Throws the decoder's
// error.
Json decodeJSON(ServerRequest& req, std::initializer_list<std::string_view> members);
// A JSON reply with "Cache-Control: no-store".
void writeJSON(ResponseWriter& res, int status, const Json& value);
// {"error": message} with the status.
void writeError(ResponseWriter& res, int status, const std::string& message);
// One "error" envelope line on a started NDJSON stream.
void encodeProtocolError(ResponseWriter& res, const std::string& message);

// Writes the NDJSON reply of one pending request until a terminal type,
// "error", the end of the queue or the end of the caller's request (which
// calls cancel).
void stream(ServerRequest& req, ResponseWriter& res, EventQueue& events, const std::vector<std::string>& terminal,
            const std::function<void()>& cancel);

}  // namespace zorv::parent
