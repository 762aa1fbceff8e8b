// The relay pass-through: which relay endpoints local commands may reach
// with the parent's own credential, and the streaming proxy that carries
// them. Admission is decided on the decoded relay path, which must be in
// clean form, so an encoded dot segment or separator cannot smuggle a
// request past the allow-list.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "fleetapi/machine_access.h"
#include "net/httpserver.h"

namespace zorv::parent {

inline constexpr std::string_view kRelayPrefix = fleetapi::kRelayPassThrough;

// "/" followed by segments that are non-empty, neither "." nor "..", and
// free of "\" and "%".
bool relayPathClean(std::string_view path);

// Whether the pair passes the feedback rows, or the tunnel and tunnel-domain
// rows, of the allow-list.
bool allowedFeedbackRelayEndpoint(std::string_view method, std::string_view path);
bool allowedTunnelRelayEndpoint(std::string_view method, std::string_view path);

// The whole admission: clean relay path, then the exact rows, the artifact
// prefix, the feedback rows and the tunnel rows.
bool allowedRelayEndpoint(std::string_view method, std::string_view path);

// The endpoint label of a pair for the failure log line ("fleet.discover",
// "unsupported", ...); strips the prefix when the path still carries it.
std::string relayEndpointLabel(std::string_view method, std::string_view path);

// Why the relay could not answer: the caller's context first, then the kind
// of failure ("caller_cancelled", "caller_deadline", "upstream_cancelled",
// "upstream_deadline", "connection_reset", "transport_timeout",
// "transport_error").
std::string relayFailureCause(const Context& caller, const std::exception_ptr& failure);

// Forwards the request to url (relay origin, escaped path and query) with
// the credential in place of the caller's and streams both bodies. The
// relay's reply, error statuses included, goes to res unchanged less
// hop-by-hop headers. Throws net::TransportError, the caller's body failure
// or the context's error when no reply could be obtained; nothing has then
// been written to res. A reply that fails after it began is cut short
// (res.abort()) without throwing.
void proxyRelayRequest(const Context& ctx, net::ServerRequest& req, net::ResponseWriter& res, const std::string& url,
                       const std::string& credential);

}  // namespace zorv::parent
