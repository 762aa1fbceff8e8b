#include "parent/passthrough.h"

#include <curl/curl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"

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
  if (const auto* t = as<RelayTransportError>(failure)) {
    if (t->reset) return "connection_reset";
    if (t->timeout) return "transport_timeout";
  }
  return "transport_error";
}

namespace {

std::once_flag curl_once;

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

struct ProxyState {
  const Context* ctx = nullptr;
  net::ServerRequest* req = nullptr;
  net::ResponseWriter* res = nullptr;
  int status = 0;
  std::vector<net::Header> headers;
  bool reply_started = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* st = static_cast<ProxyState*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with(line, "HTTP/")) {
    st->headers.clear();
    auto sp = line.find(' ');
    st->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    if (st->status >= 200) {
      auto tokens = connectionTokens(st->headers);
      auto& out = st->res->headers();
      out.clear();
      for (auto& [k, v] : st->headers) {
        if (!dropHeader(to_lower_ascii(k), tokens)) out.emplace_back(k, v);
      }
      st->res->writeHeader(st->status);
      st->reply_started = true;
      if (!st->res->flush()) return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    st->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_space(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* st = static_cast<ProxyState*>(ud);
  if (!st->res->write(std::string_view(data, size * n))) return 0;
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* st = static_cast<ProxyState*>(ud);
  try {
    return st->req->readBody(buf, size * n);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<ProxyState*>(ud);
  return st->ctx->done() ? 1 : 0;
}

}  // namespace

void proxyRelayRequest(const Context& ctx, net::ServerRequest& req, net::ResponseWriter& res, const std::string& url,
                       const std::string& credential) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw RelayTransportError("curl_easy_init failed", false, false);
  CURL* h = curl.get();

  const std::string& method = req.method();
  auto tokens = connectionTokens(req.headers());
  bool has_body = false;
  curl_off_t body_size = -1;
  bool has_accept = false;
  std::vector<std::string> lines;
  auto add = [&](std::string line) { lines.push_back(std::move(line)); };
  for (const auto& [k, v] : req.headers()) {
    std::string lower = to_lower_ascii(k);
    if (lower == "content-length") {
      has_body = true;
      try {
        body_size = static_cast<curl_off_t>(std::stoll(v));
      } catch (...) {
        body_size = -1;
      }
      continue;
    }
    if (lower == "transfer-encoding") has_body = true;
    if (dropHeader(lower, tokens) || lower == "host" || lower == "authorization" || lower == "expect" ||
        lower == "forwarded" || starts_with(lower, "x-forwarded-")) {
      continue;
    }
    if (lower == "accept") has_accept = true;
    add(k + ": " + v);
  }
  add("Authorization: Bearer " + credential);
  add("Expect:");
  if (!has_accept) add("Accept:");
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_owner(list, curl_slist_free_all);

  ProxyState st;
  st.ctx = &ctx;
  st.req = &req;
  st.res = &res;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, body_size);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    if (!st.reply_started) {
      // A reply without a final status line cannot be passed on.
      throw RelayTransportError("relay reply ended before its header", false, false);
    }
    return;
  }
  if (st.reply_started) {
    res.abort();
    return;
  }
  ctx.throw_if_done();
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  throw RelayTransportError(std::string(method) + " relay: " + curl_easy_strerror(rc), os_errno == ECONNRESET,
                            rc == CURLE_OPERATION_TIMEDOUT);
}

}  // namespace zorv::parent
