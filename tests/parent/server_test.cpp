#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/httpserver.h"
#include "parent/router.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace zorv::parent {
namespace {

using testing::httpDo;

// A router on a real server on 127.0.0.1 with a few handlers that show
// routing, streaming and the request's end.
struct ServerFixture : ::testing::Test {
  Router router;
  std::unique_ptr<net::HttpServer> server;
  std::thread serving;
  std::string base;
  std::promise<bool> stream_cancelled;
  std::atomic<int> streams{0};

  void SetUp() override {
    router.handle("GET", "/v12/control/health", [](net::ServerRequest&, net::ResponseWriter& res) {
      res.setHeader("Content-Type", "application/json");
      res.setHeader("Content-Length", "3");
      res.writeHeader(200);
      res.write("{}\n");
    });
    router.handle("POST", "/v12/control/echo", [](net::ServerRequest& req, net::ResponseWriter& res) {
      std::string body;
      char buf[4093];
      while (size_t n = req.readBody(buf, sizeof buf)) body.append(buf, n);
      res.writeHeader(201);
      res.write(body);
    });
    router.handle("POST", "/v12/control/stream", [this](net::ServerRequest& req, net::ResponseWriter& res) {
      ++streams;
      char buf[64];
      while (req.readBody(buf, sizeof buf)) {
      }
      res.setHeader("Content-Type", "application/x-ndjson");
      res.writeHeader(200);
      res.flush();
      res.write("line1\n");
      bool ended = req.context().waitFor(std::chrono::seconds(10));
      stream_cancelled.set_value(ended);
    });
    router.handle("POST", "/v12/control/empty", [](net::ServerRequest&, net::ResponseWriter& res) { res.writeHeader(202); });
    router.handlePrefix("/v12/control/relay/", [](net::ServerRequest& req, net::ResponseWriter& res) {
      writePlain(res, 200, "relay " + req.method() + " " + req.target());
    });
    server = std::make_unique<net::HttpServer>([this](net::ServerRequest& req, net::ResponseWriter& res) { router.serve(req, res); });
    base = "http://" + server->listen("127.0.0.1:0");
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    server->close();
    serving.join();
  }
};

TEST_F(ServerFixture, RoutingReplies) {
  auto ok = httpDo({.url = base + "/v12/control/health"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");

  auto head = httpDo({.method = "HEAD", .url = base + "/v12/control/health"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto wrong = httpDo({.method = "POST", .url = base + "/v12/control/health", .body = ""});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.header("Content-Type"), "text/plain; charset=utf-8");

  auto get_post = httpDo({.url = base + "/v12/control/echo"});
  EXPECT_EQ(get_post.status, 405);
  EXPECT_EQ(get_post.header("Allow"), "POST");

  auto missing = httpDo({.url = base + "/v12/control/nothing"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  struct Redirect {
    const char* target;
    const char* location;
  } redirects[] = {
      {"/v12/control//health", "/v12/control/health"},
      {"/v12/control/./health?x=1", "/v12/control/health?x=1"},
      {"/v12/control/relay/v12/artifacts/..%2Fmachines/x", "/v12/control/relay/v12/machines/x"},
      {"/v12/control/relay", "/v12/control/relay/"},
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.target);
    auto reply = httpDo({.url = base + r.target});
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.header("Location"), r.location);
  }

  auto relay = httpDo({.method = "DELETE", .url = base + "/v12/control/relay/v12/x%20y?q=1"});
  EXPECT_EQ(relay.status, 200);
  EXPECT_EQ(relay.body, "relay DELETE /v12/control/relay/v12/x%20y?q=1\n");

  auto bad = httpDo({.url = base + "/v12/control/%zz"});
  EXPECT_EQ(bad.status, 400);
}

TEST_F(ServerFixture, BodiesStreamInAndEmptyRepliesAreFramed) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto echo = httpDo({.method = "POST", .url = base + "/v12/control/echo", .body = big});
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, big);

  auto empty = httpDo({.method = "POST", .url = base + "/v12/control/empty", .body = ""});
  EXPECT_EQ(empty.status, 202);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(ServerFixture, CallerThatHangsUpEndsTheRequestContext) {
  std::string seen;
  auto reply = httpDo({.method = "POST",
                       .url = base + "/v12/control/stream",
                       .body = "{}",
                       .on_data = [&](const std::string& piece) {
                         seen += piece;
                         return false;  // hang up after the first line
                       }});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(seen, "line1\n");
  auto f = stream_cancelled.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ServerFixture, ShutdownWaitsForRunningRequestsWithinItsLimit) {
  std::thread caller([&] {
    httpDo({.method = "POST", .url = base + "/v12/control/stream", .body = "{}", .timeout_ms = 3000});
  });
  ASSERT_TRUE(zorv::testing::eventually([&] { return streams.load() != 0; }));
  auto start = std::chrono::steady_clock::now();
  server->shutdown(Context().withTimeout(std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  // New connections are refused once the listener is closed.
  auto refused = httpDo({.url = base + "/v12/control/health", .timeout_ms = 2000});
  EXPECT_FALSE(refused.error.empty());
  caller.join();
}

}  // namespace
}  // namespace zorv::parent
