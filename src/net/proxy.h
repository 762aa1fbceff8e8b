// The one streaming HTTP proxy: a request received by the loopback server
// passed on to another address, and the reply streamed back, both less
// hop-by-hop headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "net/httpserver.h"

namespace zorv::net {

struct ProxyOptions {
  // Whether a caller's header (its name in lower case) stays behind, besides
  // the hop-by-hop ones, "Host" and the body framing; empty: none.
  std::function<bool(std::string_view lower)> drop;
  // Added to the forwarded request.
  std::vector<Header> add;
};

// Forwards req to url (escaped path and query included) and streams both
// bodies; the reply, error statuses included, goes to res. Throws
// TransportError, the caller's body failure or ctx's error when no reply
// could be obtained; nothing has then been written to res. A reply that
// fails after it began is cut short (res.abort()) without throwing.
void proxyRequest(const Context& ctx, ServerRequest& req, ResponseWriter& res, const std::string& url,
                  const ProxyOptions& options = {});

}  // namespace zorv::net
