// A blocking HTTP call for tests on the project's client, keeping the reply's
// status, headers and body as they came.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/text.h"
#include "net/http_client.h"

namespace zorv::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // the transport's failure, if any

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (toLowerAscii(k) == toLowerAscii(name)) return v;
    }
    return "";
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (toLowerAscii(k) == toLowerAscii(name)) return true;
    }
    return false;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  long timeout_ms = 60000;
  // Called with each piece of the body; return false to hang up.
  std::function<bool(const std::string&)> on_data;
  // SO_RCVBUF of the socket when above 0: a caller that stops reading then
  // holds up the server's writes soon.
  int receive_buffer = 0;
};

inline HttpReply httpDo(const HttpCall& call) {
  static const net::HttpClient kShared;
  std::optional<net::HttpClient> own;
  if (call.receive_buffer > 0) {
    net::HttpClientOptions options;
    options.receive_buffer = call.receive_buffer;
    own.emplace(options);
  }
  const net::HttpClient& http = own ? *own : kShared;
  HttpReply reply;
  net::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  for (const auto& line : call.headers) {
    auto colon = line.find(':');
    req.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
  }
  if (call.body) req.body = *call.body;
  req.timeout = std::chrono::milliseconds(call.timeout_ms);
  try {
    auto res = http.open(Context(), req);
    reply.status = res->status();
    reply.headers = res->headers();
    std::string buf(1 << 16, '\0');
    for (;;) {
      std::size_t n = res->read(buf.data(), buf.size());
      if (n == 0) break;
      std::string piece(buf.data(), n);
      reply.body += piece;
      if (call.on_data && !call.on_data(piece)) break;
    }
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

}  // namespace zorv::testing
