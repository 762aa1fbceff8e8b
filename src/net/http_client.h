// The one outbound HTTP/1.1 client (Beast, OpenSSL for https): streaming
// request and response bodies, the peer certificate checked against the
// system trust store (or a given CA file) and the host name, cancellation by
// a Context and time limits. The buffered call sits on the streaming one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace zorv::net {

// Resolving and connecting together, as a dialer's limit.
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10000};
// The reply's status line and header fields together.
inline constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;
// Request body pieces read from a streaming source: up to this size when
// its length is known, else the smaller one.
inline constexpr std::size_t kRequestChunkBytes = 1 << 20;
inline constexpr std::size_t kUnsizedRequestChunkBytes = 64 * 1024;
// Room of a connection's read buffer while a reply body is read: one read
// brings no more than the free room, and a buffer left at the size of the
// header would read a large body 512 bytes at a time. Given back when the
// connection goes idle.
inline constexpr std::size_t kReplyBufferBytes = 1 << 20;
// A connection whose reply was read to its end waits this long for the next
// request to the same origin; below the idle limits of the servers we talk
// to (90 s for the daemon's loopback API, 60 s for the stand-in relay).
inline constexpr std::chrono::milliseconds kIdleConnectionTimeout{30000};
// Idle connections kept per origin, and in all.
inline constexpr std::size_t kMaxIdlePerOrigin = 4;
inline constexpr std::size_t kMaxIdleConnections = 16;

using Header = std::pair<std::string, std::string>;

// A failure below HTTP (resolving, connecting, TLS, sending, receiving, a
// time limit). The message names the method and URL, like
// "Post \"http://...\": ...".
class TransportError : public Error {
 public:
  TransportError(const std::string& message, bool timeout, bool network, bool reset = false)
      : Error(message), timeout_(timeout), network_(network), reset_(reset) {}
  // A request the caller's own rule ended (a refused redirect); cause is
  // that rule's failure.
  TransportError(const std::string& message, std::exception_ptr cause)
      : Error(message, std::move(cause)), timeout_(false), network_(false), reset_(false) {}
  // A time limit of the request passed.
  bool timeout() const { return timeout_; }
  // A failed network operation (resolve, dial, read, write) rather than a
  // refused configuration such as a bad URL or an untrusted certificate.
  bool network() const { return network_; }
  // The peer reset the connection (ECONNRESET).
  bool reset() const { return reset_; }

 private:
  bool timeout_;
  bool network_;
  bool reset_;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE", "HEAD", ...
  std::string url;     // http or https; path and query are sent as written
  // Sent as given, after "Host"; nothing else is added except the body's
  // framing ("Content-Length" or chunked "Transfer-Encoding").
  std::vector<Header> headers;
  // A body held by the caller (must outlive the call) ...
  std::optional<std::string_view> body;
  // ... or one streamed from a source, with its length when known (else it
  // goes chunked). A POST without either still sends "Content-Length: 0".
  Reader* body_source = nullptr;
  std::optional<std::uint64_t> body_length;
  // The whole exchange, redirects and the reply body included; 0 = no limit.
  std::chrono::milliseconds timeout{0};
  // When set, a bodiless request follows redirects (301, 302, 303, 307, 308
  // with a Location) with the same method and headers; each is first shown
  // to this rule with the absolute new URL and the number of requests made
  // so far. The rule throws to refuse, which ends the request with a
  // TransportError carrying that failure. Unset: redirects are returned.
  std::function<void(const std::string& url, int requests_made)> redirect_rule;
};

// An open reply whose header has arrived; the body streams as it is read.
// Destroying it ends the request: the connection is closed, or kept for a
// next request when the body was read to its end.
class HttpResponse : public Reader {
 public:
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  // The status code and reason as received, e.g. "409 Conflict" (the
  // standard reason when the reply had none).
  std::string statusLine() const;
  // The reply's header fields in the order received.
  const std::vector<Header>& headers() const { return headers_; }
  // The first value of a header field (names compared without case); ""
  // when absent.
  std::string header(std::string_view name) const;
  // Reads the body; 0 at its end. Throws TransportError, or the request
  // context's error wrapped with the method and URL.
  std::size_t read(char* buf, std::size_t n) override;

  struct Exchange;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
  int status_ = 0;
  std::string reason_;
  std::vector<Header> headers_;
};

// A reply read whole, up to a limit.
struct HttpReply {
  int status = 0;
  std::string status_text;  // as HttpResponse::statusLine
  std::string body;
};

struct HttpClientOptions {
  // A PEM file of trusted CAs used instead of the system trust store (tests).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds tls_handshake_timeout = kTlsHandshakeTimeout;
  // SO_RCVBUF of each connection when above 0 (tests that make a server
  // see a caller that stopped reading).
  int receive_buffer = 0;
  // Whether a connection whose reply was read to its end serves a later
  // request to the same origin.
  bool reuse_connections = true;
};

// Safe for concurrent use. A request runs on a connection of its own: a new
// one, or an idle one whose previous reply was read to its end (a bulk
// transfer then keeps the window its connection has grown).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request (its body included) and returns once the reply's
  // final header arrived. Throws TransportError, the body source's failure,
  // or the context's error wrapped with the method and URL when ctx ends
  // first (the request is abandoned at once); an already ended ctx throws
  // its error as is.
  std::unique_ptr<HttpResponse> open(const Context& ctx, const HttpRequest& req) const;

  // open, then reads the body: up to success_body_limit bytes for a 2xx,
  // error_body_limit for any other status; the rest is left unread. Throws
  // as open and HttpResponse::read.
  HttpReply fetch(const Context& ctx, const HttpRequest& req, std::size_t success_body_limit,
                  std::size_t error_body_limit) const;

  struct Tls;
  struct Connection;
  struct Pool;

 private:
  // One request and its reply header on a connection of its own.
  std::unique_ptr<HttpResponse::Exchange> exchange(const Context& ctx, const HttpRequest& req, const std::string& url,
                                                   const std::string& op,
                                                   std::optional<Context::Clock::time_point> deadline) const;
  HttpClientOptions options_;
  mutable std::once_flag tls_once_;
  mutable std::unique_ptr<Tls> tls_;
  // Shared with the replies still open, which hand their connection back.
  std::shared_ptr<Pool> pool_;
};

}  // namespace zorv::net
