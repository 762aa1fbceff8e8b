#include "fleetapi/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/crypto.h"
#include "support/http_server.h"
#include "support/temp_env.h"

namespace zorv::fleetapi {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

const char* const kOrigin = "ZORV URL must be an absolute origin without credentials, path, query, or fragment";
const char* const kHTTPS = "ZORV URL must use HTTPS; HTTP is allowed only for an explicit loopback development override";

TEST(NormalizeURLTest, Table) {
  struct Case {
    std::string raw;
    bool loopback_http;
    std::string want;  // origin or error text
  } cases[] = {
      {"https://relay.example.com", false, "https://relay.example.com"},
      {"https://relay.example.com///", false, "https://relay.example.com"},
      {"  https://relay.example.com/ \n", false, "https://relay.example.com"},
      {"https://relay.example.com:8443/", false, "https://relay.example.com:8443"},
      {"HTTPS://Relay.Example.com", false, "https://Relay.Example.com"},
      {"https://relay.example.com?", false, "https://relay.example.com"},
      {"https://[2001:db8::1]:443", false, "https://[2001:db8::1]:443"},
      {"https://relay.example.com/v12", false, kOrigin},
      {"https://user:pw@relay.example.com", false, kOrigin},
      {"https://user@relay.example.com", false, kOrigin},
      {"https://relay.example.com?x=1", false, kOrigin},
      {"https://relay.example.com#top", false, kOrigin},
      {"relay.example.com", false, kOrigin},
      {"", false, kOrigin},
      {"https://", false, kOrigin},
      {"http://relay.example.com", true, kHTTPS},
      {"http://127.0.0.1:8080", false, kHTTPS},
      {"ftp://relay.example.com", true, kHTTPS},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://127.9.9.9", true, "http://127.9.9.9"},
      {"http://LOCALHOST:1", true, "http://LOCALHOST:1"},
      {"http://[::1]:9", true, "http://[::1]:9"},
      {"http://[::ffff:127.0.0.1]", true, "http://[::ffff:127.0.0.1]"},
      {"http://[::2]", true, kHTTPS},
      {"http://128.0.0.1", true, kHTTPS},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = normalizeUrl(c.raw, c.loopback_http);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

TEST(NormalizeURLTest, NewAllowsHTTPOnlyForExactLoopbackPrefix) {
  EXPECT_EQ(New("http://localhost", "").base_url, "http://localhost");
  EXPECT_EQ(New("http://127.0.0.1:8080/", "").base_url, "http://127.0.0.1:8080");
  EXPECT_EQ(New("http://[::1]", "").base_url, "http://[::1]");
  EXPECT_EQ(testing::message([] { New("http://relay.example.com", ""); }), kHTTPS);
  EXPECT_EQ(testing::message([] { New("HTTP://127.0.0.1", ""); }), kHTTPS);
  EXPECT_EQ(testing::message([] { New(" http://127.0.0.1", ""); }), kHTTPS);
  EXPECT_EQ(testing::message([] { New("ws://127.0.0.1", ""); }), kHTTPS);
}

TEST(WebSocketURLTest, Table) {
  EXPECT_EQ(webSocketUrl("https://fleet.zorv.dev", "client"), "wss://relay.zorv.dev/v12/ws/client");
  EXPECT_EQ(webSocketUrl("https://FLEET.zorv.dev:8443/", "client"), "wss://relay.zorv.dev/v12/ws/client");
  EXPECT_EQ(webSocketUrl("http://127.0.0.1:8080", "parent"), "ws://127.0.0.1:8080/v12/ws/parent");
  EXPECT_EQ(webSocketUrl("https://relay.example.com:444", "parent"), "wss://relay.example.com:444/v12/ws/parent");
  EXPECT_EQ(testing::message([] { webSocketUrl("http://127.0.0.1:8080", "Parent"); }),
            "invalid ZORV machine role \"Parent\"");
  EXPECT_EQ(testing::message([] { webSocketUrl("http://relay.example.com", "client"); }), kHTTPS);
}

TEST(ClientJSONTest, SendsOnlyTheHeadersItNeeds) {
  TestServer server([](const TestRequest&) { return TestResponse{200, "", R"({"ok":true} trailing junk)"}; });
  Client with = New(server.url(), "secret");
  Json body = {{"a", 1}, {"b", "x"}};
  Json reply;
  with.json(Context(), "POST", "/v12/sessions/claim", &body, into(reply));
  EXPECT_EQ(reply, Json({{"ok", true}}));
  Client without = New(server.url(), "");
  without.json(Context(), "GET", "/v12/fleet");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v12/sessions/claim");
  EXPECT_EQ(reqs[0].body, R"({"a":1,"b":"x"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_FALSE(reqs[1].hasHeader("content-type"));
  EXPECT_FALSE(reqs[1].hasHeader("authorization"));
  EXPECT_FALSE(reqs[1].hasHeader("accept"));
}

TEST(ClientJSONTest, ReplyBodies) {
  struct Case {
    int status;
    std::string body;
    bool with_dest;
    std::string want_error;  // "" = success
    bool dest_untouched;
  } cases[] = {
      {204, "", true, "", true},
      {200, "", false, "", true},
      {200, "", true, "decode relay response: EOF", true},
      {200, "  \n", true, "decode relay response: EOF", true},
      {200, R"({"x":)", true, "decode relay response: unexpected EOF", true},
      {200, R"({"x":1})", true, "", false},
  };
  for (const auto& c : cases) {
    TestServer server([&](const TestRequest&) { return TestResponse{c.status, "", c.body}; });
    Client client = New(server.url(), "");
    Json dest = "untouched";
    std::string err = testing::message(
        [&] { client.json(Context(), "GET", "/x", nullptr, c.with_dest ? into(dest) : ReplyDecoder{}); });
    EXPECT_EQ(err, c.want_error.empty() ? "<no error>" : c.want_error) << c.status << " " << c.body;
    EXPECT_EQ(dest == Json("untouched"), c.dest_untouched) << c.body;
  }
}

TEST(ClientJSONTest, ReplyCutAtLimitFails) {
  std::string big = "[\"" + std::string(kMaxResponseBytes, 'a') + "\"]";
  TestServer server([&](const TestRequest&) { return TestResponse{200, "", big}; });
  Client client = New(server.url(), "");
  Json dest;
  EXPECT_EQ(testing::message([&] { client.json(Context(), "GET", "/x", nullptr, into(dest)); }),
            "decode relay response: unexpected EOF");
}

TEST(ClientJSONTest, ErrorReasons) {
  struct Case {
    int status;
    std::string reason_phrase;
    std::string body;
    std::string want;
  } cases[] = {
      {409, "", R"({"error":"client already claimed"})", "relay request failed (409 Conflict): client already claimed"},
      {409, "Already Taken", R"({"error":"x"})", "relay request failed (409 Already Taken): x"},
      {503, "", "  relay busy\n", "relay request failed (503 Service Unavailable): relay busy"},
      {502, "", "", "relay request failed (502 Bad Gateway): 502 Bad Gateway"},
      {400, "", R"({"error":""})", R"(relay request failed (400 Bad Request): {"error":""})"},
      {400, "", R"({"error":5})", R"(relay request failed (400 Bad Request): {"error":5})"},
      {404, "", R"({"error":"gone"} extra)", R"(relay request failed (404 Not Found): {"error":"gone"} extra)"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const TestRequest&) { return TestResponse{c.status, c.reason_phrase, c.body}; });
    Client client = New(server.url(), "");
    try {
      client.json(Context(), "GET", "/x");
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.statusCode(), c.status);
      EXPECT_EQ(e.message(), c.want);
    }
  }
}

TEST(ClientJSONTest, ErrorBodyReadOnlyToOneMiB) {
  std::string body(2 * kMaxErrorBodyBytes, 'e');
  TestServer server([&](const TestRequest&) { return TestResponse{500, "", body}; });
  Client client = New(server.url(), "");
  std::string err = testing::message([&] { client.json(Context(), "GET", "/x"); });
  EXPECT_EQ(err, "relay request failed (500 Internal Server Error): " + std::string(kMaxErrorBodyBytes, 'e'));
}

TEST(ClientJSONTest, CancelAndTimeLimitEndASlowRequest) {
  TestServer server([](const TestRequest&) {
    TestResponse r{200, "", "{}"};
    r.delay = std::chrono::seconds(20);
    return r;
  });
  Client client = New(server.url(), "");
  Context ctx;
  std::thread canceller([&] {
    server.waitForRequests(1);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  try {
    client.json(ctx, "GET", "/slow");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is<Canceled>(e)) << e.what();
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  client.timeout = std::chrono::milliseconds(200);
  try {
    client.json(Context(), "GET", "/slow");
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.timeout()) << e.what();
  }
}

TEST(ClientTest, AcknowledgeArtifact) {
  TestServer server([](const TestRequest&) { return TestResponse{200, "", "ignored"}; });
  Client client = New(server.url(), "cred");
  const char* refused = "artifact path is not a bound v12 artifact";
  EXPECT_EQ(testing::message([&] { client.acknowledgeArtifact(Context(), "/v12/artifacts/artifact_a?ack=1"); }),
            refused);
  EXPECT_EQ(testing::message([&] { client.acknowledgeArtifact(Context(), "/v12/fleet"); }), refused);
  EXPECT_EQ(server.requestCount(), 0u);
  client.acknowledgeArtifact(Context(), "/v12/artifacts/artifact_a");
  client.revokeSelf(Context());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v12/artifacts/artifact_a?ack=1");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].target, "/v12/machines/forget");
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST(ClientTest, ClaimAndReleaseStatus) {
  std::string claim_reply;
  TestServer server([&](const TestRequest& r) {
    if (r.path() == "/v12/sessions/release-status") {
      return TestResponse{200, "", R"({"status":"quarantined","session":{"id":"session_1"},"termination_verified":false})"};
    }
    return TestResponse{200, "", claim_reply};
  });
  Client client = New(server.url(), "cred");
  claim_reply = R"({"status":"queued","session":{"id":"session_1"},"position":2})";
  auto got = client.claim(Context(), "client_1", std::chrono::microseconds(1999900));
  EXPECT_EQ(got.position, 2);
  EXPECT_EQ(got.session.id, "session_1");
  EXPECT_EQ(server.requests()[0].body, R"({"client_id":"client_1","wait_ms":1999})");

  for (auto [reply, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"status":"denied","session":{"id":"session_2"}})", "relay did not grant or queue the claim"},
           {R"({"status":"busy","error":"client is paused"})", "client is paused"}}) {
    claim_reply = reply;
    try {
      client.claim(Context(), "client_1", {});
      ADD_FAILURE();
    } catch (const ClaimRefused& e) {
      EXPECT_EQ(std::string(e.what()), want);
      EXPECT_EQ(e.result().status, parseJson(reply)["status"]);
    }
  }
  auto status = client.releaseStatus(Context(), "session_1 &x");
  EXPECT_EQ(status.status, "quarantined");
  EXPECT_EQ(server.requests().back().target, "/v12/sessions/release-status?session_id=session_1%20%26x");
  Json encoded = status;
  EXPECT_EQ(dumpJson(encoded).find(R"("termination_verified":false)") != std::string::npos, true);
}

TEST(ClientTest, OwnMachine) {
  const std::string fleet =
      R"({"fleet_id":"f","parents":[{"id":"m1","name":"as-parent"}],"clients":[{"id":"m1","name":"as-client"},{"id":"c2","name":"other"}]})";
  struct Case {
    int self_status;
    std::string self_body;
    std::string device_id;
    std::string want;  // machine name or error text
    size_t requests;
  } cases[] = {
      {200, R"({"id":"m1","name":"self"})", "m1", "self", 1},
      {200, R"({"id":"m2","name":"self"})", "m1", "own-machine status identity mismatch", 1},
      {404, "", "m1", "as-parent", 2},
      {405, "", "c2", "other", 2},
      {404, "", "nobody", "enrolled machine is absent from fleet", 2},
      {403, R"({"error":"revoked"})", "m1", "relay request failed (403 Forbidden): revoked", 1},
  };
  for (const auto& c : cases) {
    TestServer server([&](const TestRequest& r) {
      if (r.path() == "/v12/fleet") return TestResponse{200, "", fleet};
      return TestResponse{c.self_status, "", c.self_body};
    });
    Client client = New(server.url(), "cred");
    std::string got;
    try {
      got = client.ownMachine(Context(), c.device_id).name;
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.self_status << " " << c.device_id;
    EXPECT_EQ(server.requestCount(), c.requests);
  }
}

class FailingReader : public Reader {
 public:
  std::size_t read(char* buf, std::size_t n) override {
    if (sent_) throw Error("read broken: input/output error");
    sent_ = true;
    std::memset(buf, 'x', std::min<std::size_t>(n, 10));
    return std::min<std::size_t>(n, 10);
  }

 private:
  bool sent_ = false;
};

TEST(ClientTest, SHA256OfStreams) {
  StringReader empty("");
  auto d = sha256(empty);
  EXPECT_EQ(d.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d.size, 0);
  StringReader abc(std::string(100000, 'a'));
  d = sha256(abc);
  EXPECT_EQ(d.sha256, sha256Hex(std::string(100000, 'a')));
  EXPECT_EQ(d.size, 100000);
  FailingReader bad;
  EXPECT_EQ(testing::message([&] { sha256(bad); }), "read broken: input/output error");
}

}  // namespace
}  // namespace zorv::fleetapi
