// The outbound HTTP client against loopback servers: what reaches the server,
// how replies stream and are cut at their limits, cancellation and time
// limits, and the TLS checks with a certificate authority made by the test.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/io.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/temp_env.h"
#include "support/test_ca.h"

namespace zorv::net {
namespace {

using namespace std::chrono_literals;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// A source that hands out its text in small pieces, so a body goes out in
// several writes.
class PieceReader : public Reader {
 public:
  explicit PieceReader(std::string text) : text_(std::move(text)) {}
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t take = std::min({n, std::size_t(7), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

TEST(HttpClientTest, RequestsReachTheServerAsWritten) {
  TestServer server([](const TestRequest&) { return TestResponse(200, "", "ok"); });
  HttpClient http;
  PieceReader streamed("a body longer than one piece of seven bytes");
  PieceReader sized("0123456789");
  struct Case {
    std::string name;
    HttpRequest req;
    std::string content_length;  // "-" when absent
    std::string transfer_encoding;
    std::string body;
  };
  std::vector<Case> cases = {
      {"get", {.method = "GET", .url = server.url() + "/v12/fleet?x=1"}, "-", "", ""},
      {"post without body", {.method = "POST", .url = server.url() + "/p"}, "0", "", ""},
      {"delete without body", {.method = "DELETE", .url = server.url() + "/d"}, "-", "", ""},
      {"put with body",
       {.method = "PUT", .url = server.url() + "/u", .headers = {{"X-ZORV-SHA256", "abc"}}, .body = "chunk"},
       "5",
       "",
       "chunk"},
      {"streamed, length unknown",
       {.method = "POST", .url = server.url() + "/s", .body_source = &streamed},
       "-",
       "chunked",
       "a body longer than one piece of seven bytes"},
      {"streamed, length known",
       {.method = "PUT", .url = server.url() + "/k", .body_source = &sized, .body_length = 10},
       "10",
       "",
       "0123456789"},
      // Written exactly: no dot-segment removal, no re-encoding.
      {"raw target", {.method = "GET", .url = server.url() + "/a/../b%2Fc?q=%zz#frag"}, "-", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto reply = http.fetch(Context(), c.req, 100, 100);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    ASSERT_TRUE(server.waitForRequests(i + 1));
    const TestRequest got = server.requests()[i];
    EXPECT_EQ(got.method, c.req.method);
    std::string url_tail = c.req.url.substr(server.url().size());
    EXPECT_EQ(got.target, url_tail.substr(0, url_tail.find('#')));
    EXPECT_EQ(got.header("host"), server.url().substr(7));
    EXPECT_EQ(got.hasHeader("content-length") ? got.header("content-length") : "-", c.content_length);
    EXPECT_EQ(got.header("transfer-encoding"), c.transfer_encoding);
    EXPECT_EQ(got.body, c.body);
    // Nothing is added beyond the host and the body's framing.
    EXPECT_FALSE(got.hasHeader("accept"));
    EXPECT_FALSE(got.hasHeader("user-agent"));
    EXPECT_FALSE(got.hasHeader("expect"));
  }
  EXPECT_EQ(server.requests()[3].header("x-zorv-sha256"), "abc");
}

TEST(HttpClientTest, RepliesStreamAndStopAtTheirLimits) {
  std::string big(300000, 'x');
  TestServer server([&](const TestRequest& r) {
    if (r.path() == "/conflict") return TestResponse(409, "Taken Already", "{\"error\":\"claimed\"}");
    if (r.path() == "/bare") return TestResponse(404, "", "");
    TestResponse ok(200, "", big);
    ok.headers = {{"X-ZORV-Request-ID", "req_1"}};
    return ok;
  });
  HttpClient http;

  auto res = http.open(Context(), {.method = "GET", .url = server.url() + "/big"});
  EXPECT_EQ(res->status(), 200);
  EXPECT_EQ(res->statusLine(), "200 OK");
  EXPECT_EQ(res->header("x-zorv-request-id"), "req_1");
  EXPECT_EQ(readAll(*res), big);
  EXPECT_EQ(res->read(big.data(), 10), 0u);  // stays at its end

  struct Case {
    std::string path;
    std::size_t success_limit, error_limit;
    int status;
    std::string status_text;
    std::size_t body_size;
  };
  for (const auto& c : std::vector<Case>{{"/big", 1000, 5, 200, "200 OK", 1000},
                                         {"/big", 0, 5, 200, "200 OK", 0},
                                         {"/big", 1 << 20, 0, 200, "200 OK", big.size()},
                                         {"/conflict", 0, 8, 409, "409 Taken Already", 8},
                                         {"/bare", 10, 10, 404, "404 Not Found", 0}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.success_limit));
    auto reply = http.fetch(Context(), {.method = "GET", .url = server.url() + c.path}, c.success_limit, c.error_limit);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.status_text, c.status_text);
    EXPECT_EQ(reply.body.size(), c.body_size);
  }
}

TEST(HttpClientTest, CancellationAndTimeLimitsEndAWaitingRequest) {
  TestServer server([](const TestRequest&) {
    TestResponse slow(200, "", "late");
    slow.delay = 20s;
    return slow;
  });
  HttpClient http;
  HttpRequest req{.method = "POST", .url = server.url() + "/slow", .body = "{}"};

  // The caller's context: its error, wrapped with the method and URL.
  Context ctx;
  std::jthread canceller([&] {
    server.waitForRequests(1);
    ctx.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  try {
    http.open(ctx, req);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_TRUE(is<Canceled>(std::current_exception()));
    EXPECT_EQ(std::string(e.what()), "Post " + quote(req.url) + ": context canceled");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The request's own limit: a timeout TransportError.
  req.timeout = 300ms;
  started = std::chrono::steady_clock::now();
  try {
    http.fetch(Context(), req, 10, 10);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.timeout());
    EXPECT_TRUE(e.network());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // An ended context never sends.
  std::size_t sent = server.requestCount();
  Context gone;
  gone.cancel();
  EXPECT_EQ(testing::message([&] { http.open(gone, req); }), "context canceled");
  EXPECT_EQ(server.requestCount(), sent);
}

TEST(HttpClientTest, AConnectionServesAnotherRequestOnlyAfterACompleteReply) {
  TestServer server([](const TestRequest& r) {
    return TestResponse(200, "", std::string(r.path() == "/big" ? 300000 : 2, 'x'));
  });
  HttpClient http;
  auto fetch = [&](HttpRequest req) {
    req.url = server.url() + req.url;
    auto reply = http.fetch(Context(), req, 1 << 20, 1 << 20);
    EXPECT_EQ(reply.status, 200);
  };
  PieceReader streamed("a body in pieces");
  struct Step {
    std::string name;
    std::function<void()> run;
    std::size_t connections;  // accepted by the server after the step
  };
  const std::vector<Step> steps = {
      {"first request", [&] { fetch({.method = "GET", .url = "/a"}); }, 1},
      {"bodies both ways",
       [&] {
         fetch({.method = "PUT", .url = "/u", .body = "chunk"});
         fetch({.method = "POST", .url = "/s", .body_source = &streamed});
         fetch({.method = "GET", .url = "/big"});
       },
       1},
      {"reply left unread",
       [&] {
         auto res = http.open(Context(), {.method = "GET", .url = server.url() + "/big"});
         char some[10];
         EXPECT_GT(res->read(some, sizeof some), 0u);
       },
       1},
      {"after an unread reply", [&] { fetch({.method = "GET", .url = "/a"}); }, 2},
      {"caller asks for the close",
       [&] { fetch({.method = "GET", .url = "/a", .headers = {{"Connection", "close"}}}); },
       2},
      {"after the close", [&] { fetch({.method = "GET", .url = "/a"}); }, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(server.connectionCount(), step.connections);
  }

  HttpClient dialing({.reuse_connections = false});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dialing.fetch(Context(), {.method = "GET", .url = server.url() + "/a"}, 10, 10).status, 200);
  }
  EXPECT_EQ(server.connectionCount(), 5u);
}

// Answers the first request of each connection, then drops the connection:
// at once, or when the next request arrives, unanswered.
class OneReplyServer : public testing::LoopbackTestServer {
 public:
  explicit OneReplyServer(bool wait_for_next) : wait_for_next_(wait_for_next) { start(); }
  ~OneReplyServer() override { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int dropped() const { return dropped_; }

 private:
  void serve(boost::asio::ip::tcp::socket& sock) override {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(sock, buf, req, ec);
    if (!ec) {
      record(testing::testRequestOf(req));
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "one";
      res.keep_alive(true);
      res.prepare_payload();
      http::write(sock, res, ec);
    }
    if (!ec && wait_for_next_) {
      http::request<http::string_body> next;
      http::read(sock, buf, next, ec);
    }
    sock.close(ec);
    ++dropped_;
  }

  bool wait_for_next_;
  std::atomic<int> dropped_{0};
};

TEST(HttpClientTest, AKeptConnectionTheServerDroppedIsNotTrusted) {
  HttpClient http;
  auto fetch = [&](const OneReplyServer& server, const std::string& method) {
    return http.fetch(Context(), {.method = method, .url = server.url() + "/x", .body = "{}"}, 10, 10).body;
  };
  {
    // Closed while idle: noticed before the next request goes out.
    OneReplyServer server(false);
    EXPECT_EQ(fetch(server, "POST"), "one");
    ASSERT_TRUE(testing::eventually([&] { return server.dropped() == 1; }));
    EXPECT_EQ(fetch(server, "POST"), "one");
    EXPECT_EQ(server.connectionCount(), 2u);
  }
  {
    // Closed as the request arrived: a request that may go twice goes again
    // on a new connection; a POST's failure reaches the caller.
    OneReplyServer server(true);
    EXPECT_EQ(fetch(server, "PUT"), "one");
    EXPECT_EQ(fetch(server, "PUT"), "one");
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_THROW(fetch(server, "POST"), TransportError);
    EXPECT_EQ(server.connectionCount(), 2u);
  }
}

TEST(HttpClientTest, FailuresBelowHttpAreTransportErrors) {
  // A port that was just free: connecting is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string refused = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/x";
  probe.close();
  HttpClient http;
  try {
    http.open(Context(), {.method = "GET", .url = refused});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.network());
    EXPECT_FALSE(e.timeout());
    EXPECT_EQ(std::string(e.what()).rfind("Get " + quote(refused) + ": dial tcp 127.0.0.1:", 0), 0u) << e.what();
  }
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1:80/x", "http://127.0.0.1/a b", "http://u:p@127.0.0.1/"}) {
    SCOPED_TRACE(url);
    try {
      http.open(Context(), {.method = "GET", .url = url});
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
      EXPECT_FALSE(e.network());
    }
  }
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyUnderTheCallersRule) {
  TestServer server([](const TestRequest& r) {
    if (r.path() == "/end") return TestResponse(200, "", "arrived " + r.header("x-kept"));
    TestResponse moved(302, "", "");
    moved.headers.emplace_back("Location", r.path() == "/a" ? "/b?q=1" : "/end");
    return moved;
  });
  HttpClient http;
  HttpRequest req{.method = "GET", .url = server.url() + "/a", .headers = {{"X-Kept", "yes"}}};

  // Without a rule the redirect is the reply.
  EXPECT_EQ(http.fetch(Context(), req, 100, 100).status, 302);

  std::vector<std::pair<std::string, int>> seen;
  req.redirect_rule = [&](const std::string& url, int requests) { seen.emplace_back(url, requests); };
  auto reply = http.fetch(Context(), req, 100, 100);
  EXPECT_EQ(reply.body, "arrived yes");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{server.url() + "/b?q=1", 1}, {server.url() + "/end", 2}}));

  // A refusal ends the request, carrying the rule's failure; the refused
  // location is never asked for.
  std::size_t before = server.requestCount();
  req.redirect_rule = [](const std::string&, int) { throw Error("not there"); };
  try {
    http.open(Context(), req);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "Get " + quote(server.url() + "/a") + ": not there");
    EXPECT_FALSE(e.network());
    EXPECT_TRUE(e.cause());
  }
  EXPECT_EQ(server.requestCount(), before + 1);

  // A request with a body is never sent again.
  std::string body = "x";
  HttpRequest post{.method = "POST", .url = server.url() + "/a", .body = body};
  post.redirect_rule = [](const std::string&, int) { ADD_FAILURE() << "followed"; };
  EXPECT_EQ(http.fetch(Context(), post, 100, 100).status, 302);
}

// --- TLS ---------------------------------------------------------------------

using testing::CertPtr;
using testing::KeyPtr;
using testing::newCert;
using testing::newKey;
using testing::writePem;

// Answers each connection's one request with "secure" over TLS, or, with
// silent set, accepts and never speaks.
class TlsServer {
 public:
  TlsServer(const std::string& chain_and_key, bool silent) : tls_(boost::asio::ssl::context::tls_server) {
    if (!silent) {
      tls_.use_certificate_chain_file(chain_and_key);
      tls_.use_private_key_file(chain_and_key, boost::asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this, silent] {
      for (;;) {
        boost::asio::ip::tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stopping_) return;
        if (silent) {
          held_.push_back(std::move(sock));
          continue;
        }
        boost::beast::ssl_stream<boost::asio::ip::tcp::socket&> stream(sock, tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) continue;
        boost::beast::flat_buffer buf;
        boost::beast::http::request<boost::beast::http::string_body> req;
        boost::beast::http::read(stream, buf, req, ec);
        if (ec) continue;
        boost::beast::http::response<boost::beast::http::string_body> res{boost::beast::http::status::ok, 11};
        res.body() = "secure";
        res.keep_alive(false);  // one request per connection
        res.prepare_payload();
        boost::beast::http::write(stream, res, ec);
        stream.shutdown(ec);
      }
    });
  }
  ~TlsServer() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket waker(io_);
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  unsigned short port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::jthread thread_;
};

TEST(HttpClientTlsTest, PeerCertificateIsCheckedAgainstTheTrustedCAsAndTheHost) {
  testing::TempDir dir;
  KeyPtr ca_key = newKey();
  CertPtr ca = newCert(ca_key.get(), "zorv test CA", nullptr, nullptr, true, "");
  KeyPtr leaf_key = newKey();
  CertPtr for_ip = newCert(leaf_key.get(), "127.0.0.1", ca_key.get(), ca.get(), false, "IP:127.0.0.1");
  CertPtr for_other = newCert(leaf_key.get(), "other", ca_key.get(), ca.get(), false, "DNS:other.example");
  writePem(dir / "ca.pem", ca.get(), nullptr);
  writePem(dir / "ip.pem", for_ip.get(), leaf_key.get());
  writePem(dir / "other.pem", for_other.get(), leaf_key.get());

  TlsServer good(dir / "ip.pem", false);
  TlsServer wrong_host(dir / "other.pem", false);
  auto url = [](const TlsServer& s) { return "https://127.0.0.1:" + std::to_string(s.port()) + "/v12/fleet"; };

  HttpClient trusting({.ca_file = dir / "ca.pem"});
  auto reply = trusting.fetch(Context(), {.method = "GET", .url = url(good)}, 100, 100);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "secure");

  struct Case {
    std::string name;
    const HttpClient& client;
    const TlsServer& server;
    std::string detail;
  };
  HttpClient system_store;
  for (const auto& c : std::vector<Case>{{"unknown CA", system_store, good, "unable to get local issuer certificate"},
                                         {"other host", trusting, wrong_host, "IP address mismatch"}}) {
    SCOPED_TRACE(c.name);
    try {
      c.client.fetch(Context(), {.method = "GET", .url = url(c.server)}, 100, 100);
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
      EXPECT_FALSE(e.network());  // refused, not a network failure to retry
      EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
    }
  }
}

TEST(HttpClientTlsTest, HandshakeHasATimeLimit) {
  TlsServer silent("", true);
  HttpClient http({.tls_handshake_timeout = 300ms});
  auto started = std::chrono::steady_clock::now();
  try {
    http.open(Context(), {.method = "GET", .url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.timeout()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace zorv::net
