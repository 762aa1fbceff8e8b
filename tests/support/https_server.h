// An HTTPS/1.1 server on 127.0.0.1 for the updater's download tests: one
// request per connection, answered by a handler that can also cut a body
// short or stall after the header. Requests are recorded in order.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/http_server.h"

namespace zorv::testing {

struct HttpsResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body;
  // Sends only this many bytes of the body (its full length is announced)
  // and then closes or, with stall, holds the connection open.
  std::optional<std::size_t> send_only{};
  bool stall = false;
};

class HttpsServer : public LoopbackTestServer {
 public:
  using Handler = std::function<HttpsResponse(const TestRequest&)>;

  HttpsServer(const std::string& chain_and_key, Handler handler)
      : handler_(std::move(handler)), tls_(boost::asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(chain_and_key);
    tls_.use_private_key_file(chain_and_key, boost::asio::ssl::context::pem);
    start();
  }
  ~HttpsServer() { stop(); }

  // By host name, so the certificate's DNS name is what the client checks.
  std::string origin() const { return "https://localhost:" + std::to_string(port()); }

 private:
  void serve(boost::asio::ip::tcp::socket& sock) override {
    namespace http = boost::beast::http;
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket&> stream(sock, tls_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> msg;
    http::read(stream, buf, msg, ec);
    if (!ec) answer(stream, msg);
  }

  template <typename Stream, typename Message>
  void answer(Stream& stream, const Message& msg) {
    TestRequest req = testRequestOf(msg);
    record(req);
    HttpsResponse out = handler_(req);
    std::string head = "HTTP/1.1 " + std::to_string(out.status) + " " + statusReason(out.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : out.headers) {
      head += k + ": " + v + "\r\n";
      if (toLowerAscii(k) == "content-length") has_length = true;
    }
    if (!has_length) head += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    std::size_t n = out.send_only ? std::min(*out.send_only, out.body.size()) : out.body.size();
    boost::system::error_code ec;
    // The body as it is: a joined copy of a package costs seconds.
    boost::asio::write(stream, boost::asio::buffer(head), ec);
    if (!ec) boost::asio::write(stream, boost::asio::buffer(out.body.data(), n), ec);
    if (ec) return;
    if (out.stall) {
      waitForStop();
      return;
    }
    if (!out.send_only) stream.shutdown(ec);
  }

  Handler handler_;
  boost::asio::ssl::context tls_;
};

}  // namespace zorv::testing
