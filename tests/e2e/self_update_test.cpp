// Self-update with real processes: relay-sim, an installed test bundle in a
// temporary "Applications" folder whose application starts the real `zorv`
// as `parent run`, and the release feed on a local HTTPS server. `zorv
// update` queues; the daemon's watcher prepares and hands off; the helper
// swaps, relaunches and waits for the reconnect, or rolls back. The
// application is a small stand-in, and the real menu-bar application run
// offscreen where it is built.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/fs.h"
#include "platform/application.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/private_network.h"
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

// The real application runs its daemon on the fixed control port: in a
// network namespace of its own that port is the test's.
const auto* kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The application executable of the installed bundle.
struct App {
  std::string name;
  std::string program;
  bool real = false;  // the menu-bar application, which starts its own daemon
};
std::ostream& operator<<(std::ostream& os, const App& app) { return os << app.name; }

class SelfUpdateTest : public ::testing::TestWithParam<App> {
 protected:
  SelfUpdateTest() : fleet_({.start_parent = false, .start_client = false}), feed_(fleet_.dir()) {
    for (const auto& [k, v] : fleet_.parentEnv()) env_.push_back(std::make_unique<ScopedEnv>(k, v));
    for (const auto& [k, v] : feed_.env()) env_.push_back(std::make_unique<ScopedEnv>(k, v));
    env_.push_back(std::make_unique<ScopedEnv>("ZORV_TEST_APP_LOG", fleet_.dir() + "/app.log"));
    // The real application: no display, its log and login entry in the test's folder.
    env_.push_back(std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", "offscreen"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", fleet_.dir() + "/state"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", fleet_.dir() + "/config"));
  }
  void SetUp() override {
    if (GetParam().real && !PrivateNetwork::active()) {
      GTEST_SKIP() << "the real application's daemon needs a network namespace of the test's own";
    }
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
    for (const auto& [from, to] : {std::pair{GetParam().program, dir + "/Contents/MacOS/ZORV Parent"},
                                   std::pair{std::string(ZORV_BINARY_DIR "/zorv"), dir + "/Contents/Resources/zorv"}}) {
      std::error_code ec;
      fs::create_hard_link(from, to, ec);
      if (ec) fs::copy_file(from, to);
    }
    writeFile(dir + "/Contents/Resources/release", release);
  }
  // Publishes version as a package of a bundle marked release. Without
  // daemon the stand-in application starts none.
  void publish(const std::string& version, const std::string& release, bool daemon = true, bool latest = true) {
    const std::string app = "ZORV Parent.app/";
    std::vector<ZipEntry> entries = {zipDir(app), zipDir(app + "Contents/"), zipDir(app + "Contents/MacOS/"),
                                     zipDir(app + "Contents/Resources/"),
                                     zipCopy(app + "Contents/MacOS/ZORV Parent", GetParam().program),
                                     zipCopy(app + "Contents/Resources/zorv", ZORV_BINARY_DIR "/zorv"),
                                     zipText(app + "Contents/Resources/release", release)};
    if (!daemon) entries.push_back(zipText(app + "Contents/Resources/no-daemon", ""));
    std::string package = fleet_.dir() + "/package-" + version + ".zip";
    writeZip(package, entries);
    feed_.publish(version, package, nullptr, latest);
    fs::remove(package);
  }

  // Publishes version as the "new" release while the old bundle opens:
  // packing the program takes as long as the opening.
  void publishWhileOpening(const std::string& version, bool daemon) {
    auto published = std::async(std::launch::async, [&] { publish(version, "new", daemon); });
    installAndOpen();
    published.get();
  }
  // Installs the old bundle and opens it, as a login would; waits until
  // its daemon is connected.
  void installAndOpen() {
    writeBundle(target_, "old");
    platform::openApplication(target_ + "/Contents/MacOS/ZORV Parent");
    waitConnected();
  }
  Json machine() { return fleet_.relay().admin("POST", "/admin/updates", Json{{"machine_id", Fleet::kParentID}}); }
  // The processes running path.
  std::vector<pid_t> running(const std::string& path) {
    std::vector<pid_t> pids;
    for (const auto& p : platform::listProcesses()) {
      if (p.path == path) pids.push_back(p.pid);
    }
    return pids;
  }
  // The application and the daemon of the installed bundle run, and the
  // daemon is connected to the relay.
  void waitConnected() {
    bool up = eventually(
        [&] {
          return running(target_ + "/Contents/MacOS/ZORV Parent").size() == 1 &&
                 running(target_ + "/Contents/Resources/zorv").size() == 1 && machine().value("online", false);
        },
        kUpdateBudget);
    ASSERT_TRUE(up) << log();
  }
  // The staging folder is gone once the helper is done with it.
  void waitStagingRemoved() { EXPECT_TRUE(eventually([&] { return stagingDir().empty(); })) << stagingDir() << log(); }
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
    std::string out;
    for (const auto& [title, path] : {std::pair{"app log", fleet_.dir() + "/app.log"},
                                      std::pair{"parent log", fleet_.dir() + "/state/ZORV/parent.log"}}) {
      try {
        out += std::string("\n") + title + ":\n" + readFile(path);
      } catch (const std::exception&) {
      }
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

TEST_P(SelfUpdateTest, AQueuedUpdateIsInstalledAndTheNewVersionReconnects) {
  timings("120s");
  publishWhileOpening("v0.14.12", /*daemon=*/true);
  // The relay may list the daemon online before it has taken its hello.
  Json announced;
  EXPECT_TRUE(eventually([&] {
    announced = machine();
    return announced["capabilities"].dump().find("\"update\"") != std::string::npos;
  })) << announced.dump();
  auto old_app = running(target_ + "/Contents/MacOS/ZORV Parent");
  auto old_daemon = running(target_ + "/Contents/Resources/zorv");

  RunResult queued = update({"--reinstall"});
  ASSERT_EQ(queued.code, 0) << queued.err;
  Json u = finalUpdate();
  EXPECT_EQ(u.value("state", ""), "succeeded") << u.dump() << log();
  EXPECT_EQ(u.value("version", ""), "v0.14.12");

  EXPECT_EQ(at(target_), "new") << u.dump() << log();
  EXPECT_EQ(at(target_ + ".previous"), "old");
  waitConnected();
  EXPECT_NE(running(target_ + "/Contents/MacOS/ZORV Parent"), old_app) << "the application was relaunched";
  EXPECT_NE(running(target_ + "/Contents/Resources/zorv"), old_daemon) << "its daemon is a new one";
  EXPECT_TRUE(helperLogged(u.value("id", ""), "update verified after reconnect")) << log();
  waitStagingRemoved();
  // The skill of the new bundle was installed for the user.
  EXPECT_TRUE(fs::exists(fleet_.parentHome() + "/.codex/skills"));
}

TEST_P(SelfUpdateTest, ANewVersionThatNeverReconnectsIsRolledBack) {
  // The stand-in application of this package starts no daemon; the real
  // one starts a daemon that reports another version than the release's.
  timings("2s");
  publishWhileOpening("v0.14.13", /*daemon=*/false);

  RunResult queued = update({});
  ASSERT_EQ(queued.code, 0) << queued.err;
  Json u = finalUpdate();
  EXPECT_EQ(u.value("state", ""), "rolled_back") << u.dump() << log();
  EXPECT_EQ(u.value("message", ""), "replacement did not reconnect with the expected version within 90 seconds");

  // The previous bundle is back in place and running again; the new one
  // went with the staging folder.
  EXPECT_EQ(at(target_), "old");
  EXPECT_FALSE(fs::exists(target_ + ".previous"));
  waitConnected();
  EXPECT_TRUE(helperLogged(u.value("id", ""), "previous version restored")) << log();
  waitStagingRemoved();
}

std::vector<App> apps() {
  std::vector<App> out = {{"StandIn", FAKE_PARENT_APP, false}};
#ifdef REAL_PARENT_APP
  out.push_back({"MenuBarApp", REAL_PARENT_APP, true});
#endif
  return out;
}
INSTANTIATE_TEST_SUITE_P(Apps, SelfUpdateTest, ::testing::ValuesIn(apps()),
                         [](const ::testing::TestParamInfo<App>& param) { return param.param.name; });

}  // namespace
}  // namespace zorv::testing
