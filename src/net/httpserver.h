// A small HTTP/1.1 server for loopback APIs: Beast on one Asio io_context.
// Request headers are read on the io thread; each request then runs its
// blocking handler on a thread of its own, which reads the body and writes
// the reply on the socket itself. Handlers see a request context
// that ends when the caller goes away, stream request bodies in and replies
// out piece by piece. No exception from one connection ends the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/log.h"
#include "net/tcp.h"

namespace zorv::net {

using namespace std::chrono_literals;

// Time allowed for the header of a connection's first request.
inline constexpr std::chrono::nanoseconds kReadHeaderTimeout = 10s;
// An idle keep-alive connection is closed after this.
inline constexpr std::chrono::nanoseconds kIdleTimeout = 90s;
// Each read of a request body must bring bytes within this, so a caller
// that stops sending does not hold its request forever.
inline constexpr std::chrono::nanoseconds kBodyReadTimeout = 30s;
// A request's body must have arrived within this of its header (or, for a
// connection's first request, of the connection's start), however steadily
// it trickles in. Loopback bodies are at most a few MiB, passed on as they
// come, even to a slow uplink.
inline constexpr std::chrono::nanoseconds kRequestTimeout = 5min;
// Room of a connection's read buffer while a body is read: one read brings
// no more than the free room.
inline constexpr std::size_t kBodyBufferBytes = 1 << 20;
// Beast keeps a header field's name and value in at most 65535 bytes each and
// throws beyond that; the whole header stays below so a long line is a 431.
inline constexpr std::size_t kMaxHeaderBytes = 60 * 1024;
// Open connections at most; when full, the one that has waited longest for
// a request header makes room for the new one.
inline constexpr std::size_t kMaxConnections = 1024;
// Connections beyond the cap, while every connection has a request in
// progress, kept for the requests that say whether the server lives; any
// other request on one of them is answered 503.
inline constexpr std::size_t kReservedConnections = 16;
// A request that ends with its body unread takes what the caller still sends
// for this long before its connection closes, so the caller sees the reply
// rather than a reset.
inline constexpr std::chrono::nanoseconds kLingerTime = 2s;
// Once a stopping server has asked its handlers to end, how long it waits
// before it closes their connections under them.
inline constexpr std::chrono::nanoseconds kHandlerExitGrace = 2s;

struct ServerLimits {
  std::chrono::nanoseconds read_header_timeout = kReadHeaderTimeout;
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  std::chrono::nanoseconds body_read_timeout = kBodyReadTimeout;
  std::chrono::nanoseconds request_timeout = kRequestTimeout;
  std::size_t max_connections = kMaxConnections;
  // Paths (without query) still served on the reserved connections; empty
  // keeps none.
  std::vector<std::string> reserved_paths;
};

using Header = std::pair<std::string, std::string>;

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;
  virtual const std::string& method() const = 0;
  // The request target as received ("/path?query").
  virtual const std::string& target() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  // The first value of a header (names compared without letter case); ""
  // when absent.
  std::string header(std::string_view name) const;
  // Ends when the caller's connection closes or the server stops.
  virtual const Context& context() const = 0;
  // Reads up to n bytes of the body; 0 at its end. Throws Error when the
  // connection fails, no byte came within the body read timeout or the body
  // has not arrived within the request timeout.
  virtual std::size_t readBody(char* buf, std::size_t n) = 0;
};

// A request's body as a stream, for the readers in core/io.h.
class RequestBody : public Reader {
 public:
  explicit RequestBody(ServerRequest& req) : req_(req) {}
  // Throws as ServerRequest::readBody.
  std::size_t read(char* buf, std::size_t n) override { return req_.readBody(buf, n); }

 private:
  ServerRequest& req_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the reply; changes after the header was sent are ignored.
  virtual std::vector<Header>& headers() = 0;
  void setHeader(std::string name, std::string value);
  // Sets the status; the header goes out with the first write or flush, or
  // when the handler returns.
  virtual void writeHeader(int status) = 0;
  // Sends bytes at once (status 200 when none was set). Without a
  // Content-Length header the reply is chunked. Returns false when the
  // connection failed; later writes are dropped.
  virtual bool write(std::string_view data) = 0;
  // Sends the header if it has not gone out yet. Returns false when the
  // connection failed.
  virtual bool flush() = 0;
  virtual bool headerSent() const = 0;
  // Ends the reply unfinished: the connection is closed when the handler
  // returns, so the caller sees a cut-off reply rather than a complete one.
  virtual void abort() = 0;
  // Hands the connection's socket to the handler, which then speaks on it
  // itself (a WebSocket upgrade): nothing more is written and the server
  // forgets the connection. Throws Error when the reply has begun or the
  // request was not read to its end, or bytes past it were already read.
  virtual UniqueFd takeConnection() = 0;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  // Failures inside a connection are logged to logger and end only that
  // connection.
  explicit HttpServer(Handler handler, ServerLimits limits = {}, Logger logger = Logger::discard());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host:port as listenTcp does. Returns the bound
  // address as host:port. Throws as listenTcp.
  std::string listen(const std::string& address);

  // Accepts and serves until shutdown or close. Throws Error when accepting
  // fails for another reason.
  void serve();

  // Stops accepting, closes idle connections and waits until the requests in
  // progress have finished or ctx ends.
  void shutdown(const Context& ctx);

  // Ends every request context, closes every connection and waits for the
  // handlers (those still running after a short grace lose their
  // connection). Idempotent.
  void close();

  struct Impl;  // defined in the source file only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::net
