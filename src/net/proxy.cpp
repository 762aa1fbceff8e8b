#include "net/proxy.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/io.h"
#include "core/text.h"
#include "net/http_client.h"

namespace zorv::net {

namespace {

// Pieces of a streamed reply: as large as one read of a bulk body brings,
// or smaller for a short or unsized one.
constexpr std::size_t kReplyChunkBytes = kReplyBufferBytes;
constexpr std::size_t kUnsizedReplyChunkBytes = 64 * 1024;

bool hopByHop(const std::string& lower) {
  static const char* names[] = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                                "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"};
  for (const char* n : names) {
    if (lower == n) return true;
  }
  return false;
}

// Header names that the Connection header marks as hop-by-hop.
std::vector<std::string> connectionTokens(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (toLowerAscii(k) != "connection") continue;
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      auto tok = trimSpace(std::string_view(v).substr(i, j - i));
      if (!tok.empty()) out.push_back(toLowerAscii(tok));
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

}  // namespace

void proxyRequest(const Context& ctx, ServerRequest& req, ResponseWriter& res, const std::string& url,
                  const ProxyOptions& options) {
  static const HttpClient kHttp;
  HttpRequest out;
  out.method = req.method();
  out.url = url;
  auto tokens = connectionTokens(req.headers());
  bool has_body = false;
  std::optional<std::uint64_t> body_size;
  for (const auto& [k, v] : req.headers()) {
    std::string lower = toLowerAscii(k);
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
    if (dropHeader(lower, tokens) || lower == "host" || (options.drop && options.drop(lower))) continue;
    out.headers.emplace_back(k, v);
  }
  out.headers.insert(out.headers.end(), options.add.begin(), options.add.end());
  // Read as the outbound request goes out.
  RequestBody body(req);
  if (has_body) {
    out.body_source = &body;
    out.body_length = body_size;
  }

  auto reply = kHttp.open(ctx, out);
  auto reply_tokens = connectionTokens(reply->headers());
  auto& headers = res.headers();
  headers.clear();
  for (const auto& [k, v] : reply->headers()) {
    if (!dropHeader(toLowerAscii(k), reply_tokens)) headers.emplace_back(k, v);
  }
  res.writeHeader(reply->status());
  if (!res.flush()) {
    res.abort();
    return;
  }
  std::size_t piece = kUnsizedReplyChunkBytes;
  try {
    std::string length = reply->header("Content-Length");
    if (!length.empty()) piece = std::clamp<std::size_t>(std::stoull(length), 1, kReplyChunkBytes);
  } catch (...) {
  }
  std::string buf(piece, '\0');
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

}  // namespace zorv::net
