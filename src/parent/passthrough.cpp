#include "parent/passthrough.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.h"
#include "net/http_client.h"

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
  return starts_with(path, kArtifactPrefix) && (method == "GET" || method == "POST" || method == "PUT");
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
  if (starts_with(path, kRelayPrefix)) path.remove_prefix(kRelayPrefix.size());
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

namespace {

bool hopByHop(const std::string& lower) {
  static const char* names[] = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                                "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"};
  for (const char* n : names) {
    if (lower == n) return true;
  }
  return false;
}

// Header names that the Connection header marks as hop-by-hop.
std::vector<std::string> connectionTokens(const std::vector<net::Header>& headers) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (to_lower_ascii(k) != "connection") continue;
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      auto tok = trim_space(std::string_view(v).substr(i, j - i));
      if (!tok.empty()) out.push_back(to_lower_ascii(tok));
      i = j + 1;
    }
  }
  return out;
}

bool dropHeader(const std::string& lower, const std::vector<std::string>& tokens) {
  if (hopByHop(lower)) return true;
  for (const auto& t : tokens) {
    if (lower == t) return true;
  }
  return false;
}

// The caller's request body, read as the outbound request goes out.
class CallerBody : public Reader {
 public:
  explicit CallerBody(net::ServerRequest& req) : req_(req) {}
  std::size_t read(char* buf, std::size_t n) override { return req_.readBody(buf, n); }

 private:
  net::ServerRequest& req_;
};

constexpr std::size_t kReplyChunkBytes = 64 * 1024;

}  // namespace

void proxyRelayRequest(const Context& ctx, net::ServerRequest& req, net::ResponseWriter& res, const std::string& url,
                       const std::string& credential) {
  static const net::HttpClient http;
  net::HttpRequest out;
  out.method = req.method();
  out.url = url;
  auto tokens = connectionTokens(req.headers());
  bool has_body = false;
  std::optional<std::uint64_t> body_size;
  for (const auto& [k, v] : req.headers()) {
    std::string lower = to_lower_ascii(k);
    if (lower == "content-length") {
      has_body = true;
      try {
        body_size = std::stoull(v);
      } catch (...) {
        body_size.reset();
      }
      continue;
    }
    if (lower == "transfer-encoding") has_body = true;
    if (dropHeader(lower, tokens) || lower == "host" || lower == "authorization" || lower == "expect" ||
        lower == "forwarded" || starts_with(lower, "x-forwarded-")) {
      continue;
    }
    out.headers.emplace_back(k, v);
  }
  out.headers.emplace_back("Authorization", "Bearer " + credential);
  CallerBody body(req);
  if (has_body) {
    out.body_source = &body;
    out.body_length = body_size;
  }

  auto reply = http.open(ctx, out);
  auto reply_tokens = connectionTokens(reply->headers());
  auto& headers = res.headers();
  headers.clear();
  for (const auto& [k, v] : reply->headers()) {
    if (!dropHeader(to_lower_ascii(k), reply_tokens)) headers.emplace_back(k, v);
  }
  res.writeHeader(reply->status());
  if (!res.flush()) {
    res.abort();
    return;
  }
  std::string buf(kReplyChunkBytes, '\0');
  try {
    for (;;) {
      std::size_t n = reply->read(buf.data(), buf.size());
      if (n == 0) return;
      if (!res.write(std::string_view(buf.data(), n))) break;
    }
  } catch (...) {
  }
  // The reply began; a failure now can only cut it short.
  res.abort();
}

}  // namespace zorv::parent
