// Finding a verified cloudflared: the copy beside the program with its
// ".sha256", and the pinned release installed from a loopback download
// server, raw and packed, once however many callers race.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "platform/application.h"
#include "snapshot/apply_fixture.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "support/joined_thread.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/helper.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using snapshot::testing::Member;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

const std::string kProgram = "#!/bin/sh\necho cloudflared\n";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A release download server with one raw and one packed asset.
struct Release {
  std::string raw = kProgram;
  std::string packed = snapshot::testing::makeArchive({
      {.name = "cloudflared", .type = '5', .mode = 0755},
      {.name = "other/cloudflared", .type = '2', .link = "x"},
      {.name = "pkg/cloudflared", .data = kProgram, .mode = 0755},
  });
  std::atomic<int> status = 200;
  std::chrono::milliseconds delay{0};
  TestServer server{[this](const TestRequest& req) {
    TestResponse res;
    res.status = status;
    res.delay = delay;
    if (req.path() == "/dl/2026.8.3/moved") {
      res.status = 302;
      res.headers.push_back({"Location", "/dl/2026.8.3/raw"});
    } else if (req.path() == "/dl/2026.8.3/raw") {
      res.body = raw;
    } else if (req.path() == "/dl/2026.8.3/packed.tgz") {
      res.body = packed;
    } else {
      res.status = 404;
    }
    return res;
  }};
  HelperAssets assets() const {
    return {{"test/raw", {"raw", sha256Hex(raw)}},
            {"test/moved", {"moved", sha256Hex(raw)}},
            {"test/packed", {"packed.tgz", sha256Hex(packed)}},
            {"test/wrong", {"raw", std::string(64, 'a')}},
            {"test/missing", {"missing", sha256Hex(raw)}}};
  }
  std::string base() const { return server.url() + "/dl/"; }
};

class HelperInstallTest : public ::testing::Test {
 protected:
  std::string install(const std::string& platform, const Context& ctx = Context()) {
    return installHelper(ctx, dir.path(), platform, client, base.empty() ? release.base() : base,
                         release.assets());
  }
  std::string installDir(const std::string& platform_dir) const {
    return dir / ("helpers/2026.8.3/" + platform_dir);
  }
  // What is left in the install directory besides the program's files.
  std::vector<std::string> leftovers(const std::string& platform_dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(installDir(platform_dir), ec)) {
      std::string name = f.path().filename().string();
      if (name != "cloudflared" && name != "cloudflared.sha256" && name != "CLOUDFLARED-LICENSE.txt" &&
          name != "install.lock") {
        out.push_back(name);
      }
    }
    return out;
  }

  TempDir dir;
  Release release;
  net::HttpClient client;
  std::string base;  // another download base than the release server's
};

TEST_F(HelperInstallTest, InstallsRawPackedAndRedirectedAssetsOnce) {
  for (auto [platform, sub] : {std::pair{"test/raw", "test-raw"}, std::pair{"test/packed", "test-packed"},
                               std::pair{"test/moved", "test-moved"}}) {
    SCOPED_TRACE(platform);
    std::size_t before = release.server.requestCount();
    std::string path = install(platform);
    EXPECT_EQ(path, installDir(sub) + "/cloudflared");
    EXPECT_EQ(readFile(path), kProgram);
    EXPECT_EQ(modeOf(path), 0700);
    EXPECT_EQ(readFile(path + ".sha256"), sha256Hex(kProgram) + "\n");
    EXPECT_EQ(modeOf(path + ".sha256"), 0600);
    EXPECT_NE(readFile(installDir(sub) + "/CLOUDFLARED-LICENSE.txt").find("Apache License"), std::string::npos);
    EXPECT_EQ(modeOf(installDir(sub)), 0700);
    EXPECT_TRUE(leftovers(sub).empty());
    std::size_t downloads = release.server.requestCount() - before;
    // Installed: no download the second time.
    EXPECT_EQ(install(platform), path);
    EXPECT_EQ(release.server.requestCount() - before, downloads);
    // A program without its digest file is downloaded again.
    ::unlink((path + ".sha256").c_str());
    EXPECT_EQ(install(platform), path);
    EXPECT_GT(release.server.requestCount() - before, downloads);
  }
}

TEST_F(HelperInstallTest, FailuresLeaveTheInstalledProgramAlone) {
  std::string installed = install("test/raw");
  struct Case {
    std::string name, platform, error;
    std::function<void()> prepare;
  } cases[] = {
      {"digest mismatch", "test/wrong", "cloudflared download failed SHA-256 verification", [] {}},
      {"not found", "test/missing", "cloudflared download returned HTTP 404", [] {}},
      {"server error", "test/raw", "cloudflared download returned HTTP 503",
       [&] {
         ::unlink((installed + ".sha256").c_str());
         release.status = 503;
       }},
      {"no server", "test/raw", "cloudflared download failed; check network access to GitHub",
       [&] { base = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/dl/"; }},
      {"unsupported platform", "plan9/mips", "cloudflared is unsupported on plan9/mips", [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(testing::message([&] { install(c.platform); }), c.error);
    EXPECT_EQ(readFile(installed), kProgram);
    EXPECT_TRUE(leftovers("test-raw").empty());
    EXPECT_TRUE(leftovers("test-wrong").empty());
  }
  EXPECT_FALSE(std::filesystem::exists(installDir("plan9-mips")));
  EXPECT_FALSE(std::filesystem::exists(installDir("test-wrong") + "/cloudflared"));
}

TEST_F(HelperInstallTest, PackedAssetWithoutARegularProgramIsRefused) {
  release.packed = snapshot::testing::makeArchive({
      {.name = "cloudflared", .type = '5', .mode = 0755},
      {.name = "bin/cloudflared", .type = '2', .link = "elsewhere"},
      {.name = "bin/cloudflared-helper", .data = "x"},
  });
  EXPECT_EQ(testing::message([&] { install("test/packed"); }), "cloudflared archive has no executable");
  EXPECT_FALSE(std::filesystem::exists(installDir("test-packed") + "/cloudflared"));
  EXPECT_TRUE(leftovers("test-packed").empty());
}

TEST_F(HelperInstallTest, RacingCallersDownloadOnce) {
  release.delay = 300ms;
  std::string paths[2];
  Context ctx = Context().child();
  std::string failed;
  testing::JoinedThread other([&] { failed = testing::message([&] { paths[1] = install("test/raw", ctx); }); },
                              [&] { ctx.cancel(); });
  paths[0] = install("test/raw");
  other.join();
  EXPECT_EQ(paths[0], paths[1]) << failed;
  EXPECT_EQ(release.server.requestCount(), 1u);
}

TEST_F(HelperInstallTest, WaitingForTheLockEndsWithTheCaller) {
  install("test/raw");  // prepares the directory and its lock file
  std::string lock_path = installDir("test-raw") + "/install.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0) << "another process would hold it the same way";
  Context ctx = Context().child();
  ctx.cancel();
  EXPECT_EQ(
      testing::message([&] { installHelper(ctx, dir.path(), "test/raw", client, release.base(), release.assets()); }),
      "context canceled");
  ::close(fd);
}

// The copy beside the running program, with and without its digest file,
// and without any copy.
TEST(HelperBundledTest, ACopyBesideTheProgramIsTakenOnlyWithItsDigest) {
  std::string beside = joinPath(dirName(platform::runningExecutable()), "cloudflared");
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      ::unlink(path.c_str());
      ::unlink((path + ".sha256").c_str());
    }
  } cleanup{beside};
  TempDir dir;
  writeFile(beside, kProgram);
  std::string digest = sha256Hex(kProgram);
  for (std::string content : {digest, digest + "\n", "  " + digest + " \n"}) {
    writeFile(beside + ".sha256", content);
    EXPECT_EQ(ensureHelper(Context(), dir.path()), beside);
  }
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::string content : {upper, digest + "  cloudflared", std::string()}) {
    SCOPED_TRACE(content);
    writeFile(beside + ".sha256", content);
    EXPECT_EQ(testing::message([&] { ensureHelper(Context(), dir.path()); }),
              "bundled cloudflared checksum failed; reinstall ZORV");
  }
  writeFile(beside + ".sha256", digest);
  ::unlink(beside.c_str());
  EXPECT_EQ(testing::message([&] { ensureHelper(Context(), dir.path()); }),
            "bundled cloudflared checksum failed; reinstall ZORV");
  EXPECT_FALSE(std::filesystem::exists(dir / "helpers")) << "no download was tried";

  // No verified copy and no digest pinned by the build: a download could
  // never be verified, so none is made. Kept in this test: the files beside
  // the program are shared by every test that runs at the same time.
  if (!helperAssets().at(helperPlatform()).sha256.empty()) return;
  const std::string no_copy = "no verified cloudflared: this build pins no download digest for " + helperPlatform() +
                              "; put the cloudflared program and cloudflared.sha256 (its SHA-256 in hex) in " +
                              dirName(beside);
  ::unlink((beside + ".sha256").c_str());
  EXPECT_EQ(testing::message([&] { ensureHelper(Context(), dir.path()); }), no_copy) << "nothing beside";
  writeFile(beside, kProgram);
  EXPECT_EQ(testing::message([&] { ensureHelper(Context(), dir.path()); }), no_copy)
      << "a program without its digest file";
  EXPECT_FALSE(std::filesystem::exists(dir / "helpers"));
}

}  // namespace
}  // namespace zorv::tunnel
