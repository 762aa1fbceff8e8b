// A small HTTP/1.1 server for loopback control APIs: Beast on one Asio
// io_context, each connection served by a thread of its own that runs
// blocking handlers. Handlers see a request context that ends when the
// caller goes away, stream request bodies in and replies out piece by piece.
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

namespace zorv::parent {

using namespace std::chrono_literals;

// Time allowed for the header of a connection's first request.
inline constexpr std::chrono::nanoseconds kReadHeaderTimeout = 10s;
// An idle keep-alive connection is closed after this.
inline constexpr std::chrono::nanoseconds kIdleTimeout = 90s;
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Once a stopping server has asked its handlers to end, how long it waits
// before it closes their connections under them.
inline constexpr std::chrono::nanoseconds kHandlerExitGrace = 2s;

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
  // connection fails.
  virtual std::size_t ReadBody(char* buf, std::size_t n) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the reply; changes after the header was sent are ignored.
  virtual std::vector<Header>& headers() = 0;
  void SetHeader(std::string name, std::string value);
  // Sets the status; the header goes out with the first Write or Flush, or
  // when the handler returns.
  virtual void WriteHeader(int status) = 0;
  // Sends bytes at once (status 200 when none was set). Without a
  // Content-Length header the reply is chunked. Returns false when the
  // connection failed; later writes are dropped.
  virtual bool Write(std::string_view data) = 0;
  // Sends the header if it has not gone out yet.
  virtual bool Flush() = 0;
  virtual bool header_sent() const = 0;
  // Ends the reply unfinished: the connection is closed when the handler
  // returns, so the caller sees a cut-off reply rather than a complete one.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host:port (a host name is resolved; the first
  // address is used). Returns the bound address as host:port. Throws Error
  // with the resolver's or the system's failure.
  std::string Listen(const std::string& address);

  // Accepts and serves until Shutdown or Close. Throws Error when accepting
  // fails for another reason.
  void Serve();

  // Stops accepting, closes idle connections and waits until the requests in
  // progress have finished or ctx ends.
  void Shutdown(const Context& ctx);

  // Ends every request context, closes every connection and waits for the
  // handlers (those still running after a short grace lose their
  // connection). Idempotent.
  void Close();

  struct Impl;  // defined in the source file only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::parent
