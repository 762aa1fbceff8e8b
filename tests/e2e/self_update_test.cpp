// Self-update with real processes: relay-sim, an installed test bundle in a
// temporary "Applications" folder whose application starts the real `zorv`
// as `parent run`, and the release feed on a local HTTPS server. `zorv
// update` queues; the daemon's watcher prepares and hands off; the helper
// swaps, relaunches and waits for the reconnect, or rolls back.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "platform/application.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/release_feed.h"
#include "support/script.h"
#include "support/temp_env.h"
#include "updater/plan.h"
#include "updater/signature.h"

namespace zorv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kUpdateBudget = 240s;  // a package of the whole Debug program, twice verified

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() : fleet_({.start_parent = false, .start_client = false}), feed_(fleet_.dir()) {
    for (const auto& [k, v] : fleet_.parentEnv()) env_.push_back(std::make_unique<ScopedEnv>(k, v));
    for (const auto& [k, v] : feed_.env()) env_.push_back(std::make_unique<ScopedEnv>(k, v));
    env_.push_back(std::make_unique<ScopedEnv>("ZORV_TEST_APP_LOG", fleet_.dir() + "/app.log"));
  }
  ~SelfUpdateTest() override { stopEverythingInstalled(); }

  // Waits and limits of the watcher and the helper, shortened.
  void timings(const std::string& reconnect) {
    env_.push_back(std::make_unique<ScopedEnv>(updater::kTestTimingsEnv,
                                               "check=100ms,ready=100ms,pause=200ms,reconnect=" + reconnect));
  }

  // A bundle at dir: the stand-in application, the real program, and a
  // marker saying which release it is.
  void writeBundle(const std::string& dir, const std::string& release) {
    fs::create_directories(dir + "/Contents/MacOS");
    fs::create_directories(dir + "/Contents/Resources");
    fs::copy_file(FAKE_PARENT_APP, dir + "/Contents/MacOS/ZORV Parent");
    std::error_code ec;
    fs::create_hard_link(ZORV_BINARY_DIR "/zorv", dir + "/Contents/Resources/zorv", ec);
    if (ec) fs::copy_file(ZORV_BINARY_DIR "/zorv", dir + "/Contents/Resources/zorv");
    writeFile(dir + "/Contents/Resources/release", release);
  }
  // Publishes version as a package of a bundle marked release.
  void publish(const std::string& version, const std::string& release, bool daemon = true, bool latest = true) {
    const std::string app = "ZORV Parent.app/";
    std::vector<ZipEntry> entries = {zipDir(app), zipDir(app + "Contents/"), zipDir(app + "Contents/MacOS/"),
                                     zipDir(app + "Contents/Resources/"),
                                     zipCopy(app + "Contents/MacOS/ZORV Parent", FAKE_PARENT_APP),
                                     zipCopy(app + "Contents/Resources/zorv", ZORV_BINARY_DIR "/zorv"),
                                     zipText(app + "Contents/Resources/release", release)};
    if (!daemon) entries.push_back(zipText(app + "Contents/Resources/no-daemon", ""));
    std::string package = fleet_.dir() + "/package-" + version + ".zip";
    writeZip(package, entries);
    feed_.publish(version, package, nullptr, latest);
    fs::remove(package);
  }

  // Installs the old bundle and opens it, as a login would; waits until
  // its daemon is connected.
  void installAndOpen() {
    writeBundle(target_, "old");
    platform::openApplication(target_ + "/Contents/MacOS/ZORV Parent");
    waitConnected();
  }
  Json machine() { return fleet_.relay().admin("POST", "/admin/updates", Json{{"machine_id", Fleet::kParentID}}); }
  // The daemon running from the installed bundle is connected to the relay.
  void waitConnected() {
    bool up = eventually(
        [&] {
          bool running = false;
          for (const auto& p : platform::listProcesses()) running |= p.path == target_ + "/Contents/Resources/zorv";
          return running && machine().value("online", false);
        },
        kUpdateBudget);
    ASSERT_TRUE(up) << log();
  }
  // The update record once it reached a final state.
  Json finalUpdate() {
    Json update;
    bool done = eventually(
        [&] {
          update = machine().value("update", Json(nullptr));
          std::string state = update.is_null() ? "" : update.value("state", "");
          return state != "" && state != "queued" && state != "installing";
        },
        kUpdateBudget);
    EXPECT_TRUE(done) << update.dump() << log();
    return update;
  }
  std::string log() {
    std::string out = "\napp log:\n";
    try {
      out += readFile(fleet_.dir() + "/app.log");
    } catch (const std::exception&) {
    }
    for (const auto& e : fs::directory_iterator(fleet_.parentConfigDir() + "/updates", ignored_)) {
      out += "\n" + e.path().string() + ":\n" + readFile(e.path());
    }
    return out;
  }
  // Whether the helper's log of update id comes to hold the event msg.
  bool helperLogged(const std::string& id, const std::string& msg) {
    return eventually([&] {
      try {
        return readFile(fleet_.parentConfigDir() + "/updates/" + id + ".log").find("\"msg\":\"" + msg + "\"") !=
               std::string::npos;
      } catch (const std::exception&) {
        return false;
      }
    });
  }
  std::string at(const std::string& bundle) {
    try {
      return readFile(bundle + "/Contents/Resources/release");
    } catch (const std::exception&) {
      return "";
    }
  }
  std::string stagingDir() {
    for (const auto& e : fs::directory_iterator(apps_)) {
      if (e.path().filename().string().rfind(".zorv-update-", 0) == 0) return e.path();
    }
    return "";
  }
  RunResult update(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"update"};
    all.insert(all.end(), args.begin(), args.end());
    return fleet_.runParent(all);
  }

  // Everything started from the Applications folder: the application, its
  // daemon and the helper.
  void stopEverythingInstalled() {
    auto ours = [&] {
      std::vector<pid_t> pids;
      for (const auto& p : platform::listProcesses()) {
        if (p.path.rfind(apps_ + "/", 0) == 0) pids.push_back(p.pid);
      }
      return pids;
    };
    for (pid_t pid : ours()) ::kill(pid, SIGTERM);
    if (!eventually([&] { return ours().empty(); }, 30s)) {
      for (pid_t pid : ours()) ::kill(pid, SIGKILL);
    }
  }

  Fleet fleet_;
  ReleaseFeed feed_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::error_code ignored_;
  std::string apps_ = fleet_.dir() + "/Applications";
  std::string target_ = apps_ + "/ZORV Parent.app";
};

TEST_F(SelfUpdateTest, AQueuedUpdateIsInstalledAndTheNewVersionReconnects) {
  timings("120s");
  publish("v0.14.12", "new");
  installAndOpen();
  EXPECT_NE(machine()["capabilities"].dump().find("\"update\""), std::string::npos) << machine().dump();

  RunResult queued = update({"--reinstall"});
  ASSERT_EQ(queued.code, 0) << queued.err;
  Json u = finalUpdate();
  EXPECT_EQ(u.value("state", ""), "succeeded") << u.dump() << log();
  EXPECT_EQ(u.value("version", ""), "v0.14.12");

  EXPECT_EQ(at(target_), "new");
  EXPECT_EQ(at(target_ + ".previous"), "old");
  waitConnected();
  EXPECT_TRUE(helperLogged(u.value("id", ""), "update verified after reconnect")) << log();
  std::string staging = stagingDir();
  EXPECT_TRUE(fs::exists(staging + "/zorv-update-helper"));
  EXPECT_TRUE(fs::exists(staging + "/plan.json"));
  EXPECT_FALSE(fs::exists(staging + "/ZORV Parent.app"));
  // The skill of the new bundle was installed for the user.
  EXPECT_TRUE(fs::exists(fleet_.parentHome() + "/.codex/skills"));
}

TEST_F(SelfUpdateTest, ANewVersionThatNeverReconnectsIsRolledBack) {
  timings("5s");
  publish("v0.14.13", "new", /*daemon=*/false);
  installAndOpen();

  RunResult queued = update({});
  ASSERT_EQ(queued.code, 0) << queued.err;
  Json u = finalUpdate();
  EXPECT_EQ(u.value("state", ""), "rolled_back") << u.dump() << log();
  EXPECT_EQ(u.value("message", ""), "replacement did not reconnect with the expected version within 90 seconds");

  // The previous bundle is back in place and running again; the new one is
  // kept as the failed installation.
  EXPECT_EQ(at(target_), "old");
  EXPECT_FALSE(fs::exists(target_ + ".previous"));
  EXPECT_EQ(at(stagingDir() + "/failed-installation"), "new");
  waitConnected();
  EXPECT_TRUE(helperLogged(u.value("id", ""), "previous version restored")) << log();
}

}  // namespace
}  // namespace zorv::testing
