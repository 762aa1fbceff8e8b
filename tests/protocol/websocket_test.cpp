// The peer over real loopback WebSockets.
#include "protocol/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.h"
#include "protocol/websocket_server.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/joined_thread.h"
#include "support/temp_env.h"
#include "support/test_ca.h"
#include "support/websocket_server.h"

namespace zorv::protocol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Response = http::response<http::string_body>;

using TestServer = testing::TestWebSocketServer;

std::exception_ptr failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(WebSocketDialTest, RefusedHandshakeExposesStatusAndBody) {
  TestServer server;
  for (int status : {401, 403, 404, 426, 500, 503}) {
    SCOPED_TRACE(status);
    server.decide = [status](const UpgradeRequest&) -> std::optional<Response> {
      Response r{static_cast<http::status>(status), 11};
      r.body() = "  {\"error\":\"nope\"}\n";
      return r;
    };
    auto err = failure([&] { dial(Context(), server.url(), {.headers = {{"Authorization", "Bearer cred-1"}}}); });
    const auto* hs = as<HandshakeError>(err);
    ASSERT_NE(hs, nullptr) << messageOf(err);
    EXPECT_EQ(hs->status, status);
    EXPECT_EQ(hs->body, "  {\"error\":\"nope\"}\n");
    EXPECT_THAT(messageOf(err), ::testing::StartsWith("failed to WebSocket dial: "));
    EXPECT_EQ(server.lastRequest()["Authorization"], "Bearer cred-1");
    EXPECT_EQ(server.lastRequest().target(), "/v12/ws/client");
  }
  // Only the head of a long body is kept.
  server.decide = [](const UpgradeRequest&) -> std::optional<Response> {
    Response r{http::status::service_unavailable, 11};
    r.body() = std::string(5000, 'x');
    return r;
  };
  auto err = failure([&] { dial(Context(), server.url()); });
  ASSERT_NE(as<HandshakeError>(err), nullptr);
  EXPECT_EQ(as<HandshakeError>(err)->body.size(), kMaxHandshakeErrorBody);
}

// A wss server is checked against the CA file given, by DNS name and by IP
// address, and against the system's trust store without one. The server
// refuses the upgrade, so a dial that gets its status has passed TLS.
TEST(WebSocketDialTest, SecureDialTrustsTheGivenCAFile) {
  zorv::testing::TempDir dir;
  zorv::testing::LocalhostCertificates certs(dir.path());
  zorv::testing::HttpsServer server(certs.server_file, [](const zorv::testing::TestRequest&) {
    return zorv::testing::HttpsResponse{.status = 403, .body = "refused"};
  });
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::string url = "wss://" + host + ":" + std::to_string(server.port()) + "/v12/ws/parent";
    auto err = failure([&] {
      dial(Context(), url, {.headers = {{"Authorization", "Bearer cred-1"}}, .ca_file = certs.ca_file});
    });
    const auto* hs = as<HandshakeError>(err);
    ASSERT_NE(hs, nullptr) << messageOf(err);
    EXPECT_EQ(hs->status, 403);
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer cred-1");

    err = failure([&] { dial(Context(), url); });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(as<HandshakeError>(err), nullptr);
    EXPECT_THAT(messageOf(err), HasSubstr("certificate verify failed"));
  }
}

TEST(WebSocketDialTest, StalledHandshakeFailsAfterTimeLimit) {
  TestServer server;
  server.silent = true;
  auto start = std::chrono::steady_clock::now();
  auto err = failure([&] { dial(Context(), server.url(), {.headers = {}, .handshake_timeout = 100ms}); });
  EXPECT_EQ(messageOf(err), "failed to WebSocket dial: websocket handshake timed out after 100ms");
  EXPECT_EQ(as<HandshakeError>(err), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The caller's own end is reported as such.
  Context ctx = Context().withTimeout(50ms);
  err = failure([&] { dial(ctx, server.url()); });
  EXPECT_EQ(messageOf(err), "failed to WebSocket dial: context deadline exceeded");
}

TEST(WebSocketDialTest, BadURLAndClosedPort) {
  for (const char* url : {"http://127.0.0.1:1/", "ws://", "ws://user@127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    auto err = failure([&] { dial(Context(), url); });
    EXPECT_THAT(messageOf(err), ::testing::StartsWith("failed to WebSocket dial: "));
  }
  // A port nobody listens on: an ordinary transport failure.
  tcp::endpoint free_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = a.local_endpoint();
  }
  auto err = failure([&] { dial(Context(), "ws://127.0.0.1:" + std::to_string(free_port.port()) + "/"); });
  EXPECT_THAT(messageOf(err), HasSubstr("refused"));
  EXPECT_EQ(as<HandshakeError>(err), nullptr);
}

struct Pair {
  TestServer server;
  std::shared_ptr<Peer> client;
  std::shared_ptr<Connection> far;
  Pair() {
    client = std::make_shared<Peer>(dial(Context(), server.url()));
    far = server.next();
  }
  ~Pair() {
    client->conn->closeNow();
    if (far) far->closeNow();
  }
};

std::string envelopeOfSize(std::size_t size) {
  std::string head = R"({"version":12,"type":"file.chunk","payload":")";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(WebSocketPeerTest, InboundLimitIsSixteenMiB) {
  Pair p;
  ASSERT_NE(p.far, nullptr);
  testing::JoinedThread exact([&] { failure([&] { p.far->writeText(Context(), envelopeOfSize(kMaxMessageBytes)); }); },
                              [&] { p.far->closeNow(); });
  Envelope e = p.client->read(Context());
  exact.join();
  EXPECT_EQ(e.type, "file.chunk");
  EXPECT_EQ(encodeEnvelope(e).size() + 1, kMaxMessageBytes);

  // The far side reads meanwhile, as the relay's read loop would.
  std::exception_ptr closed;
  std::thread far_reader([&] { closed = failure([&] { p.far->readMessage(Context().withTimeout(20s)); }); });
  std::thread writer([&] { failure([&] { p.far->writeText(Context(), envelopeOfSize(kMaxMessageBytes + 1)); }); });
  auto err = failure([&] { p.client->read(Context().withTimeout(20s)); });
  EXPECT_THAT(messageOf(err), ::testing::StartsWith("failed to read JSON message: "));
  far_reader.join();
  writer.join();
  ASSERT_NE(as<ConnectionClosed>(closed), nullptr) << messageOf(closed);
  EXPECT_EQ(as<ConnectionClosed>(closed)->code, kCloseTooBig);
}

TEST(WebSocketPeerTest, NonJSONClosesWith1007) {
  Pair p;
  ASSERT_NE(p.far, nullptr);
  testing::JoinedThread far_reader([&] {
    auto closed = failure([&] { p.far->readMessage(Context().withTimeout(10s)); });
    ASSERT_NE(as<ConnectionClosed>(closed), nullptr) << messageOf(closed);
    EXPECT_EQ(as<ConnectionClosed>(closed)->code, kCloseInvalidPayload);
    EXPECT_EQ(as<ConnectionClosed>(closed)->reason, "failed to unmarshal JSON");
  }, [&] { p.far->closeNow(); });
  p.far->writeText(Context(), "hello there\n");
  auto err = failure([&] { p.client->read(Context()); });
  EXPECT_THAT(messageOf(err), ::testing::StartsWith("failed to read JSON message: failed to unmarshal JSON: "));
  far_reader.join();
}

TEST(WebSocketPeerTest, MessagesBothWaysAndGoingAwayClose) {
  Pair p;
  ASSERT_NE(p.far, nullptr);
  p.client->writeMessage(Context(), "hello", "", Json{{"role", "parent"}});
  EXPECT_EQ(p.far->readMessage(Context()), "{\"version\":12,\"type\":\"hello\",\"payload\":{\"role\":\"parent\"}}\n");
  p.far->writeText(Context(), R"({"version":12,"type":"exec.ready","request_id":"r"})");
  EXPECT_EQ(p.client->read(Context()).request_id, "r");

  std::thread far_reader([&] {
    auto closed = failure([&] { p.far->readMessage(Context().withTimeout(10s)); });
    ASSERT_NE(as<ConnectionClosed>(closed), nullptr) << messageOf(closed);
    EXPECT_EQ(as<ConnectionClosed>(closed)->code, kCloseGoingAway);
    EXPECT_EQ(as<ConnectionClosed>(closed)->reason, "parent stopped");
  });
  p.client->conn->close(Context().withTimeout(5s), kCloseGoingAway, "parent stopped");
  far_reader.join();
  EXPECT_NE(failure([&] { p.client->writeMessage(Context(), "hello", "", Json::object()); }), nullptr);
}

TEST(WebSocketPeerTest, CancelledReadDropsConnection) {
  Pair p;
  ASSERT_NE(p.far, nullptr);
  auto err = failure([&] { p.client->read(Context().withTimeout(30ms)); });
  EXPECT_EQ(messageOf(err), "failed to read JSON message: context deadline exceeded");
  EXPECT_NE(failure([&] { p.far->readMessage(Context().withTimeout(10s)); }), nullptr);
}

// Both ends read and write at once from several threads while the far end
// pings: every message arrives whole and in order, and pongs sent in the
// middle of a burst of writes break nothing.
TEST(WebSocketPeerTest, BusyBothWaysWithPingsKeepsEveryMessage) {
  Pair p;
  ASSERT_NE(p.far, nullptr);
  constexpr int kMessages = 200;
  auto body = [](int i) { return std::string(static_cast<std::size_t>(1 + (i * 7919) % 40000), static_cast<char>('a' + i % 26)); };
  auto text = [&](int i) { return encodeEnvelope(newEnvelope("forward.data", std::to_string(i), Json{{"b", body(i)}})) + "\n"; };

  Context stop;  // ends the pinger's last wait for a pong
  std::vector<std::string> far_got, near_got;
  // A failed read below ends them all; the counts then tell what was lost.
  auto drop = [&] {
    stop.cancel();
    p.far->closeNow();
    p.client->conn->closeNow();
  };
  testing::JoinedThread far_reader([&] {
    failure([&] {
      for (int i = 0; i < kMessages; ++i) far_got.push_back(p.far->readMessage(Context().withTimeout(60s)));
    });
  }, drop);
  testing::JoinedThread far_writer([&] {
    failure([&] {
      for (int i = 0; i < kMessages; ++i) p.far->writeText(Context().withTimeout(60s), text(i));
    });
  }, drop);
  testing::JoinedThread far_pinger([&] {
    while (!stop.done()) {
      if (failure([&] { p.far->ping(stop.withTimeout(10s)); })) return;
    }
  }, drop);
  testing::JoinedThread near_writer([&] {
    failure([&] {
      for (int i = 0; i < kMessages; ++i) {
        p.client->writeMessage(Context().withTimeout(60s), "forward.data", std::to_string(i), Json{{"b", body(i)}});
      }
    });
  }, drop);
  for (int i = 0; i < kMessages; ++i) near_got.push_back(encodeEnvelope(p.client->read(Context().withTimeout(60s))) + "\n");
  near_writer.join();
  far_writer.join();
  far_reader.join();
  stop.cancel();
  far_pinger.join();
  ASSERT_EQ(near_got.size(), static_cast<std::size_t>(kMessages));
  ASSERT_EQ(far_got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(near_got[i], text(i)) << i;
    ASSERT_EQ(far_got[i], text(i)) << i;
  }
}

// A read or write that waits is woken at once by whichever ends it: the
// caller's context, or the connection dropped from another thread.
TEST(WebSocketPeerTest, WaitingCallsEndWhenDroppedOrCancelled) {
  struct Case {
    const char* name;
    bool cancel;  // else dropped from another thread
  };
  for (const Case& c : {Case{"dropped", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_NE(p.far, nullptr);
    Context ctx;
    std::exception_ptr err;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      err = failure([&] { p.client->conn->readMessage(ctx); });
      ended = true;
    });
    // The read is waiting in the kernel by now or soon; either way it ends.
    EXPECT_FALSE(testing::eventually([&] { return ended.load(); }, 50ms));
    if (c.cancel) {
      ctx.cancel();
    } else {
      p.client->conn->closeNow();
    }
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }, 10s));
    reader.join();
    if (c.cancel) EXPECT_EQ(messageOf(err), "context canceled");
    else EXPECT_NE(err, nullptr);
    EXPECT_NE(failure([&] { p.client->conn->writeText(Context(), "x"); }), nullptr);
  }
}

TEST(WebSocketPeerTest, KeepAliveClosesWhenPongsStop) {
  Pair p;
  ASSERT_NE(p.far, nullptr);
  p.client->keep_alive_interval = 20ms;
  p.client->keep_alive_timeout = 2s;  // generous: a loaded machine must not miss a pong while the far side reads

  // The far side answers pings only while it reads; it stops after a few hellos.
  std::atomic<int> hellos{0};
  std::thread far_reader([&] {
    while (hellos.load() < 3) {
      if (failure([&] { p.far->readMessage(Context().withTimeout(10s)); })) return;
      ++hellos;
    }
  });
  std::exception_ptr read_err;
  std::thread reader([&] { read_err = failure([&] { p.client->read(Context()); }); });

  auto err = failure([&] {
    p.client->keepAlive(Context().withTimeout(20s), [&](const Context& c) {
      p.client->writeMessage(c, "hello", "", Json::object());
    });
  });
  EXPECT_THAT(messageOf(err), ::testing::StartsWith("connection health check: "));
  EXPECT_GE(hellos.load(), 3);
  reader.join();
  EXPECT_THAT(messageOf(read_err), ::testing::StartsWith("failed to read JSON message: "));
  p.far->closeNow();
  far_reader.join();
}

}  // namespace
}  // namespace zorv::protocol
