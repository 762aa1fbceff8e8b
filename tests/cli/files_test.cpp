#include "cli/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "cli/testing.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "cli/fake_daemon.h"
#include "support/temp_env.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

TEST(LocalFileTarget, DirectoriesTakeTheClientsNameOnlyAsOneEntry) {
  zorv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "existing");
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string destination, remote_name, target, error;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"existing", "notes.txt", d + "/existing/notes.txt", ""},
      {"existing/", "sub/notes.txt", d + "/existing/notes.txt", ""},
      {"new/", "notes.txt", d + "/new/notes.txt", ""},
      {"new\\", "notes.txt", d + "/new\\/notes.txt", ""},
      {"exact.bin", "notes.txt", d + "/exact.bin", ""},
      {"exact.bin", "..", d + "/exact.bin", ""},
      {"existing", "..", "", "client reported an unusable file name \"..\""},
      {"existing", ".", "", "client reported an unusable file name \".\""},
      {"existing", "", "", "client reported an unusable file name \"\""},
      {"new/", "a/..", "", "client reported an unusable file name \"a/..\""},
      {"new/", "a/", "", "client reported an unusable file name \"a/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + " " + c.remote_name);
    std::string got;
    EXPECT_EQ(zorv::testing::message([&] { got = localFileTarget(c.destination, c.remote_name); }),
              c.error.empty() ? "<no error>" : c.error);
    EXPECT_EQ(got, c.target);
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// --- retrieval against a scripted daemon -----------------------------------

const std::string kContent = "hello\n";
const std::string kSha = sha256Hex(kContent);
const std::string kOtherSha = sha256Hex("other");
const std::string kArtifactPath = "/v12/artifacts/artifact_t1";
const std::string kVerifyFailed = "retrieved file size or SHA-256 verification failed";

std::string metaEvent(std::int64_t size, const std::string& sha, const std::string& path = "") {
  Json p = {{"name", "notes.txt"}, {"size", size}, {"sha256", sha}, {"created_at", "2026-01-02T03:04:05Z"},
            {"expires_at", "2026-01-03T03:04:05Z"}};
  if (!path.empty()) p["path"] = path;
  return event("file.meta", dumpJson(p));
}
std::string chunkEvent(const std::string& data) { return event("file.chunk", dumpJson(Json{{"data", base64Encode(data)}})); }
std::string resultEvent(std::int64_t size, const std::string& sha, const std::string& error = "") {
  Json p = {{"size", size}, {"sha256", sha}};
  if (!error.empty()) p["error"] = error;
  return event("file.result", dumpJson(p));
}

TestResponse jsonReply(int status, const Json& body) {
  TestResponse r(status, "", dumpJson(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A daemon that answers "file.read" with events and serves artifact (when
// not empty) through its relay pass-through; acknowledgements get ack_status.
zorv::testing::TestServer::Handler retrievalDaemon(std::string events, std::string artifact, int ack_status) {
  return [=](const TestRequest& req) {
    if (req.path() == "/v12/control/operation") return eventStream(events);
    if (req.path() != "/v12/control/relay" + kArtifactPath || artifact.empty()) {
      return jsonReply(404, Json{{"error", "not found"}});
    }
    if (req.query() == "manifest=1") {
      return jsonReply(200, Json{{"id", "artifact_t1"},
                                 {"upload_path", kArtifactPath},
                                 {"size", artifact.size()},
                                 {"sha256", sha256Hex(artifact)},
                                 {"chunk_size", 8 << 20},
                                 {"chunks", Json{{"0", sha256Hex(artifact)}}}});
    }
    if (req.query() == "chunk=0") return TestResponse(200, "", artifact);
    if (req.query() == "ack=1") {
      return ack_status == 200 ? jsonReply(200, Json::object()) : jsonReply(ack_status, Json{{"error", "artifact is gone"}});
    }
    return jsonReply(404, Json{{"error", "not found"}});
  };
}

std::size_t acknowledgements(const FakeDaemon& d) {
  std::size_t n = 0;
  for (const auto& req : d.server.requests()) n += req.query() == "ack=1";
  return n;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

// `pull` and `file read` compare what the client announces first, what it
// reports at the end and what arrived; a retrieval that fails leaves no file
// and no acknowledged artifact behind.
TEST(Retrieval, SizesAndDigestsMustAgreeEverywhere) {
  const std::string ack_refused = "relay request failed (400 Bad Request): artifact is gone";
  struct Case {
    std::string name;
    std::string events;
    std::string artifact;  // served by the relay pass-through when not empty
    std::int64_t max_bytes = 6;
    std::string pull_error;
    std::optional<std::string> read_error;  // nothing: not asked of `file read`
    int ack_status = 200;
  };
  const std::string chunks = chunkEvent("hel") + chunkEvent("lo\n");
  const Case cases[] = {
      {"inline, all agree", metaEvent(6, kSha) + chunks + resultEvent(6, kSha), "", 6, "", ""},
      {"description's size differs", metaEvent(7, kSha) + chunks + resultEvent(6, kSha), "", 6, kVerifyFailed,
       kVerifyFailed},
      {"description's digest differs", metaEvent(6, kOtherSha) + chunks + resultEvent(6, kSha), "", 6, kVerifyFailed,
       kVerifyFailed},
      {"result's size differs", metaEvent(6, kSha) + chunks + resultEvent(5, kSha), "", 6, kVerifyFailed,
       kVerifyFailed},
      {"result's digest differs", metaEvent(6, kSha) + chunks + resultEvent(6, kOtherSha), "", 6, kVerifyFailed,
       kVerifyFailed},
      {"content unlike what both announce", metaEvent(6, kSha) + chunkEvent("HELLO\n") + resultEvent(6, kSha), "", 6,
       kVerifyFailed, kVerifyFailed},
      {"no description", chunks + resultEvent(6, kSha), "", 6, "received file content before metadata",
       kVerifyFailed},
      {"a chunk before the description", chunkEvent("hel") + metaEvent(6, kSha) + chunkEvent("lo\n") +
                                             resultEvent(6, kSha),
       "", 6, "received file content before metadata", std::nullopt},
      {"inline chunks over --max-bytes", metaEvent(6, kSha) + chunks + resultEvent(6, kSha), "", 5,
       "retrieved file exceeds --max-bytes", "retrieved file exceeds --max-bytes"},
      {"the result's error", metaEvent(6, kSha) + chunks + resultEvent(6, kSha, "disk vanished"), "", 6,
       "disk vanished", std::nullopt},
      {"an error envelope", metaEvent(6, kSha) + event("error", R"({"message":"client gave up"})"), "", 6,
       "client gave up", "client gave up"},
      {"artifact, all agree", metaEvent(6, kSha, kArtifactPath) + resultEvent(6, kSha), kContent, 6, "", ""},
      {"artifact unlike its description", metaEvent(6, kOtherSha, kArtifactPath) + resultEvent(6, kOtherSha),
       kContent, 6, kVerifyFailed, kVerifyFailed},
      {"artifact of another size than described", metaEvent(7, kSha, kArtifactPath) + resultEvent(7, kSha), kContent,
       7, kVerifyFailed, kVerifyFailed},
      {"result unlike the artifact", metaEvent(6, kSha, kArtifactPath) + resultEvent(6, kOtherSha), kContent, 6,
       kVerifyFailed, kVerifyFailed},
      {"artifact over --max-bytes", metaEvent(6, kSha, kArtifactPath) + resultEvent(6, kSha), kContent, 5,
       "retrieved artifact exceeds --max-bytes", "retrieved artifact exceeds --max-bytes"},
      {"acknowledgement refused", metaEvent(6, kSha, kArtifactPath) + resultEvent(6, kSha), kContent, 6, ack_refused,
       ack_refused, 400},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool placed = c.pull_error.empty() || c.ack_status != 200;
    const bool verified = !c.artifact.empty() && placed;
    {
      FakeDaemon d(retrievalDaemon(c.events, c.artifact, c.ack_status));
      const std::string dir = d.dir.path() + "/out" + std::to_string(++n);
      auto r = runRoot({"pull", "box", "notes.txt", dir + "/", "--max-bytes", std::to_string(c.max_bytes)});
      EXPECT_EQ(r.code, c.pull_error.empty() ? 0 : 1);
      // Progress lines come first in text mode.
      if (c.pull_error.empty()) {
        EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
      } else {
        EXPECT_TRUE(r.err.ends_with("\nerror: " + c.pull_error + "\n") || r.err == "error: " + c.pull_error + "\n")
            << r.err;
      }
      // Never a partial file, nor a temporary one left behind; a file in
      // place stays when only its acknowledgement failed.
      EXPECT_EQ(entries(dir), placed ? std::vector<std::string>{"notes.txt"} : std::vector<std::string>{});
      if (placed) {
        EXPECT_EQ(readFile(dir + "/notes.txt"), kContent);
      }
      EXPECT_EQ(acknowledgements(d), verified ? 1u : 0u) << "only a file in place is acknowledged";
    }
    if (!c.read_error) continue;
    FakeDaemon d(retrievalDaemon(c.events, c.artifact, c.ack_status));
    auto r = runRoot({"file", "read", "box", "notes.txt", "--max-bytes", std::to_string(c.max_bytes)});
    EXPECT_EQ(r.code, c.read_error->empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.read_error->empty() ? kContent : "") << "nothing unverified is printed";
    EXPECT_EQ(r.err, c.read_error->empty() ? "" : "error: " + *c.read_error + "\n");
    EXPECT_EQ(acknowledgements(d), verified ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zorv::cli
