// The libcurl transport under every relay request: one easy handle per
// request, a connection pool shared by the copies of one client, time limits
// and cancellation by a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zorv::fleetapi {

// A failure below HTTP (resolving, connecting, sending, receiving, the time
// limit). The message names the method and URL, like "Post \"http://...\": ...".
class TransportError : public Error {
 public:
  TransportError(const std::string& message, bool timeout, bool network)
      : Error(message), timeout_(timeout), network_(network) {}
  bool timeout() const { return timeout_; }
  // A failed network operation (resolve, dial, read, write) rather than a
  // refused configuration such as a bad URL or an untrusted certificate.
  bool network() const { return network_; }

 private:
  bool timeout_;
  bool network_;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  bool has_body = false;
  std::string_view body;  // must outlive the call
  std::chrono::milliseconds timeout{30000};
  // Bytes of the reply body kept for a 2xx and for any other status; reading
  // stops there (0 = the body is not read at all).
  std::size_t success_body_limit = 0;
  std::size_t error_body_limit = 0;
};

struct HttpResponse {
  int status = 0;
  // The status line's code and reason as received, e.g. "409 Conflict".
  std::string status_text;
  std::string body;
};

// Shared by reference between copies of a client; safe for concurrent use.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request and reads the reply body within the request's limits.
  // Throws TransportError, or the context's error wrapped with the method and
  // URL when ctx ends first (the request is abandoned at once).
  HttpResponse perform(const Context& ctx, const HttpRequest& req) const;

 private:
  struct Share;
  std::unique_ptr<Share> share_;
};

}  // namespace zorv::fleetapi
