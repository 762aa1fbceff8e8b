#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "core/crypto.h"
#include "feedback/upload.h"
#include "support/http_server.h"

namespace zorv::feedback {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

constexpr const char* kPath = "/v12/feedback/feedback_r1/attachments/attachment_a1";

PreparedAttachment prepared(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 31 + 7) % 251);
  return {"shot.png", "image/png", data, sha256Hex(data)};
}

// A relay whose allocation, completion and acknowledgement answers are set
// by the test; chunk answers may be scripted per request.
struct FakeRelay {
  Json allocation{{"id", "attachment_a1"}, {"upload_path", kPath}, {"chunk_size", 8388608}, {"state", "pending"}};
  std::optional<Json> completion;  // default: the allocation, ready, with the content's digest
  int ack_status = 200;
  std::function<std::optional<TestResponse>(const TestRequest&)> fault;
  std::string sha;
  std::mutex mu;
  std::vector<TestRequest> puts;

  TestServer server{[this](const TestRequest& r) { return handle(r); }};

  TestResponse handle(const TestRequest& r) {
    if (fault) {
      if (auto out = fault(r)) return *out;
    }
    std::lock_guard lock(mu);
    if (r.method == "POST" && r.target == "/v12/feedback/feedback_r1/attachments") return {201, "", allocation.dump()};
    if (r.method == "PUT") {
      puts.push_back(r);
      return {200, "", R"({"status":"stored"})"};
    }
    if (r.query() == "complete=1") {
      Json done = allocation;
      done["state"] = "ready";
      done["sha256"] = sha;
      return {200, "", (completion ? *completion : done).dump()};
    }
    if (r.query() == "ack=1") return {ack_status, "", ack_status == 200 ? "{}" : R"({"error":"ack refused"})"};
    return {404, "", R"({"error":"not found"})"};
  }

  std::string upload(const PreparedAttachment& a) {
    {
      std::lock_guard lock(mu);
      sha = a.sha256;
    }
    fleetapi::Client c = fleetapi::New(server.url(), "cred");
    c.retry_wait = [](const Context& ctx, std::chrono::milliseconds) { ctx.throwIfDone(); };
    try {
      Attachment done = uploadAttachment(c, Context(), "feedback_r1", a);
      EXPECT_EQ(done.state, "ready");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST(FeedbackUploadTest, ChunksAllocationAndOrder) {
  const std::size_t ten = 10485760;
  struct Case {
    std::int64_t chunk_size;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {8388608, {8388608, 2097152}},
      {1048576, std::vector<std::size_t>(10, 1048576)},
  };
  auto a = prepared(ten);
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.allocation["chunk_size"] = c.chunk_size;
    ASSERT_EQ(relay.upload(a), "");
    ASSERT_EQ(relay.puts.size(), c.lengths.size());
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      const auto& put = relay.puts[i];
      EXPECT_EQ(put.target, std::string(kPath) + "?chunk=" + std::to_string(i));
      ASSERT_EQ(put.body.size(), c.lengths[i]);
      EXPECT_EQ(put.header("x-zorv-sha256"), sha256Hex(put.body));
      EXPECT_EQ(put.header("content-type"), "application/octet-stream");
      EXPECT_EQ(put.header("authorization"), "Bearer cred");
    }
    auto requests = relay.server.requests();
    EXPECT_EQ(requests.front().body,
              R"({"content_type":"image/png","filename":"shot.png","sha256":")" + a.sha256 + R"(","size":10485760})");
    auto targets = relay.targets();
    EXPECT_EQ(targets[targets.size() - 2], "POST " + std::string(kPath) + "?complete=1");
    EXPECT_EQ(targets.back(), "POST " + std::string(kPath) + "?ack=1");
    EXPECT_EQ(requests.back().body, "{}");
  }
}

TEST(FeedbackUploadTest, ReportIdIsOnePathSegment) {
  TestServer server([](const TestRequest&) { return TestResponse{404, "", R"({"error":"not found"})"}; });
  fleetapi::Client c = fleetapi::New(server.url(), "cred");
  EXPECT_THROW(uploadAttachment(c, Context(), "feedback r/1", prepared(4)), fleetapi::HTTPStatusError);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v12/feedback/feedback%20r%2F1/attachments");
}

TEST(FeedbackUploadTest, HeldChunksAreSkippedOnlyWithTheExactDigest) {
  auto a = prepared(10);
  std::string first = sha256Hex(std::string_view(a.data).substr(0, 6));
  std::string upper = first;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    Json chunks;
    std::vector<std::string> sent;
  } cases[] = {
      {Json{{"0", first}}, {"1"}},
      {Json{{"0", sha256Hex("other")}}, {"0", "1"}},
      {Json{{"0", upper}}, {"0", "1"}},
      {Json{{"00", first}}, {"0", "1"}},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.allocation["chunk_size"] = 6;
    relay.allocation["chunks"] = c.chunks;
    ASSERT_EQ(relay.upload(a), "");
    std::vector<std::string> sent;
    for (auto& p : relay.puts) sent.push_back(p.query().substr(6));
    EXPECT_EQ(sent, c.sent) << c.chunks;
  }
}

TEST(FeedbackUploadTest, InvalidAllocationSendsNothing) {
  struct Case {
    Json chunk_size;
    std::string path;
  } cases[] = {
      {8388609, kPath},
      {0, kPath},
      {-1, kPath},
      {nullptr, kPath},
      {1, std::string(kPath) + "?x=1"},
      {1, std::string(kPath) + "/"},
      {1, "/v12/feedback/report_r1/attachments/attachment_a1"},
      {1, "/v12/feedback/feedback_r1/attachments/attachment_a1/x"},
      {1, ""},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.allocation["chunk_size"] = c.chunk_size;
    relay.allocation["upload_path"] = c.path;
    EXPECT_EQ(relay.upload(prepared(4)), "relay returned an invalid feedback attachment allocation") << c.path;
    EXPECT_EQ(relay.server.requests().size(), 1u) << c.path;
  }
}

TEST(FeedbackUploadTest, ChunkFailuresRetryOrStop) {
  struct Case {
    int status;
    int times;
    int puts;
    std::string error;
  } cases[] = {
      {503, 2, 3, ""},
      {429, 1, 2, ""},
      {404, 1, 1, "upload feedback attachment attachment_a1 chunk 0: artifact request failed (HTTP 404)"},
      {500, 5, 5, "upload feedback attachment attachment_a1 chunk 0: artifact request failed (HTTP 500)"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    int left = c.times;
    std::mutex m;
    relay.fault = [&](const TestRequest& r) -> std::optional<TestResponse> {
      std::lock_guard lock(m);
      if (r.method != "PUT" || left == 0) return std::nullopt;
      --left;
      return TestResponse{c.status, "", R"({"error":"no"})"};
    };
    EXPECT_EQ(relay.upload(prepared(4)), c.error) << c.status;
    int puts = 0;
    for (auto& t : relay.targets()) puts += t.rfind("PUT", 0) == 0;
    EXPECT_EQ(puts, c.puts) << c.status;
  }
}

TEST(FeedbackUploadTest, CompletionIsVerifiedAndAcknowledged) {
  auto a = prepared(4);
  std::string upper = a.sha256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto record = [&](std::string id, std::string state, std::string sha) {
    return Json{{"id", id}, {"state", state}, {"sha256", sha}};
  };
  struct Case {
    Json completion;
    std::string error;
  } cases[] = {
      {record("attachment_a1", "ready", a.sha256), ""},
      {record("attachment_a1", "scanning", a.sha256), "relay did not verify the feedback attachment"},
      {record("attachment_a1", "ready", upper), "relay did not verify the feedback attachment"},
      {record("attachment_zz", "ready", a.sha256), "relay did not verify the feedback attachment"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.completion = c.completion;
    EXPECT_EQ(relay.upload(a), c.error) << c.completion;
    bool acked = relay.targets().back() == "POST " + std::string(kPath) + "?ack=1";
    EXPECT_EQ(acked, c.error.empty());
  }
  FakeRelay refused;
  refused.ack_status = 409;
  EXPECT_EQ(refused.upload(a), "relay request failed (409 Conflict): ack refused");
}

}  // namespace
}  // namespace zorv::feedback
