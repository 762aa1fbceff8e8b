// File reads, pushes and npm cache work of a real `zorv client run`,
// through relay-sim, as a test parent sends them, hostile input included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "e2e/client_agent_fixture.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "protocol/exec.h"
#include "support/eventually.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

const std::set<std::string> kReadEnd = {"file.result", "error"};
const std::set<std::string> kPushEnd = {"push.result", "error"};
const std::set<std::string> kProbeEnd = {"npm.probe.result", "error"};

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string errorOf(const std::vector<protocol::Envelope>& replies) {
  const auto& last = replies.back();
  if (last.type != "error") return "(" + last.type + ")";
  return protocol::decodePayload<protocol::Error>(last).message;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string sha512Integrity(const std::string& data) { return "sha512-" + base64Encode(sha512(data)); }

class ClientFilesTest : public ClientAgentTest {
 protected:
  fleetapi::Client parentAPI() { return fleetapi::New(relay->url(), "pcred"); }

  // Uploads data as the parent would for a push; returns the artifact path.
  std::string upload(const std::string& session_id, const std::string& request_id, const std::string& data) {
    StringReader reader(data);
    std::string id = parentAPI().uploadArtifact(Context(), session_id, request_id, kClient, "push", reader,
                                                static_cast<std::int64_t>(data.size()), sha256Hex(data));
    return "/v12/artifacts/" + id;
  }

  std::string download(const std::string& path) {
    auto d = parentAPI().downloadArtifact(Context(), path);
    return readAll(*d.body);
  }

  std::string artifactsDir() { return dataDir() + "/artifacts"; }

  std::vector<std::string> pushDirs() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(artifactsDir(), ec)) {
      if (startsWith(e.path().filename().string(), "push-")) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(ClientFilesTest, ReadsMachineFilesAndTemporaryArtifacts) {
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  const std::string home = dir / "home";
  writeFile(home + "/notes.txt", "hello notes\n");
  writeFile(home + "/eleven.txt", "0123456789A");
  fs::create_directories(home + "/adir");
  fs::create_symlink(home + "/notes.txt", home + "/link.txt");

  // A machine file by a relative path with blanks around it, through a link.
  protocol::FileRead read;
  read.path = "  link.txt ";
  parent.send("file.read", "req_read", read);
  auto replies = parent.until("req_read", kReadEnd);
  ASSERT_EQ(replies.back().type, "file.result") << errorOf(replies);
  protocol::FileMeta meta;
  for (const auto& e : replies) {
    EXPECT_EQ(e.session_id, session_id);
    if (e.type == "file.meta") meta = protocol::decodePayload<protocol::FileMeta>(e);
  }
  EXPECT_EQ(meta.name, "notes.txt") << "the name of the link's target";
  EXPECT_EQ(meta.size, 12);
  EXPECT_EQ(meta.sha256, sha256Hex("hello notes\n"));
  EXPECT_TRUE(meta.created_at.isZero());
  ASSERT_TRUE(startsWith(meta.path, "/v12/artifacts/" + meta.id)) << meta.path;
  EXPECT_EQ(download(meta.path), "hello notes\n");
  Json art = relay->admin("GET", "/admin/artifacts/" + meta.id);
  EXPECT_EQ(art["kind"], "retrieved-file");
  EXPECT_EQ(art["session_id"], session_id);
  EXPECT_EQ(art["request_id"], "req_read");
  auto result = protocol::decodePayload<protocol::FileResult>(replies.back());
  EXPECT_EQ(result.size, 12);
  EXPECT_EQ(result.sha256, meta.sha256);

  // A screenshot-like artifact placed in the store as the agent keeps them.
  const std::string store = artifactsDir();
  const std::string good = "artifact_AAAAAAAAAAAAAAAA", expired = "artifact_BBBBBBBBBBBBBBBB",
                    sneaky = "artifact_CCCCCCCCCCCCCCCC";
  auto place_artifact = [&](const std::string& id, const std::string& name, const std::string& expires) {
    writeFile(store + "/" + id + "/screenshot.png", "png bytes");
    writeFile(store + "/" + id + "/meta.json",
              R"({"id":")" + id + R"(","name":")" + name + R"(","size":9,"sha256":")" + sha256Hex("png bytes") +
                  R"(","created_at":"2026-01-01T00:00:00Z","expires_at":")" + expires + R"("})");
  };
  place_artifact(good, "screenshot.png", "2999-01-01T00:00:00Z");
  place_artifact(expired, "screenshot.png", "2001-01-01T00:00:00Z");
  place_artifact(sneaky, "../" + good + "/screenshot.png", "2999-01-01T00:00:00Z");
  protocol::FileRead temp;
  temp.temporary = true;
  temp.path = good;
  temp.workspace.id = "ignored";
  parent.send("file.read", "req_temp", temp);
  replies = parent.until("req_temp", kReadEnd);
  ASSERT_EQ(replies.back().type, "file.result") << errorOf(replies);
  EXPECT_TRUE(fs::exists(store + "/" + good + "/screenshot.png")) << "fetching does not remove it";

  struct Case {
    const char* name;
    std::string path;
    bool temporary;
    std::int64_t max_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty path", "  ", false, 0, "one exact file path is required"},
      {"parent segment", "../x", false, 0, "invalid exact file path: path \"../x\" is not normalized and relative"},
      {"reserved device name", "CON.txt", false, 0,
       "invalid exact file path: path \"CON.txt\" is not valid on Windows: segment \"CON.txt\" is a reserved device "
       "name"},
      {"missing", "absent.txt", false, 0,
       "resolve requested file: lstat " + home + "/absent.txt: no such file or directory"},
      {"directory", "adir", false, 0, "requested path must be one regular file; directories are not allowed"},
      {"over the request limit", "eleven.txt", false, 10, "file is 11 bytes; request limit is 10"},
      {"temporary parent directory", "..", true, 0, "temporary artifact ID must be an exact ID"},
      {"temporary current directory", ".", true, 0, "temporary artifact ID must be an exact ID"},
      {"temporary path", "a/b", true, 0, "temporary artifact ID must be an exact ID"},
      {"temporary short id", "artifact_x", true, 0, "temporary artifact ID must be an exact ID"},
      {"temporary unknown", "artifact_DDDDDDDDDDDDDDDD", true, 0,
       "temporary artifact \"artifact_DDDDDDDDDDDDDDDD\" was not found"},
      {"temporary name leaving its folder", sneaky, true, 0, "temporary artifact metadata is invalid"},
      {"temporary expired", expired, true, 0, "temporary artifact \"" + expired + "\" has expired"},
      {"temporary expired, then gone", expired, true, 0, "temporary artifact \"" + expired + "\" was not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::FileRead r;
    r.path = c.path;
    r.temporary = c.temporary;
    r.max_bytes = c.max_bytes;
    std::string id = "req_bad_" + std::to_string(++n);
    parent.send("file.read", id, r);
    EXPECT_EQ(errorOf(parent.until(id, kReadEnd)), c.error);
  }
  EXPECT_TRUE(fs::exists(store + "/" + good + "/meta.json")) << "nothing outside the expired artifact was removed";
  EXPECT_TRUE(fs::exists(store + "/" + sneaky + "/meta.json"));
  EXPECT_FALSE(fs::exists(store + "/" + expired));
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

TEST_F(ClientFilesTest, PushesAreVerifiedKeptForTheClaimAndRefusedWhenHostile) {
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();

  const std::string data = "pushed content\n";
  protocol::PushStart push;
  push.artifact_path = upload(session_id, "req_up", data);
  push.name = "notes.txt";
  push.size = static_cast<std::int64_t>(data.size());
  push.sha256 = sha256Hex(data);
  parent.send("push.start", "req_push", push);
  auto replies = parent.until("req_push", kPushEnd);
  ASSERT_EQ(replies.back().type, "push.result") << errorOf(replies);
  auto result = protocol::decodePayload<protocol::PushResult>(replies.back());
  EXPECT_EQ(result.name, "notes.txt");
  EXPECT_EQ(result.size, push.size);
  EXPECT_FALSE(result.cached);
  ASSERT_TRUE(startsWith(result.path, artifactsDir() + "/push-")) << result.path;
  EXPECT_EQ(readFile(result.path), data);
  struct stat st {};
  ASSERT_EQ(::stat(result.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(relay->admin("GET", "/admin/artifacts/" + push.artifact_path.substr(15))["acks"], 1);

  // The same name again lands in a directory of its own.
  push.artifact_path = upload(session_id, "req_up2", data);
  parent.send("push.start", "req_push2", push);
  replies = parent.until("req_push2", kPushEnd);
  ASSERT_EQ(replies.back().type, "push.result") << errorOf(replies);
  EXPECT_NE(protocol::decodePayload<protocol::PushResult>(replies.back()).path, result.path);
  EXPECT_EQ(pushDirs().size(), 2u);

  const std::string good_path = upload(session_id, "req_up3", data);
  struct Case {
    const char* name;
    std::string artifact_path, file_name;
    std::int64_t size;
    std::string sha256, error;
  };
  const std::string sha = sha256Hex(data);
  const auto size = static_cast<std::int64_t>(data.size());
  const std::string portable = "push requires a portable single filename";
  const Case cases[] = {
      {"too large", good_path, "a", 17179869185, sha, "push exceeds 16 GiB limit"},
      {"negative", good_path, "a", -1, sha, "push exceeds 16 GiB limit"},
      {"parent segment", good_path, "..", size, sha, portable},
      {"current directory", good_path, ".", size, sha, portable},
      {"slash", good_path, "../../x", size, sha, portable},
      {"backslash", good_path, "a\\b", size, sha, portable},
      {"empty", good_path, "", size, sha, portable},
      {"device", good_path, "aux.txt", size, sha, portable},
      {"colon", good_path, "a:b", size, sha, portable},
      {"trailing dot", good_path, "a.", size, sha, portable},
      {"artifact path leaving the artifacts", "/v12/artifacts/../sessions/claim", "a", size, sha,
       "invalid bound artifact path"},
      {"size unlike the allocation", good_path, "a", size + 1, sha, "push size does not match allocation"},
      {"digest in upper case", good_path, "a", size, upper(sha), "pushed file integrity mismatch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::PushStart p;
    p.artifact_path = c.artifact_path;
    p.name = c.file_name;
    p.size = c.size;
    p.sha256 = c.sha256;
    std::string id = "req_bad_" + std::to_string(++n);
    parent.send("push.start", id, p);
    EXPECT_EQ(errorOf(parent.until(id, kPushEnd)), c.error);
  }
  EXPECT_EQ(pushDirs().size(), 2u) << "failed pushes leave nothing behind";
  EXPECT_EQ(relay->admin("GET", "/admin/artifacts/" + good_path.substr(15))["acks"], 0);
  EXPECT_FALSE(fs::exists(dir / "x"));

  auto cleanup = releaseAndWait(session_id, true);
  EXPECT_TRUE(cleanup["termination_verified"]);
  EXPECT_TRUE(eventually([&] { return pushDirs().empty(); })) << "pushed files end with the claim";
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

TEST_F(ClientFilesTest, NpmProbeAndCacheImport) {
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  const std::string npm = ZORV_NPM_SIM;
  const std::string package = "package archive bytes";

  protocol::NPMProbe probe;
  probe.npm = npm;
  probe.integrities = std::vector<std::string>{};
  parent.send("npm.probe", "req_probe0", probe);
  auto replies = parent.until("req_probe0", kProbeEnd);
  ASSERT_EQ(replies.back().type, "npm.probe.result") << errorOf(replies);
  EXPECT_TRUE(replies.back().payload->at("missing").is_null());

  probe.integrities = std::vector<std::string>{sha512Integrity("other"), sha512Integrity(package)};
  parent.send("npm.probe", "req_probe1", probe);
  replies = parent.until("req_probe1", kProbeEnd);
  ASSERT_EQ(replies.back().type, "npm.probe.result") << errorOf(replies);
  EXPECT_EQ(protocol::decodePayload<protocol::NPMProbeResult>(replies.back()).missing, probe.integrities)
      << "in the order asked";

  protocol::PushStart push;
  push.artifact_path = upload(session_id, "req_up", package);
  push.name = "pkg-1.0.0.tgz";
  push.size = static_cast<std::int64_t>(package.size());
  push.sha256 = sha256Hex(package);
  push.npm_cache = true;
  push.npm = dir / "no-such-npm";
  parent.send("push.start", "req_nonpm", push);
  EXPECT_EQ(errorOf(parent.until("req_nonpm", kPushEnd)), "npm not found; install npm or specify --remote-npm");
  EXPECT_EQ(relay->admin("GET", "/admin/artifacts/" + push.artifact_path.substr(15))["acks"], 0);

  push.npm = npm;
  parent.send("push.start", "req_npm", push);
  replies = parent.until("req_npm", kPushEnd);
  ASSERT_EQ(replies.back().type, "push.result") << errorOf(replies);
  auto result = protocol::decodePayload<protocol::PushResult>(replies.back());
  EXPECT_TRUE(result.cached);
  EXPECT_EQ(result.path, "");
  EXPECT_TRUE(pushDirs().empty()) << "an imported package is not kept";

  parent.send("npm.probe", "req_probe2", probe);
  replies = parent.until("req_probe2", kProbeEnd);
  ASSERT_EQ(replies.back().type, "npm.probe.result") << errorOf(replies);
  EXPECT_EQ(protocol::decodePayload<protocol::NPMProbeResult>(replies.back()).missing,
            std::vector<std::string>{sha512Integrity("other")});

  probe.integrities = std::vector<std::string>(1025, sha512Integrity(package));
  parent.send("npm.probe", "req_probe3", probe);
  EXPECT_EQ(errorOf(parent.until("req_probe3", kProbeEnd)),
            "at most 1024 private dependencies may be prepared at once");
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

}  // namespace
}  // namespace zorv
