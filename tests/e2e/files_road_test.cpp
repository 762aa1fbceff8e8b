// Single files with every process real: `zorv pull`, `zorv file read`,
// `zorv push` and `zorv deps prepare` through `zorv parent run`, relay-sim
// and `zorv client run`.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/json.h"
#include "support/eventually.h"
#include "support/fleet.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using testing::Fleet;

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

void claimBox(const Fleet& fleet) {
  auto claimed = fleet.runParent({"session", "claim", Fleet::kClientNames[0]});
  ASSERT_EQ(claimed.code, 0) << claimed.err;
}

// The last line of a command's standard error (progress lines come first).
std::string lastLine(const std::string& err) {
  auto end = err.size() > 0 && err.back() == '\n' ? err.size() - 1 : err.size();
  auto start = err.rfind('\n', end == 0 ? 0 : end - 1);
  return err.substr(start == std::string::npos ? 0 : start + 1);
}

// Entries of a directory whose names begin with the prefix.
std::vector<std::string> entriesWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The files a client holds for pull and file read, on a claimed client.
const std::string kRemoteText = "line one\nline two";
const std::string kRemoteBinary = std::string("\xff\xfe\x00\x01", 4);
void placeRemoteFiles(Fleet& fleet) {
  claimBox(fleet);
  writeFile(fleet.clientHome() + "/remote.txt", kRemoteText);
  writeFile(fleet.clientHome() + "/blob.bin", kRemoteBinary);
}

TEST(FilesRoad, PullWritesOnlyNewFilesThatVerified) {
  Fleet fleet;
  placeRemoteFiles(fleet);
  const std::string& text = kRemoteText;

  // Into a new directory named with a trailing separator; beside it, a
  // pull with --json.
  const std::string out_dir = fleet.parentHome() + "/out/";
  const auto pulls =
      fleet.runParentAll({{{"pull", "box", "remote.txt", out_dir}}, {{"--json", "pull", "box", "remote.txt", "copy.txt"}}});
  const auto& pulled = pulls[0];
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  const std::string target = fleet.parentHome() + "/out/remote.txt";
  EXPECT_EQ(pulled.out, "Retrieved remote.txt to " + target + " (17 bytes, sha256 " + sha256Hex(text) + ").\n");
  EXPECT_EQ(readFile(target), text);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(pulled.err.find("uploading: 17/17 bytes"), std::string::npos) << "the client's upload: " << pulled.err;
  EXPECT_NE(pulled.err.find("downloading: 17/17 bytes"), std::string::npos) << "this side's download";

  // Never over an existing file.
  writeFile(target, "mine");
  auto again = fleet.runParent({"pull", "box", "remote.txt", out_dir});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(lastLine(again.err), "error: local destination \"" + target + "\" already exists\n");
  EXPECT_EQ(readFile(target), "mine");
  EXPECT_TRUE(entriesWith(fleet.parentHome() + "/out", ".zorv-v12-pull-").empty());

  const auto& json = pulls[1];
  ASSERT_EQ(json.code, 0) << json.err;
  Json j = parseJson(json.out);
  EXPECT_EQ(j["local_path"], fleet.parentHome() + "/copy.txt");
  EXPECT_EQ(j["file"]["name"], "remote.txt");
  EXPECT_EQ(j["file"]["size"], 17);
  EXPECT_EQ(j["file"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(readFile(fleet.parentHome() + "/copy.txt"), text);

  // A file that appears at the target while the content is on its way is
  // kept; the pull fails instead of replacing it. The relay holds the
  // download until the file is there.
  fleet.relay().admin("POST", "/admin/faults",
                      Json{{"method", "GET"}, {"path_prefix", "/v12/artifacts/"}, {"query_contains", "chunk=0"},
                           {"hold", true}, {"count", 1}});
  testing::ZorvProcess racing({"pull", "box", "remote.txt", "raced.txt"}, fleet.parentEnv(), fleet.dir(),
                              {"/dev/null", fleet.parentHome()});
  ASSERT_TRUE(testing::eventually([&] { return !entriesWith(fleet.parentHome(), ".zorv-v12-pull-").empty(); }))
      << racing.err();
  writeFile(fleet.parentHome() + "/raced.txt", "appeared");
  fleet.relay().admin("DELETE", "/admin/faults");
  EXPECT_EQ(racing.wait(std::chrono::seconds(120)), 1);
  EXPECT_EQ(lastLine(racing.err()),
            "error: local destination \"" + fleet.parentHome() + "/raced.txt\" already exists\n");
  EXPECT_EQ(readFile(fleet.parentHome() + "/raced.txt"), "appeared");
  EXPECT_TRUE(entriesWith(fleet.parentHome(), ".zorv-v12-pull-").empty());

  // A download that never verifies leaves nothing behind.
  fleet.relay().admin("POST", "/admin/faults",
                      Json{{"method", "GET"}, {"path_prefix", "/v12/artifacts/"}, {"query_contains", "chunk=0"},
                           {"short_body", true}, {"count", -1}});
  auto corrupt = fleet.runParent({"pull", "box", "remote.txt", "corrupt.txt"});
  EXPECT_EQ(corrupt.code, 1);
  EXPECT_EQ(lastLine(corrupt.err), "error: artifact chunk integrity mismatch\n");
  EXPECT_FALSE(fs::exists(fleet.parentHome() + "/corrupt.txt"));
  EXPECT_TRUE(entriesWith(fleet.parentHome(), ".zorv-v12-pull-").empty());
}

TEST(FilesRoad, FileReadAndTheLimitsOfBoth) {
  Fleet fleet;
  placeRemoteFiles(fleet);
  const std::string& text = kRemoteText;
  const std::string& binary = kRemoteBinary;
  // The runs do not depend on each other: they go side by side.
  std::vector<testing::RunRequest> runs = {
      {{"file", "read", "box", "remote.txt"}},
      {{"--json", "file", "read", "box", "remote.txt"}},
      {{"--json", "file", "read", "box", "blob.bin"}},
      {{"file", "read", "--max-bytes", "5", "box", "remote.txt"}},
      // The largest limit takes any file rather than wrapping around to none.
      {{"file", "read", "--max-bytes", "9223372036854775807", "box", "remote.txt"}},
      // The client's error quotes the name it was given: its escape sequences
      // reach this terminal as text.
      {{"file", "read", "box", "/nowhere/\033]0;pwned\a\033[2J"}},
      {{"pull", "box", "../outside", "x"}},
  };
  const std::size_t negatives_from = runs.size();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"file", "read", "box", "remote.txt"}, {"pull", "box", "remote.txt", "neg.txt"}}) {
    for (const char* limit : {"-5", "-1"}) {
      auto args_with_limit = args;
      args_with_limit.insert(args_with_limit.begin() + 1, {"--max-bytes", limit});
      runs.push_back({args_with_limit});
    }
  }
  const std::vector<testing::RunResult> results = fleet.runParentAll(runs);

  const auto& read = results[0];
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, text) << "exactly the bytes, no newline added";
  const auto& read_json = results[1];
  ASSERT_EQ(read_json.code, 0) << read_json.err;
  Json rj = parseJson(read_json.out);
  EXPECT_EQ(rj["content"], text);
  EXPECT_EQ(rj["encoding"], "utf-8");
  EXPECT_EQ(rj["file"]["sha256"], sha256Hex(text));
  const auto& read_bin = results[2];
  ASSERT_EQ(read_bin.code, 0) << read_bin.err;
  Json bj = parseJson(read_bin.out);
  EXPECT_EQ(bj["encoding"], "base64");
  EXPECT_EQ(bj["content"], base64Encode(binary));

  const auto& limited = results[3];
  EXPECT_EQ(limited.code, 1);
  EXPECT_EQ(limited.err, "error: file is 17 bytes; request limit is 5\n");
  const auto& largest = results[4];
  EXPECT_EQ(largest.code, 0) << largest.err;
  EXPECT_EQ(largest.out, text);
  for (std::size_t i = negatives_from; i < runs.size(); ++i) {
    const auto& negative = results[i];
    const std::string what = runs[i].args[0] + " " + runs[i].args[2];
    EXPECT_EQ(negative.code, 1) << what;
    EXPECT_EQ(negative.err, "error: --max-bytes must not be negative\n") << what;
    EXPECT_EQ(negative.out, "") << what;
  }
  EXPECT_FALSE(fs::exists(fleet.parentHome() + "/neg.txt"));
  const auto& hostile = results[5];
  EXPECT_EQ(hostile.code, 1);
  EXPECT_EQ(hostile.err.find('\033'), std::string::npos) << hostile.err;
  EXPECT_EQ(hostile.err.find('\a'), std::string::npos) << hostile.err;
  EXPECT_NE(hostile.err.find("\\x1b]0;pwned\\a\\x1b[2J"), std::string::npos) << hostile.err;
  const auto& escaping = results[6];
  EXPECT_EQ(escaping.code, 1);
  EXPECT_EQ(lastLine(escaping.err), "error: invalid exact file path: path \"../outside\" is not normalized and relative\n");
}

TEST(FilesRoad, PushIsVerifiedWithProgressAndResumesAfterFaults) {
  Fleet fleet;
  const std::string data = randomBytes((16 << 20) + 4096, 7);  // three chunks, the last a small one
  const std::string size = std::to_string(data.size());
  const std::string local = fleet.parentHome() + "/payload.bin";
  writeFile(local, data);

  fs::create_symlink(local, fleet.parentHome() + "/link.bin");
  writeFile(fleet.parentHome() + "/CON.txt", "x");
  const auto refusals = fleet.runParentAll({{{"push", "box", local}},
                                            {{"push", "box", fleet.parentHome() + "/link.bin", "--temporary"}},
                                            {{"push", "box", fleet.parentHome() + "/CON.txt", "--temporary"}}});
  const auto& refused = refusals[0];
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: push currently requires --temporary; exact files only\n");
  const auto& link = refusals[1];
  EXPECT_EQ(link.err, "error: push accepts exactly one regular file, not a directory or symlink\n");
  const auto& device = refusals[2];
  EXPECT_EQ(device.err,
            "error: non-portable filename: path \"CON.txt\" is not valid on Windows: segment \"CON.txt\" is a "
            "reserved device name\n");

  // The second chunk fails twice at the relay; the upload carries on.
  fleet.relay().admin("POST", "/admin/faults",
                      Json{{"method", "PUT"}, {"path_prefix", "/v12/artifacts/"}, {"query_contains", "chunk=1"},
                           {"status", 503}, {"count", 2}});
  auto pushed = fleet.runParent({"push", "box", local, "--temporary"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  std::string remote;
  ASSERT_TRUE(RE2::FullMatch(pushed.out, R"((/\S+/push-\S+/payload\.bin)\n)", &remote)) << pushed.out;
  EXPECT_EQ(sha256Hex(readFile(remote)), sha256Hex(data));
  EXPECT_NE(pushed.err.find("retrying-upload: 8388608/" + size + " bytes"), std::string::npos) << pushed.err;
  EXPECT_NE(pushed.err.find("uploading: " + size + "/" + size + " bytes"), std::string::npos) << pushed.err;
  EXPECT_NE(pushed.err.find("(chunk 3, retries 0)"), std::string::npos) << pushed.err;
  EXPECT_NE(pushed.err.find("downloading: " + size + "/" + size + " bytes"), std::string::npos)
      << "the client's download";

  auto json = fleet.runParent({"--json", "push", "box", local, "--temporary"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  std::istringstream lines(json.out);
  std::vector<Json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(parseJson(line));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "transfer.progress");
  EXPECT_TRUE(RE2::FullMatch(events.front()["request_id"].get<std::string>(), "req_[0-9a-f]{24}"));
  EXPECT_EQ(events.back()["type"], "push.result");
  EXPECT_NE(events.back()["payload"]["path"], remote) << "each push has a directory of its own";

  // Both pushed files end with the claim.
  auto released = fleet.runParent({"session", "release", "box"});
  ASSERT_EQ(released.code, 0) << released.err;
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(remote); }));
}

TEST(FilesRoad, DepsPrepareBridgesPrivatePackages) {
  Fleet fleet;
  const std::string npm = ZORV_NPM_SIM;
  const std::string archive = "private package archive";
  const std::string integrity = "sha512-" + base64Encode(sha512(archive));
  const std::string project = fleet.parentHome() + "/project";
  Json lock = {{"name", "demo"},
               {"lockfileVersion", 3},
               {"packages",
                {{"", {{"name", "demo"}}},
                 {"node_modules/@acme/tool",
                  {{"version", "1.0.0"},
                   {"resolved", "https://npm.pkg.github.com/download/@acme/tool/1.0.0/tool-1.0.0.tgz"},
                   {"integrity", integrity}}},
                 {"node_modules/leftpad",
                  {{"version", "1.3.0"},
                   {"resolved", "https://registry.npmjs.org/leftpad/-/leftpad-1.3.0.tgz"},
                   {"integrity", "sha512-" + base64Encode(sha512("public"))}}}}}};
  writeFile(project + "/package-lock.json", lock.dump());
  writeFile(fleet.dir() + "/registry/tool-1.0.0.tgz", archive);
  testing::RunInput in;
  in.cwd = project;
  in.env = {{"PATH", fs::path(npm).parent_path().string() + ":" + std::getenv("PATH")},
            {"ZORV_NPM_SIM_REGISTRY", fleet.dir() + "/registry"}};

  auto dry = fleet.runParent({"deps", "prepare", "box", "--dry-run"}, in);
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.err, "Private dependency: @acme/tool@1.0.0\n");
  EXPECT_EQ(dry.out,
            "1 private packages planned. Public dependencies remain npm's responsibility; install with npm ci "
            "--prefer-offline.\n");

  // The probe goes within a claim; the deliveries would take one themselves.
  claimBox(fleet);
  auto real = fleet.runParent({"deps", "prepare", "box", project, "--remote-npm", npm}, in);
  ASSERT_EQ(real.code, 0) << real.err;
  EXPECT_EQ(real.out, "Cached verified dependency (23 bytes)\n1 private packages prepared. Public dependencies "
                      "remain npm's responsibility; install with npm ci --prefer-offline.\n");
  std::string hex = hexEncode(sha512(archive));
  EXPECT_EQ(readFile(fleet.clientHome() + "/.npm/_cacache/content-v2/sha512/" + hex.substr(0, 2) + "/" +
                      hex.substr(2, 2) + "/" + hex.substr(4)),
            archive);

  auto cached = fleet.runParent({"--json", "deps", "prepare", "box", "--remote-npm", npm}, in);
  ASSERT_EQ(cached.code, 0) << cached.err;
  std::istringstream lines(cached.out);
  std::vector<std::string> types;
  for (std::string line; std::getline(lines, line);) types.push_back(parseJson(line)["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"deps.package", "deps.cached", "deps.prepared"}));

  auto no_npm = fleet.runParent({"deps", "prepare", "box", "--remote-npm", fleet.dir() + "/none"}, in);
  EXPECT_EQ(no_npm.code, 1);
  EXPECT_EQ(no_npm.err, "error: npm not found; install npm or specify --remote-npm\n");
}

}  // namespace
}  // namespace zorv
