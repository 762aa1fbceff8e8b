#include "fleetapi/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "core/crypto.h"
#include "core/io.h"
#include "fleetapi/client.h"
#include "support/http_server.h"
#include "support/temp_env.h"

namespace zorv::fleetapi {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

std::string pattern(std::int64_t n, int seed = 7) {
  std::string s(static_cast<size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

std::string chunkIndex(const TestRequest& r) {
  auto q = r.query();
  return q.rfind("chunk=", 0) == 0 ? q.substr(6) : "";
}

// An in-memory artifact store speaking the relay's chunk protocol, with a
// hook that may answer a request in its place.
class FakeRelay {
 public:
  std::function<std::optional<TestResponse>(const TestRequest&)> fault;

  FakeRelay() : server_([this](const TestRequest& r) { return handle(r); }) {}

  TestServer& server() { return server_; }
  Client client() {
    Client c = New(server_.url(), "cred");
    c.retry_wait = [this](const Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits.push_back(d);
      ctx.throwIfDone();
    };
    c.progress = [this](const TransferProgress& p) {
      std::lock_guard lock(mu_);
      reports.push_back(p);
    };
    return c;
  }
  // Stores a complete artifact; returns its path.
  std::string seed(const std::string& id, const std::string& data) {
    std::lock_guard lock(mu_);
    auto& a = artifacts_[id];
    a.size = static_cast<std::int64_t>(data.size());
    a.sha = sha256Hex(data);
    for (std::int64_t i = 0; i * kChunkSize < a.size; ++i) {
      a.chunks[i] = data.substr(static_cast<size_t>(i * kChunkSize), static_cast<size_t>(kChunkSize));
    }
    a.complete = true;
    return "/v12/artifacts/" + id;
  }
  std::string stored(const std::string& id) {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& [i, c] : artifacts_[id].chunks) out += c;
    return out;
  }
  bool complete(const std::string& id) {
    std::lock_guard lock(mu_);
    return artifacts_[id].complete;
  }
  // Pre-seeds chunks of the artifact the next allocation will create.
  std::map<std::int64_t, std::string> held_next;

  std::vector<std::chrono::milliseconds> waits;
  std::vector<TransferProgress> reports;
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  struct Artifact {
    std::int64_t size = 0;
    std::string sha;
    std::map<std::int64_t, std::string> chunks;
    bool complete = false;
  };

  Json manifest(const std::string& id, const Artifact& a) {
    Json chunks = Json::object();
    for (auto& [i, c] : a.chunks) chunks[std::to_string(i)] = sha256Hex(c);
    return {{"id", id}, {"upload_path", "/v12/artifacts/" + id}, {"size", a.size},
            {"sha256", a.sha}, {"chunk_size", kChunkSize}, {"chunks", chunks}};
  }

  TestResponse handle(const TestRequest& r) {
    if (fault) {
      if (auto out = fault(r)) return *out;
    }
    std::lock_guard lock(mu_);
    if (r.method == "POST" && r.target == "/v12/artifacts") {
      Json body = parseJson(r.body);
      std::string id = "artifact_" + sha256Hex(r.body).substr(0, 12);
      if (!artifacts_.count(id)) {
        auto& a = artifacts_[id];
        a.size = body["size"].get<std::int64_t>();
        a.sha = body["sha256"].get<std::string>();
        a.chunks = held_next;
      }
      return {200, "", dumpJson(manifest(id, artifacts_[id]))};
    }
    std::string id = r.path().substr(std::string("/v12/artifacts/").size());
    if (!artifacts_.count(id)) return {404, "", R"({"error":"artifact not found"})"};
    auto& a = artifacts_[id];
    if (r.method == "PUT") {
      if (r.header("x-zorv-sha256") != sha256Hex(r.body)) return {400, "", R"({"error":"chunk digest mismatch"})"};
      a.chunks[std::stoll(chunkIndex(r))] = r.body;
      return {204, "", ""};
    }
    if (r.query() == "complete=1") {
      a.complete = true;
      return {200, "", "{}"};
    }
    if (r.query() == "manifest=1") return {200, "", dumpJson(manifest(id, a))};
    auto i = chunkIndex(r);
    if (!i.empty()) return {200, "", a.chunks[std::stoll(i)]};
    return {400, "", R"({"error":"bad request"})"};
  }

  std::mutex mu_;
  std::map<std::string, Artifact> artifacts_;
  TestServer server_;
};

// The two kinds of source: a stream held in memory, and a regular file, whose
// chunks are read where they lie. The file is read from where its reader
// stands, after a prefix that is not part of the artifact.
enum class Source { kStream, kFile };

std::string upload(FakeRelay& relay, const std::string& data, std::string sha = "",
                   Source kind = Source::kStream, std::int64_t size = -1) {
  Client c = relay.client();
  if (size < 0) size = static_cast<std::int64_t>(data.size());
  if (sha.empty()) sha = sha256Hex(data);
  if (kind == Source::kStream) {
    StringReader in(data);
    return c.uploadArtifact(Context(), "session_1", "req_1", "client_1", "snapshot", in, size, sha);
  }
  testing::TempDir dir;
  const std::string path = dir / "artifact";
  std::ofstream(path, std::ios::binary) << "prefix" << data;
  FileReader in(path);
  char prefix[6];
  readFull(in, prefix, sizeof prefix);
  return c.uploadArtifact(Context(), "session_1", "req_1", "client_1", "snapshot", in, size, sha);
}

std::string download(Client& c, const std::string& path) {
  auto d = c.downloadArtifact(Context(), path);
  return readAll(*d.body);
}

TEST(UploadTest, SizesRoundTrip) {
  for (Source kind : {Source::kStream, Source::kFile})
  for (std::int64_t size : {std::int64_t(0), kChunkSize, kChunkSize + 1, 2 * kChunkSize + 7}) {
    SCOPED_TRACE(kind == Source::kFile ? "file" : "stream");
    FakeRelay relay;
    std::string data = pattern(size);
    std::string id = upload(relay, data, "", kind);
    EXPECT_TRUE(relay.complete(id));
    EXPECT_EQ(relay.stored(id), data);

    std::vector<std::string> want = {"POST /v12/artifacts"};
    for (std::int64_t i = 0; i * kChunkSize < size; ++i) want.push_back("PUT /v12/artifacts/" + id + "?chunk=" + std::to_string(i));
    want.push_back("POST /v12/artifacts/" + id + "?complete=1");
    EXPECT_EQ(relay.targets(), want) << size;
    auto reqs = relay.server().requests();
    if (size > 0) {
      EXPECT_EQ(reqs[1].header("x-zorv-sha256"), sha256Hex(data.substr(0, kChunkSize)));
      EXPECT_EQ(reqs[1].header("content-type"), "application/octet-stream");
      EXPECT_EQ(reqs[1].header("authorization"), "Bearer cred");
    }
    EXPECT_EQ(reqs[0].body, dumpJson(Json{{"client_id", "client_1"}, {"kind", "snapshot"}, {"request_id", "req_1"},
                                           {"session_id", "session_1"}, {"sha256", sha256Hex(data)},
                                           {"size", size}, {"transfer_version", 1}}));
    EXPECT_FALSE(reqs.back().hasHeader("content-type"));
    ASSERT_FALSE(relay.reports.empty());
    const auto& last = relay.reports.back();
    EXPECT_EQ(last.phase, "uploaded");
    EXPECT_EQ(last.bytes, size);
    EXPECT_EQ(last.total, size);
    EXPECT_EQ(last.artifact_id, id);

    Client c = relay.client();
    EXPECT_EQ(download(c, "/v12/artifacts/" + id), data);
  }
}

TEST(UploadTest, ResumeSkipsChunksHeldWithTheRightDigest) {
  for (Source kind : {Source::kStream, Source::kFile}) {
  SCOPED_TRACE(kind == Source::kFile ? "file" : "stream");
  FakeRelay relay;
  std::string data = pattern(kChunkSize + 1);
  relay.held_next[0] = data.substr(0, kChunkSize);
  relay.held_next[1] = "stale";
  std::string id = upload(relay, data, "", kind);
  EXPECT_EQ(relay.targets(), (std::vector<std::string>{"POST /v12/artifacts", "PUT /v12/artifacts/" + id + "?chunk=1",
                                                       "POST /v12/artifacts/" + id + "?complete=1"}));
  EXPECT_EQ(relay.stored(id), data);
  ASSERT_EQ(relay.reports.size(), 3u);
  EXPECT_EQ(relay.reports[0].phase, "uploading");
  EXPECT_EQ(relay.reports[0].chunk, 0);
  EXPECT_EQ(relay.reports[0].bytes, kChunkSize);
  EXPECT_EQ(relay.reports[1].phase, "uploading");
  EXPECT_EQ(relay.reports[1].chunk, 1);
  EXPECT_EQ(relay.reports[2].phase, "uploaded");
  EXPECT_EQ(relay.reports[2].chunk, 2);
  }
}

TEST(UploadTest, ChunkStatusDecidesRetry) {
  struct Case {
    int status;
    int failures;
    std::string want_error;
    std::vector<std::int64_t> retries;
  } cases[] = {
      {403, 1, "interrupted at chunk 0; retry to resume: artifact request failed (HTTP 403)", {}},
      {503, 4, "", {1, 2, 3, 4}},
      {429, 5, "interrupted at chunk 0; retry to resume: artifact request failed (HTTP 429)", {1, 2, 3, 4}},
      {408, 2, "", {1, 2}},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    int failed = 0;
    relay.fault = [&](const TestRequest& r) -> std::optional<TestResponse> {
      if (r.method == "PUT" && failed < c.failures) {
        ++failed;
        return TestResponse{c.status, "", R"({"error":"no"})"};
      }
      return std::nullopt;
    };
    std::string err = testing::message([&] { upload(relay, pattern(1000)); });
    if (c.want_error.empty()) {
      EXPECT_EQ(err, "<no error>") << c.status;
    } else {
      EXPECT_NE(err.find(c.want_error), std::string::npos) << err;
      EXPECT_EQ(err.rfind("transfer artifact_", 0), 0u) << err;
      EXPECT_EQ(relay.targets().back().find("complete"), std::string::npos);
    }
    std::vector<std::int64_t> retries;
    for (auto& p : relay.reports) {
      if (p.phase == "retrying-upload") {
        retries.push_back(p.retries);
        EXPECT_EQ(p.bytes, 0);
      }
    }
    EXPECT_EQ(retries, c.retries) << c.status;
    ASSERT_EQ(relay.waits.size(), c.retries.size());
    for (size_t k = 0; k < relay.waits.size(); ++k) {
      auto base = std::chrono::milliseconds(200 << k);
      EXPECT_GE(relay.waits[k], base);
      EXPECT_LT(relay.waits[k], base + std::chrono::milliseconds(200));
    }
  }
}

TEST(UploadTest, AllocationFailuresAreRetriedFiveTimes) {
  FakeRelay relay;
  relay.fault = [](const TestRequest&) { return TestResponse{404, "", R"({"error":"no artifacts here"})"}; };
  try {
    upload(relay, "abc");
    ADD_FAILURE();
  } catch (const HTTPStatusError& e) {
    EXPECT_EQ(e.statusCode(), 404);
  }
  EXPECT_EQ(relay.server().requestCount(), 5u);
  EXPECT_TRUE(relay.reports.empty());
}

TEST(UploadTest, RelayWithoutChunkedTransfers) {
  struct Case {
    std::string upload_path;
    std::int64_t chunk_size;
  } cases[] = {
      {"/v12/artifacts/artifact_ok", 4194304},
      {"/v12/artifacts/other_ok", kChunkSize},
      {"/v12/artifacts/artifact_ok?x=1", kChunkSize},
      {"/v12/artifacts/artifact_../x", kChunkSize},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.fault = [&](const TestRequest&) {
      return TestResponse{200, "", dumpJson(Json{{"id", "artifact_ok"}, {"upload_path", c.upload_path},
                                                  {"chunk_size", c.chunk_size}})};
    };
    StringReader in("abc");
    Client client = relay.client();
    EXPECT_EQ(testing::message([&] { client.uploadArtifact(Context(), "s", "r", "c", "k", in, 3, sha256Hex("abc")); }),
              "relay does not support chunked transfers; upgrade relay and ZORV apps together");
    char buf[4];
    EXPECT_EQ(in.read(buf, 4), 3u) << "source was read";
  }
}

TEST(UploadTest, SourceProblems) {
  FakeRelay relay;
  std::string data = pattern(kChunkSize + 10);
  for (Source kind : {Source::kStream, Source::kFile}) {
    SCOPED_TRACE(kind == Source::kFile ? "file" : "stream");
    // Declared digest of other bytes: every chunk goes up, but no completion.
    EXPECT_EQ(testing::message([&] { upload(relay, data, sha256Hex("something else"), kind); }),
              "source changed during transfer: archive SHA-256 mismatch");
    for (auto& t : relay.targets()) EXPECT_EQ(t.find("complete"), std::string::npos) << t;
  }
  // A file shorter than its announced size, in the first chunk or a later one.
  for (std::int64_t size : {std::int64_t(200), kChunkSize + 20}) {
    size_t before = relay.server().requestCount();
    EXPECT_EQ(testing::message([&] { upload(relay, data.substr(0, 100), sha256Hex(data), Source::kFile, size); })
                  .find("source changed during transfer: file is shorter than announced"),
              0u)
        << size;
    for (size_t k = before; k < relay.targets().size(); ++k) {
      EXPECT_EQ(relay.targets()[k].find("complete"), std::string::npos) << relay.targets()[k];
    }
  }

  Client c = relay.client();
  StringReader short_in(data.substr(0, 100));
  try {
    c.uploadArtifact(Context(), "s", "r", "c", "k", short_in, 200, sha256Hex(data));
    ADD_FAILURE();
  } catch (const UnexpectedEndOfFile&) {
  }
  size_t before = relay.server().requestCount();
  StringReader in("");
  EXPECT_EQ(testing::message([&] { c.uploadArtifact(Context(), "s", "r", "c", "k", in, -1, ""); }),
            "artifact must be between 0 and 16 GiB");
  EXPECT_EQ(testing::message([&] { c.uploadArtifact(Context(), "s", "r", "c", "k", in, kMaxArtifactSize + 1, ""); }),
            "artifact must be between 0 and 16 GiB");
  EXPECT_EQ(relay.server().requestCount(), before);
}

TEST(DownloadTest, StreamAndHeaders) {
  FakeRelay relay;
  std::string data = pattern(kChunkSize * 2 + 5);
  std::string path = relay.seed("artifact_abc", data);
  Client c = relay.client();
  auto d = c.downloadArtifact(Context(), path);
  EXPECT_EQ(d.status_code, 200);
  EXPECT_EQ(d.content_length, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(d.header["X-Zorv-Sha256"], sha256Hex(data));
  EXPECT_EQ(d.body->sha256(), "") << "known only at the end";
  EXPECT_EQ(readAll(*d.body), data);
  EXPECT_EQ(d.body->sha256(), sha256Hex(data));
  int downloading = 0;
  for (auto& p : relay.reports) downloading += p.phase == "downloading";
  EXPECT_EQ(downloading, 3);
}

TEST(DownloadTest, ManifestChecks) {
  FakeRelay relay;
  Client c = relay.client();
  EXPECT_EQ(testing::message([&] { c.downloadArtifact(Context(), "/v12/artifacts/x"); }),
            "invalid bound artifact path");
  EXPECT_EQ(relay.server().requestCount(), 0u);

  struct Case {
    Json manifest;
    std::string want;  // error at start, or "stream:<final read error>"
  } cases[] = {
      {{{"size", kChunkSize + 1}, {"chunk_size", kChunkSize}, {"chunks", {{"0", "aa"}}}},
       "invalid chunk manifest; upgrade relay and ZORV apps together"},
      {{{"size", 1}, {"chunk_size", 4194304}, {"chunks", {{"0", "aa"}}}},
       "invalid chunk manifest; upgrade relay and ZORV apps together"},
      {{{"size", 0}, {"chunk_size", kChunkSize}, {"sha256", sha256Hex("")}}, "stream:<no error>"},
      {{{"size", 0}, {"chunk_size", kChunkSize}, {"sha256", sha256Hex("x")}}, "stream:artifact SHA-256 mismatch"},
  };
  for (const auto& cs : cases) {
    FakeRelay r2;
    r2.fault = [&](const TestRequest&) { return TestResponse{200, "", dumpJson(cs.manifest)}; };
    Client c2 = r2.client();
    std::string got = testing::message([&] {
      auto d = c2.downloadArtifact(Context(), "/v12/artifacts/artifact_m");
      throw Error("stream:" + testing::message([&] { readAll(*d.body); }));
    });
    EXPECT_EQ(got, cs.want) << cs.manifest.dump();
  }
}

TEST(DownloadTest, BadChunkIsRetriedThenFailsAfterEarlierChunksWereDelivered) {
  for (std::string kind : {"short", "corrupt"}) {
    FakeRelay relay;
    std::string data = pattern(kChunkSize + 100);
    std::string path = relay.seed("artifact_bad", data);
    relay.fault = [&](const TestRequest& r) -> std::optional<TestResponse> {
      if (chunkIndex(r) != "1") return std::nullopt;
      std::string body = data.substr(kChunkSize);
      if (kind == "short") body.pop_back();
      else body[3] ^= 1;
      return TestResponse{200, "", body};
    };
    Client c = relay.client();
    auto d = c.downloadArtifact(Context(), path);
    std::string got;
    std::string err;
    try {
      char buf[65536];
      for (;;) {
        size_t n = d.body->read(buf, sizeof buf);
        if (n == 0) break;
        got.append(buf, n);
      }
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "artifact chunk integrity mismatch") << kind;
    EXPECT_EQ(got, data.substr(0, kChunkSize)) << kind;
    std::vector<std::int64_t> retries;
    for (auto& p : relay.reports) {
      if (p.phase == "retrying-download") {
        EXPECT_EQ(p.chunk, 1);
        EXPECT_EQ(p.bytes, kChunkSize);
        retries.push_back(p.retries);
      }
    }
    EXPECT_EQ(retries, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(relay.server().requestCount(), 1u + 1u + 5u);
  }
}

TEST(DownloadTest, ClosingTheBodyStopsRequestsAtOnce) {
  // Between chunks: the task waits for the reader to take chunk 0.
  {
    FakeRelay relay;
    std::string path = relay.seed("artifact_two", pattern(kChunkSize * 2));
    Client c = relay.client();
    auto d = c.downloadArtifact(Context(), path);
    char buf[16];
    ASSERT_EQ(d.body->read(buf, sizeof buf), sizeof buf);
    d.body->close();
    d.body.reset();  // joins the task
    EXPECT_EQ(relay.targets(), (std::vector<std::string>{"GET " + path + "?manifest=1", "GET " + path + "?chunk=0"}));
  }
  // While a chunk request is in flight.
  {
    FakeRelay relay;
    std::string path = relay.seed("artifact_slow", pattern(100));
    relay.fault = [&](const TestRequest& r) -> std::optional<TestResponse> {
      if (chunkIndex(r).empty()) return std::nullopt;
      TestResponse slow{200, "", ""};
      slow.delay = std::chrono::seconds(30);
      return slow;
    };
    Client c = relay.client();
    auto d = c.downloadArtifact(Context(), path);
    ASSERT_TRUE(relay.server().waitForRequests(2));
    auto start = std::chrono::steady_clock::now();
    d.body->close();
    d.body.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(relay.server().requestCount(), 2u);
  }
}

}  // namespace
}  // namespace zorv::fleetapi
