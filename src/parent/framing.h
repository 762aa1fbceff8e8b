// The NDJSON stream of one pending request on the control API.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/httpserver.h"
#include "parent/pending.h"

namespace zorv::parent {

// Writes the NDJSON reply of one pending request until a terminal type,
// "error", the end of the queue or the end of the caller's request (which
// calls cancel).
void stream(net::ServerRequest& req, net::ResponseWriter& res, EventQueue& events, const std::vector<std::string>& terminal,
            const std::function<void()>& cancel);

}  // namespace zorv::parent
