// The server's limits against callers that misbehave: oversized headers,
// stalled bodies, more connections than it keeps, bodies nobody reads.
#include "net/httpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/raw_connection.h"

namespace zorv::net {
namespace {

using testing::httpDo;
using testing::RawConnection;

struct HttpServerLimitsTest : ::testing::Test {
  ServerLimits limits;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  std::string base;
  std::uint16_t port = 0;
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> body_errors;

  // "/refuse" and "/health" answer without reading the body; anything else
  // echoes it.
  void start() {
    server = std::make_unique<HttpServer>(
        [this](ServerRequest& req, ResponseWriter& res) {
          ++handled;
          if (req.target().rfind("/health", 0) == 0) {
            res.setHeader("Content-Length", "3");
            res.write("ok\n");
            return;
          }
          if (req.target() == "/refuse") {
            res.setHeader("Content-Length", "4");
            res.writeHeader(413);
            res.write("big\n");
            return;
          }
          std::string body;
          std::vector<char> buf(1 << 16);
          try {
            while (std::size_t n = req.readBody(buf.data(), buf.size())) body.append(buf.data(), n);
          } catch (const std::exception& e) {
            std::lock_guard lock(mu);
            body_errors.push_back(e.what());
            throw;
          }
          res.setHeader("Content-Length", std::to_string(body.size()));
          res.write(body);
        },
        limits);
    auto bound = server->listen("127.0.0.1:0");
    base = "http://" + bound;
    port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (!server) return;
    server->close();
    serving.join();
  }
  bool answers() { return httpDo({.method = "POST", .url = base + "/", .body = "hi", .timeout_ms = 10000}).body == "hi"; }
};

TEST_F(HttpServerLimitsTest, OversizedHeaderIsAnswered431AndServingGoesOn) {
  start();
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "X-N" + std::to_string(i) + ": 0123456789012345678901234567890\r\n";
  struct Case {
    const char* name;
    std::string lines;
    const char* status_line;
  } cases[] = {
      // Past what one field of the parser holds: this used to end the process.
      {"one line of 70,000 bytes", "X-A: " + std::string(70000, 'a') + "\r\n", "HTTP/1.1 431 "},
      {"one line just past the limit", "X-A: " + std::string(kMaxHeaderBytes, 'a') + "\r\n", "HTTP/1.1 431 "},
      {"many short lines", many, "HTTP/1.1 431 "},
      {"a long line within the limit", "X-A: " + std::string(kMaxHeaderBytes - 100, 'a') + "\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    ASSERT_TRUE(conn.ok());
    conn.send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" + c.lines + "\r\n");
    auto reply = conn.readUntilClosed();
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 80);
    EXPECT_TRUE(answers());
  }
  EXPECT_EQ(handled.load(), 1 + 4);  // the fitting header and the four checks
}

TEST_F(HttpServerLimitsTest, BodyThatStallsIsCutOffWhileOneThatTricklesIsRead) {
  limits.body_read_timeout = std::chrono::milliseconds(500);
  start();
  RawConnection stalled(port);
  ASSERT_TRUE(stalled.ok());
  stalled.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx");

  RawConnection trickling(port);
  ASSERT_TRUE(trickling.ok());
  trickling.send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 6\r\n\r\n");
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    trickling.send(std::string(1, c));
  }
  auto trickled = trickling.readUntilClosed();
  EXPECT_EQ(trickled.rfind("HTTP/1.1 200 ", 0), 0u) << trickled;
  EXPECT_EQ(trickled.substr(trickled.size() - 6), "abcdef");

  auto start = std::chrono::steady_clock::now();
  auto reply = stalled.readUntilClosed(std::chrono::seconds(20));
  EXPECT_TRUE(stalled.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
  std::lock_guard lock(mu);
  EXPECT_EQ(body_errors, std::vector<std::string>{"read request body: timed out waiting for the caller"});
}

// Every byte in time for the read before it, but the whole body never.
TEST_F(HttpServerLimitsTest, BodyThatDripsIsCutAtTheRequestTimeLimit) {
  limits.request_timeout = std::chrono::seconds(1);
  start();
  RawConnection dripping(port);
  ASSERT_TRUE(dripping.ok());
  dripping.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  for (int i = 0; i < 600 && !dripping.closed(); ++i) {
    dripping.send("x");
    dripping.readUntilClosed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(dripping.closed());
  std::lock_guard lock(mu);
  EXPECT_EQ(body_errors, std::vector<std::string>{"read request body: the request took longer than its time limit"});
}

// Requests in progress on every connection the server keeps: a caller may
// still learn whether it lives, and is told why anything else is refused.
TEST_F(HttpServerLimitsTest, FullServerStillAnswersReservedPaths) {
  limits.max_connections = 2;
  limits.body_read_timeout = std::chrono::hours(1);
  limits.reserved_paths = {"/health"};
  start();
  std::vector<RawConnection> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back(port);
    ASSERT_TRUE(busy.back().ok());
    busy.back().send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx");
  }
  ASSERT_TRUE(testing::eventually([&] { return handled == 2; }));
  for (int i = 0; i < 2; ++i) {
    auto health = httpDo({.method = "GET", .url = base + "/health?probe=1", .timeout_ms = 10000});
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_EQ(health.body, "ok\n");
  }
  auto other = httpDo({.method = "POST", .url = base + "/", .body = "hi", .timeout_ms = 10000});
  EXPECT_EQ(other.status, 503) << other.error;
  busy.clear();
  EXPECT_TRUE(testing::eventually([&] { return answers(); }));
}

TEST_F(HttpServerLimitsTest, FullServerClosesTheConnectionThatWaitedLongestForItsHeader) {
  limits.max_connections = 4;
  start();
  std::vector<RawConnection> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back(port);
    ASSERT_TRUE(waiting.back().ok());
    waiting.back().send("GET / HTTP/1.1\r\n");
    // Accepted in this order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answers());
  waiting.front().readUntilClosed(std::chrono::seconds(10));
  EXPECT_TRUE(waiting.front().closed());
  waiting.back().readUntilClosed(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiting.back().closed());
}

TEST_F(HttpServerLimitsTest, CallerSendingABodyNobodyReadsStillGetsTheReply) {
  start();
  for (std::size_t size : {std::size_t{10}, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    auto r = httpDo({.method = "POST", .url = base + "/refuse", .body = std::string(size, 'x')});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "big\n");
    // The connection ends with its unread rest: a caller that took it for
    // kept would lose its next request there.
    EXPECT_EQ(r.header("Connection"), "close");
  }
  EXPECT_TRUE(answers());
}

// A server closed before its serving thread got going (a cancelled start)
// must not leave that thread waiting for an io thread that has stopped.
TEST(HttpServerTest, ServeCalledAfterCloseReturns) {
  HttpServer server([](ServerRequest&, ResponseWriter&) {}, ServerLimits{});
  server.listen("127.0.0.1:0");
  server.close();
  std::atomic<bool> returned = false;
  std::thread serving([&] {
    server.serve();
    returned = true;
  });
  // A thread stuck for good ends the program when the assertion returns.
  ASSERT_TRUE(testing::eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
  serving.join();
}

}  // namespace
}  // namespace zorv::net
