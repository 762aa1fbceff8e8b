#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/httpserver.h"
#include "net/json_api.h"
#include "net/router.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace zorv::net {
namespace {

using testing::httpDo;

// A router served on 127.0.0.1 until the end of the test.
struct Served {
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  std::string base;

  explicit Served(const Router& router) {
    server =
        std::make_unique<HttpServer>([&router](ServerRequest& req, ResponseWriter& res) { router.serve(req, res); });
    base = "http://" + server->listen("127.0.0.1:0");
    serving = std::thread([this] { server->serve(); });
  }
  ~Served() {
    server->close();
    serving.join();
  }
};

// A router with a few handlers that show routing, streaming and the
// request's end.
struct ServerFixture : ::testing::Test {
  Router router;
  std::unique_ptr<Served> served;
  HttpServer* server = nullptr;
  std::string base;
  std::promise<bool> stream_cancelled;
  std::atomic<int> streams{0};

  void SetUp() override {
    router.handle("GET", "/v12/control/health", [](ServerRequest&, ResponseWriter& res) {
      res.setHeader("Content-Type", "application/json");
      res.setHeader("Content-Length", "3");
      res.writeHeader(200);
      res.write("{}\n");
    });
    router.handle("POST", "/v12/control/echo", [](ServerRequest& req, ResponseWriter& res) {
      std::string body;
      char buf[4093];
      while (size_t n = req.readBody(buf, sizeof buf)) body.append(buf, n);
      res.writeHeader(201);
      res.write(body);
    });
    router.handle("POST", "/v12/control/stream", [this](ServerRequest& req, ResponseWriter& res) {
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
    router.handle("POST", "/v12/control/empty", [](ServerRequest&, ResponseWriter& res) { res.writeHeader(202); });
    router.handlePrefix("/v12/control/relay/", [](ServerRequest& req, ResponseWriter& res) {
      writePlain(res, 200, "relay " + req.method() + " " + req.target());
    });
    served = std::make_unique<Served>(router);
    server = served->server.get();
    base = served->base;
  }
  void TearDown() override { served.reset(); }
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

// An API may answer every method on a path and speak JSON where no route
// matches.
TEST(Router, AnyMethodRoutesAndOwnReplies) {
  Router router;
  router.handleAnyMethod("/health", [](ServerRequest& req, ResponseWriter& res) {
    writeJSON(res, 200, {{"method", req.method()}});
  });
  router.handle("GET", "/list", [](ServerRequest&, ResponseWriter& res) { writeJSON(res, 200, Json::array()); });
  router.setNotFound([](ServerRequest&, ResponseWriter& res) { writeError(res, 404, "unknown endpoint"); });
  router.setMethodNotAllowed([](ServerRequest&, ResponseWriter& res) { writeError(res, 405, "unsupported method"); });
  Served served(router);

  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto reply = httpDo({.method = method, .url = served.base + "/health", .body = ""});
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, std::string("{\"method\":\"") + method + "\"}\n");
  }
  auto wrong = httpDo({.method = "POST", .url = served.base + "/list", .body = ""});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, "{\"error\":\"unsupported method\"}\n");
  auto missing = httpDo({.url = served.base + "/nothing"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"unknown endpoint\"}\n");
}

// A server may take the path exactly as sent and answer in JSON alone:
// nothing is redirected, HEAD is not GET, a malformed target gets JSON too.
TEST(Router, ExactPathsAndJSONRepliesOnRequest) {
  Router router({.exact_paths = true, .json_replies = true});
  router.handle("GET", "/list", [](ServerRequest&, ResponseWriter& res) { writeJSON(res, 200, Json::array()); });
  router.handlePrefix("/relay/", [](ServerRequest&, ResponseWriter& res) { writeJSON(res, 200, "relay"); });
  Served served(router);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // null: an error object whose text is not checked
  } cases[] = {
      {"GET", "/list", 200, "[]\n"},
      {"HEAD", "/list", 405, ""},
      {"GET", "//list", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/a/../list", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/relay", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/relay/../list", 200, "\"relay\"\n"},
      {"POST", "/list", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/%zz", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto reply = httpDo({.method = c.method, .url = served.base + c.target});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Location"), "");
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "GET");
    }
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    } else {
      EXPECT_TRUE(Json::parse(reply.body)["error"].is_string()) << reply.body;
    }
  }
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
  std::jthread caller([&] {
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

TEST(PathForms, CleanEscapeDecode) {
  EXPECT_EQ(cleanUrlPath("/a/./b/../c//d/"), "/a/c/d/");
  EXPECT_EQ(cleanUrlPath("/.."), "/");
  EXPECT_EQ(cleanUrlPath("/v12/control/health"), "/v12/control/health");
  EXPECT_EQ(splitTarget("/a%2Fb%41").path, "/a/bA");
  EXPECT_THROW(splitTarget("/a%zz"), zorv::Error);
  EXPECT_THROW(splitTarget("/a%4"), zorv::Error);
  EXPECT_EQ(escapePath("/v12/artifacts/a b%"), "/v12/artifacts/a%20b%25");
}

}  // namespace
}  // namespace zorv::net
