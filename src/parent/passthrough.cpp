#include "parent/passthrough.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.h"
#include "net/http_client.h"
#include "net/proxy.h"

namespace zorv::parent {

namespace {

std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// The segment rule of the feedback and tunnel rows.
bool segmentRule(std::string_view path, size_t min, size_t max, std::vector<std::string_view>& p) {
  if (!relayPathClean(path)) return false;
  p = pieces(path);
  return p.size() >= min && p.size() <= max && p[0].empty() && p[1] == "v12";
}

struct ExactRow {
  std::string_view method;
  std::string_view path;
  std::string_view label;
};
constexpr ExactRow kExactRows[] = {
    {"GET", "/v12/fleet", "fleet.discover"},
    {"GET", "/v12/updates/latest", "update.latest"},
    {"GET", "/v12/sessions/release-status", "session.release_status"},
    {"GET", "/v12/operations/status", "operation.status"},
    {"POST", "/v12/enrollment/approve", "enrollment.approve"},
    {"POST", "/v12/machines/update", "machine.update"},
    {"POST", "/v12/sessions/claim", "session.claim"},
    {"POST", "/v12/sessions/release", "session.release"},
    {"POST", "/v12/machines/pause", "machine.pause"},
    {"POST", "/v12/artifacts", "artifact.create"},
};
constexpr std::string_view kArtifactPrefix = "/v12/artifacts/";

const ExactRow* exactRow(std::string_view method, std::string_view path) {
  for (const auto& row : kExactRows) {
    if (row.method == method && row.path == path) return &row;
  }
  return nullptr;
}

bool artifactTransfer(std::string_view method, std::string_view path) {
  return startsWith(path, kArtifactPrefix) && (method == "GET" || method == "POST" || method == "PUT");
}

}  // namespace

bool relayPathClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  auto p = pieces(path);
  for (size_t i = 1; i < p.size(); ++i) {
    auto seg = p[i];
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (seg.find('\\') != std::string_view::npos || seg.find('%') != std::string_view::npos) return false;
  }
  return true;
}

bool allowedFeedbackRelayEndpoint(std::string_view method, std::string_view path) {
  std::vector<std::string_view> p;
  if (!segmentRule(path, 3, 6, p) || p[2] != "feedback") return false;
  switch (p.size()) {
    case 3:
      return method == "GET" || method == "POST";
    case 4:
      return method == "GET" && p[3] != "read";
    case 5:
      return method == "POST" && p[4] == "attachments";
    default:
      return (method == "PUT" || method == "POST") && p[4] == "attachments";
  }
}

bool allowedTunnelRelayEndpoint(std::string_view method, std::string_view path) {
  std::vector<std::string_view> p;
  if (!segmentRule(path, 3, 5, p)) return false;
  if (p[2] == "tunnels") {
    switch (p.size()) {
      case 3:
        return method == "GET" || method == "POST";
      case 4:
        if (p[3] == "cancel-request") return method == "POST";
        return method == "GET" || method == "DELETE";
      default:
        return method == "POST" && (p[4] == "token" || p[4] == "heartbeat" || p[4] == "stop");
    }
  }
  if (p[2] == "tunnel-domains") {
    switch (p.size()) {
      case 3:
        return method == "GET" || method == "POST";
      case 4:
        return method == "DELETE";
      default:
        return method == "POST" && p[4] == "primary";
    }
  }
  return false;
}

bool allowedRelayEndpoint(std::string_view method, std::string_view path) {
  if (!relayPathClean(path)) return false;
  return exactRow(method, path) || artifactTransfer(method, path) || allowedFeedbackRelayEndpoint(method, path) ||
         allowedTunnelRelayEndpoint(method, path);
}

std::string relayEndpointLabel(std::string_view method, std::string_view path) {
  if (startsWith(path, kRelayPrefix)) path.remove_prefix(kRelayPrefix.size());
  if (const auto* row = exactRow(method, path)) return std::string(row->label);
  if (allowedFeedbackRelayEndpoint(method, path)) {
    auto n = pieces(path).size();
    if (n >= 5) return "feedback.attachment";
    return method == "POST" ? "feedback.submit" : "feedback.read";
  }
  if (allowedTunnelRelayEndpoint(method, path)) {
    auto p = pieces(path);
    if (p[2] == "tunnel-domains") return "tunnel.domain";
    if (path == "/v12/tunnels/cancel-request") return "tunnel.cancel_request";
    if (p.size() == 5) return "tunnel." + std::string(p[4]);
    if (method == "GET") return "tunnel.inspect";
    if (method == "POST") return "tunnel.start";
    return "tunnel.remove";
  }
  if (artifactTransfer(method, path)) return "artifact.transfer";
  return "unsupported";
}

std::string relayFailureCause(const Context& caller, const std::exception_ptr& failure) {
  if (caller.done()) return is<DeadlineExceeded>(caller.err()) ? "caller_deadline" : "caller_cancelled";
  if (is<Canceled>(failure)) return "upstream_cancelled";
  if (is<DeadlineExceeded>(failure)) return "upstream_deadline";
  if (const auto* t = as<net::TransportError>(failure)) {
    if (t->reset()) return "connection_reset";
    if (t->timeout()) return "transport_timeout";
  }
  return "transport_error";
}

void proxyRelayRequest(const Context& ctx, net::ServerRequest& req, net::ResponseWriter& res, const std::string& url,
                       const std::string& credential) {
  net::ProxyOptions options;
  // The caller's credential and forwarding claims never reach the relay.
  options.drop = [](std::string_view lower) {
    return lower == "authorization" || lower == "expect" || lower == "forwarded" || startsWith(lower, "x-forwarded-");
  };
  options.add = {{"Authorization", "Bearer " + credential}};
  net::proxyRequest(ctx, req, res, url, options);
}

}  // namespace zorv::parent
