// The installed application and the Linux platform steps of an update: where
// the bundle is, the signed package refused before anything is unpacked,
// the staged bundle checked against its package, processes stopped only
// after proving what they run, and the launch.
#include "updater/installed.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "platform/application.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/release_package.h"
#include "support/script.h"
#include "support/temp_env.h"
#include "updater/signature.h"

namespace zorv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::message;
using testing::TempDir;

const std::string kApp = "ZORV Parent.app";
constexpr const char* kRefusedSignature =
    "Vantrel Developer ID verification: package signature does not match the publisher's key";

std::vector<testing::ZipEntry> bundleEntries() {
  return {testing::zipDir(kApp + "/"),
          testing::zipText(kApp + "/Contents/Info.plist", "<plist/>"),
          testing::zipText(kApp + "/Contents/MacOS/ZORV Parent", "#!/bin/sh\nexit 0\n", 0755),
          testing::zipText(kApp + "/Contents/Resources/zorv", "#!/bin/sh\nexit 0\n", 0755),
          testing::zipLink(kApp + "/Contents/Resources/current", "zorv")};
}

// A staging directory with a package signed by the trusted test key.
class PackageTest : public ::testing::Test {
 protected:
  PackageTest() : key_env_(kTestPublicKeyEnv, signer_.publicKey()) {
    fs::create_directory(staging_);
    testing::writeZip(package_, bundleEntries());
    signer_.sign(package_);
  }
  bool unpackedAnything() const { return fs::exists(staging_ + "/" + kApp); }

  TempDir tmp_;
  testing::PackageSigner signer_;
  testing::ScopedEnv key_env_;
  std::string staging_ = tmp_ / ".zorv-update-x";
  std::string package_ = staging_ + "/ZORV-Parent_0.14.12_universal.zip";
};

TEST_F(PackageTest, ASignedPackageIsUnpackedAndItsBundlePassesTheChecks) {
  std::string bundle = stagePackage(Context(), package_, staging_);
  EXPECT_EQ(bundle, staging_ + "/" + kApp);
  EXPECT_EQ(readFile(bundle + "/Contents/Info.plist"), "<plist/>");
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/Resources/current"), "zorv");
  EXPECT_EQ(message([&] { verifyPackage(Context(), bundle); }), "<no error>");
}

TEST_F(PackageTest, ABadSignatureIsRefusedBeforeAnythingIsUnpacked) {
  testing::PackageSigner stranger;
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"signed by another key", [&] { stranger.sign(package_); }, kRefusedSignature},
      {"package changed after signing",
       [&] { std::ofstream(package_, std::ios::app) << "x"; }, kRefusedSignature},
      {"signature of other bytes", [&] { std::ofstream(package_ + ".sig") << signer_.signText("other"); },
       kRefusedSignature},
      {"signature cut short", [&] { std::ofstream(package_ + ".sig") << "short"; },
       "Vantrel Developer ID verification: package signature file is malformed"},
      {"no signature", [&] { fs::remove(package_ + ".sig"); },
       "Vantrel Developer ID verification: open " + package_ + ".sig: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeZip(package_, bundleEntries());
    signer_.sign(package_);
    c.spoil();
    EXPECT_EQ(message([&] { stagePackage(Context(), package_, staging_); }), c.error);
    EXPECT_FALSE(unpackedAnything());
  }
}

TEST_F(PackageTest, TheBuiltInKeyIsTheDefaultAndRefusesTestSignatures) {
  testing::ScopedEnv no_test_key(kTestPublicKeyEnv, std::nullopt);
  EXPECT_EQ(message([&] { stagePackage(Context(), package_, staging_); }), kRefusedSignature);
  EXPECT_FALSE(unpackedAnything());
  testing::ScopedEnv bad_key(kTestPublicKeyEnv, "bm90IGEga2V5");
  EXPECT_EQ(message([&] { stagePackage(Context(), package_, staging_); }),
            "Vantrel Developer ID verification: update signing key is malformed");
}

TEST_F(PackageTest, AStagedBundleMustHoldExactlyTheSignedContentAndBeRunnable) {
  const std::string bundle = staging_ + "/" + kApp;
  const std::string differs = "Vantrel Developer ID verification: bundle differs from the signed package at ";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"file changed", [&] { testing::writeFile(bundle + "/Contents/Info.plist", "<evil/>"); },
       differs + kApp + "/Contents/Info.plist"},
      {"file added", [&] { testing::writeFile(bundle + "/Contents/MacOS/extra", "x"); },
       differs + kApp + "/Contents/MacOS/extra"},
      {"file removed", [&] { fs::remove(bundle + "/Contents/Info.plist"); }, differs + kApp + "/Contents/Info.plist"},
      {"link retargeted",
       [&] {
         fs::remove(bundle + "/Contents/Resources/current");
         fs::create_symlink("../Info.plist", bundle + "/Contents/Resources/current");
       },
       differs + kApp + "/Contents/Resources/current"},
      {"package gone", [&] { fs::remove(package_); },
       "Vantrel Developer ID verification: no signed package beside the bundle"},
      {"package signature gone", [&] { fs::remove(package_ + ".sig"); },
       "Vantrel Developer ID verification: open " + package_ + ".sig: no such file or directory"},
      {"program not runnable", [&] { ::chmod((bundle + "/Contents/Resources/zorv").c_str(), 0644); },
       "release trust verification: " + bundle + "/Contents/Resources/zorv is not a runnable program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    testing::writeZip(package_, bundleEntries());
    signer_.sign(package_);
    stagePackage(Context(), package_, staging_);
    c.spoil();
    EXPECT_EQ(message([&] { verifyPackage(Context(), bundle); }), c.error);
  }
}

TEST(InstalledTargetTest, OnlyTheParentsProgramInsideAnAppBundleCanUpdate) {
  TempDir tmp;
  std::string app = tmp / "Applications/ZORV Parent.app";
  std::string program = testing::writeFile(app + "/Contents/Resources/zorv", "x", 0755);
  std::string plain = testing::writeFile(tmp / "Applications/ZORV Parent/Contents/Resources/zorv", "x", 0755);
  std::string copy = testing::writeFile(tmp / "bin/zorv", "x", 0755);
  fs::create_symlink(program, tmp / "bin/linked");
  const std::string refused = "updates require the installed ZORV Parent app";
  struct Case {
    std::string role, program, error;
  } cases[] = {
      {"parent", program, ""},
      {"parent", tmp / "bin/linked", ""},
      {"client", program, refused},
      {"parent", copy, refused},
      {"parent", plain, "invalid parent app location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.program);
    try {
      InstalledApp got = installedTargetOf(c.role, c.program, 4242);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(got.bundle, app);
      EXPECT_EQ(got.app_pid, 4242);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The test program itself is no installed application.
  EXPECT_EQ(message([] { installedTarget("parent"); }), refused);
}

// A child of the test, reaped as soon as it ends unless kept as a zombie.
struct Child {
  pid_t pid = 0;
  std::thread reaper;
  Child(std::vector<std::string> argv, bool reap = true) {
    SpawnOptions opts;
    opts.argv = std::move(argv);
    pid = spawnProcess(opts);
    if (reap) reaper = std::thread([p = pid] { waitProcess(p); });
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    if (reaper.joinable()) {
      reaper.join();
    } else {
      waitProcess(pid);
    }
  }
  bool running() const { return ::kill(pid, 0) == 0; }
};

Timings quick() {
  Timings t;
  t.stop_probes = 20;
  t.stop_probe_pause = 10ms;
  return t;
}

TEST(StopPIDTest, ASignalGoesOnlyToAProcessThatRunsTheExpectedProgram) {
  const std::string sleep_path = fs::canonical("/bin/sleep");
  Child stops({"sleep", "30"});
  Child ignores({"sh", "-c", "trap '' TERM; exec sleep 30"});
  Child other({"sleep", "30"});
  ASSERT_TRUE(testing::eventually([&] { return platform::processPath(ignores.pid) == sleep_path; }));

  EXPECT_EQ(message([&] { stopPID(Context(), 1, sleep_path, quick()); }), "invalid app process ID");
  EXPECT_EQ(message([&] { stopPID(Context(), 0, sleep_path, quick()); }), "invalid app process ID");
  EXPECT_EQ(message([&] { stopPID(Context(), other.pid, "/Applications/ZORV Parent.app/x", quick()); }),
            "process identity changed before update");
  EXPECT_TRUE(other.running());
  EXPECT_EQ(message([&] { stopPID(Context(), stops.pid, sleep_path, quick()); }), "<no error>");
  EXPECT_FALSE(stops.running());
  EXPECT_EQ(message([&] { stopPID(Context(), ignores.pid, sleep_path, quick()); }),
            "app did not stop within 10 seconds");
  EXPECT_TRUE(ignores.running());

  Context cancelled;
  cancelled.cancel();
  EXPECT_EQ(message([&] { stopPID(cancelled, ignores.pid, sleep_path, quick()); }), "context canceled");
}

TEST(StopPIDTest, OnlyAProcessTheSystemCallsGoneCountsAsStopped) {
  // Ended and reaped: the system says there is no such process.
  pid_t gone = 0;
  {
    Child c({"true"});
    gone = c.pid;
  }
  EXPECT_EQ(message([&] { stopPID(Context(), gone, "/whatever", quick()); }), "<no error>");

  // Ended but not reaped: it still exists, yet its program cannot be read.
  Child zombie({"true"}, false);
  ASSERT_TRUE(testing::eventually([&] {
    return testing::slurp("/proc/" + std::to_string(zombie.pid) + "/stat").find(") Z") != std::string::npos;
  }));
  std::string err = message([&] { stopPID(Context(), zombie.pid, "/whatever", quick()); });
  EXPECT_EQ(err.rfind("read identity of process " + std::to_string(zombie.pid) + ": ", 0), 0u) << err;
}

TEST(StopReplacementTest, StopsOnlyTheTwoProgramsOfTheTargetBundle) {
  TempDir tmp;
  Plan plan;
  plan.target = tmp / "Applications/ZORV Parent.app";
  auto place = [&](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path);
    return path;
  };
  Child app({place(plan.target + "/Contents/MacOS/ZORV Parent"), "30"});
  Child program({place(plan.target + "/Contents/Resources/zorv"), "30"});
  Child elsewhere({place(tmp / "Other.app/Contents/MacOS/ZORV Parent"), "30"});
  Child nearby({place(plan.target + "/Contents/MacOS/helper"), "30"});
  ASSERT_TRUE(testing::eventually([&] { return platform::processPath(nearby.pid) == plan.target + "/Contents/MacOS/helper"; }));

  stopReplacement(Context(), plan, quick());
  EXPECT_FALSE(app.running());
  EXPECT_FALSE(program.running());
  EXPECT_TRUE(elsewhere.running());
  EXPECT_TRUE(nearby.running());
}

TEST(LaunchInstalledTest, OpensTheAppThenInstallsTheSkillWithinItsLimit) {
  TempDir tmp;
  Plan plan;
  plan.target = tmp / "ZORV Parent.app";
  const std::string opened = tmp / "opened", args = tmp / "skill-args";
  auto program = [&](const std::string& body) {
    testing::writeScript(plan.target + "/Contents/Resources/zorv", "echo \"$@\" > '" + args + "'\n" + body);
  };
  Timings t = quick();
  t.skill_limit = 300ms;

  // No application to open: no skill installation either.
  program("exit 0");
  EXPECT_NE(message([&] { launchInstalled(plan, t); }), "<no error>");
  EXPECT_FALSE(fs::exists(args));

  testing::writeScript(plan.target + "/Contents/MacOS/ZORV Parent", "pwd > '" + opened + "'");
  EXPECT_EQ(message([&] { launchInstalled(plan, t); }), "<no error>");
  EXPECT_EQ(readFile(args), "skill install --target codex --force\n");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(opened) && !readFile(opened).empty(); }));
  EXPECT_EQ(readFile(opened), "/\n");

  program("echo no skills here; exit 3");
  EXPECT_EQ(message([&] { launchInstalled(plan, t); }), "install skill: exit status 3: no skills here");
  program("exec sleep 5");
  EXPECT_EQ(message([&] { launchInstalled(plan, t); }), "install skill: time limit exceeded");
}

}  // namespace
}  // namespace zorv::updater
