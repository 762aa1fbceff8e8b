// The update helper: which argument lists make the program the helper, the
// plan's consistency rules, the swap with a failure injected at every step
// (each leaves a complete previous bundle), and the reconnect wait.
#include "support/machine_profile.h"
#include "updater/helper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <signal.h>

#include "core/fs.h"
#include "core/process.h"
#include "fleetstate/profile.h"
#include "state/state.h"
#include "support/http_server.h"
#include "support/release_package.h"
#include "support/script.h"
#include "support/temp_env.h"
#include "updater/installed.h"
#include "updater/signature.h"

namespace zorv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::message;
using testing::TempDir;

TEST(HandleHelperTest, OnlyTheMarkerAsFirstArgumentMakesTheHelper) {
  auto handled = [](std::vector<std::string> args) { return handleHelper(args); };
  EXPECT_FALSE(handled({"zorv"}).handled);
  EXPECT_FALSE(handled({"zorv", "update", kHelperMarker}).handled);
  EXPECT_FALSE(handled({"zorv", "--json", kHelperMarker, "/x/plan.json"}).handled);
  for (auto args : {std::vector<std::string>{"zorv", kHelperMarker}, {"zorv", kHelperMarker, "a", "b"}}) {
    auto out = handled(args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(messageOf(out.error), "update helper needs a private plan");
  }
  auto missing = handled({"zorv", kHelperMarker, "/nonexistent/plan.json"});
  EXPECT_TRUE(missing.handled);
  EXPECT_EQ(messageOf(missing.error), "open /nonexistent/plan.json: no such file or directory");
}

TEST(HandleHelperTest, TheProgramPrintsTheHelpersBareMessageAndExitsOne) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{kHelperMarker}, 1, "update helper needs a private plan\n"},
      {{"--json", kHelperMarker, tmp / "plan.json"}, 1, R"({"error":"unknown command \")" + std::string(kHelperMarker)},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.argv = {ZORV_BINARY_DIR "/zorv"};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    RunResult r = runProcess(Context(), opts);
    EXPECT_EQ(WEXITSTATUS(r.status), c.code);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
}

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    good_ = {.role = "parent",
             .id = "upd_1",
             .machine_id = "parent_1",
             .version = "v0.14.12",
             .target = "/Applications/ZORV Parent.app",
             .staged = dir_ + "/ZORV Parent.app",
             .backup = "/Applications/ZORV Parent.app.previous",
             .pid = 100,
             .app_pid = 99,
             .directory = dir_};
  }
  std::string write(const Plan& p) {
    std::string path = dir_ + "/plan.json";
    state::savePrivateJson(path, p);
    return path;
  }
  TempDir tmp_;
  std::string dir_ = tmp_ / ".zorv-update-abc";
  Plan good_;
};

TEST_F(PlanTest, APlanThatDoesNotHoldTogetherIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Plan&)> change;
  } cases[] = {
      {"no id", [](Plan& p) { p.id = ""; }},
      {"pid 1", [](Plan& p) { p.pid = 1; }},
      {"pid 0", [](Plan& p) { p.pid = 0; }},
      {"relative target", [](Plan& p) {
         p.target = "Applications/ZORV Parent.app";
         p.backup = p.target + ".previous";
       }},
      {"empty target", [](Plan& p) {
         p.target = "";
         p.backup = ".previous";
       }},
      {"staged elsewhere", [&](Plan& p) { p.staged = tmp_ / "ZORV Parent.app"; }},
      {"staged deeper", [&](Plan& p) { p.staged = dir_ + "/x/ZORV Parent.app"; }},
      {"other directory", [&](Plan& p) {
         p.directory = tmp_.path();
         p.staged = tmp_ / "ZORV Parent.app";
       }},
      {"other backup", [](Plan& p) { p.backup = "/Applications/old.app"; }},
  };
  EXPECT_EQ(message([&] { readPlan(write(good_)); }), "<no error>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = good_;
    c.change(p);
    EXPECT_EQ(message([&] { readPlan(write(p)); }), "invalid update handoff plan");
  }
  testing::writeFile(dir_ + "/plan.json", "{not json");
  EXPECT_NE(message([&] { readPlan(dir_ + "/plan.json"); }), "invalid update handoff plan");
  // The plan file's own folder is taken as written, lexically.
  std::string path = write(good_);
  EXPECT_EQ(message([&] { readPlan(dir_ + "/./plan.json"); }), "<no error>");
  EXPECT_EQ(message([&] { readPlan(dir_ + "/../.zorv-update-abc/plan.json"); }), "<no error>");
  fs::create_directories(tmp_ / "other");
  fs::copy_file(path, tmp_ / "other/plan.json");
  EXPECT_EQ(message([&] { readPlan(tmp_ / "other/plan.json"); }), "invalid update handoff plan");
}

TEST(TimingsTest, TheTestSettingShortensNamedWaitsAndRefusesAnythingElse) {
  {
    testing::ScopedEnv none(kTestTimingsEnv, std::nullopt);
    EXPECT_EQ(timings().check_interval, 5s);
    EXPECT_EQ(timings().reconnect_limit, 90s);
    EXPECT_EQ(timings().stop_probes, 100);
  }
  testing::ScopedEnv set(kTestTimingsEnv, "check=50ms,reconnect=3s,probe=1ms");
  Timings t = timings();
  EXPECT_EQ(t.check_interval, 50ms);
  EXPECT_EQ(t.reconnect_limit, 3s);
  EXPECT_EQ(t.stop_probe_pause, 1ms);
  EXPECT_EQ(t.install_limit, 5min);
  for (const char* bad : {"check=soon", "later=1s", "check", "check=1s,"}) {
    testing::ScopedEnv wrong(kTestTimingsEnv, bad);
    EXPECT_EQ(message([] { timings(); }), "invalid update test timings \"" + std::string(bad) + "\"");
  }
}

// The swap over real folders, each bundle marked "old" or "new", with one
// step failing on purpose.
class SwapTest : public ::testing::Test {
 protected:
  SwapTest() {
    plan_.target = tmp_ / "Applications/ZORV Parent.app";
    plan_.backup = plan_.target + ".previous";
    plan_.directory = tmp_ / "Applications/.zorv-update-x";
    plan_.staged = plan_.directory + "/ZORV Parent.app";
    testing::writeFile(plan_.target + "/version", "old");
    testing::writeFile(plan_.staged + "/version", "new");
  }
  // What lies at path: "old", "new", "" (nothing) or "?" (something else).
  static std::string at(const std::string& path) {
    if (!fs::exists(fs::symlink_status(path))) return "";
    try {
      return readFile(path + "/version");
    } catch (const std::exception&) {
      return "?";
    }
  }
  std::string failed() const { return plan_.directory + "/failed-installation"; }

  // Runs the swap; fail names the step call that throws ("rename#2").
  SwapOutcome swap(const std::set<std::string>& fail) {
    calls_.clear();
    std::map<std::string, int> count;
    auto step = [&, this](const std::string& name, const std::function<void()>& real) {
      std::string call = name + "#" + std::to_string(++count[name]);
      calls_.push_back(call);
      if (fail.count(call)) throw Error(call + " failed");
      real();
    };
    SwapSteps steps{
        .launch = [&] { step("launch", [&] { calls_.back() += "(" + at(plan_.target) + ")"; }); },
        .stop_replacement = [&] { step("stop", [] {}); },
        .verify = [&] { step("verify", [] {}); },
        .rename = [&](const std::string& from,
                      const std::string& to) { step("rename", [&] { renameInstallation(from, to); }); },
        .remove = [&](const std::string& path) { step("remove", [&] { removeInstallation(path); }); },
    };
    return replaceAndVerifyWithRename(plan_, steps);
  }

  TempDir tmp_;
  Plan plan_;
  std::vector<std::string> calls_;
};

TEST_F(SwapTest, EveryFailurePositionLeavesACompletePreviousBundle) {
  const std::string retained =
      "could not stop replacement; previous version retained at " + tmp_ / "Applications/ZORV Parent.app.previous";
  struct Case {
    std::set<std::string> fail;
    std::string word, error;
    std::string target, backup, failed, staged;
    std::vector<std::string> calls;
  } cases[] = {
      {{}, "succeeded", "", "new", "old", "", "", {"remove#1", "rename#1", "rename#2", "launch#1(new)", "verify#1"}},
      // Before target moves: the installed bundle is started again.
      {{"remove#1"}, "failed", "remove#1 failed", "old", "", "", "new", {"remove#1", "launch#1(old)"}},
      {{"remove#1", "launch#1"}, "failed", "remove#1 failed\nlaunch#1 failed", "old", "", "", "new",
       {"remove#1", "launch#1"}},
      {{"rename#1"}, "failed", "rename#1 failed", "old", "", "", "new", {"remove#1", "rename#1", "launch#1(old)"}},
      // After: a complete roll back.
      {{"rename#2"}, "rolled_back", "rename#2 failed", "old", "", "", "new",
       {"remove#1", "rename#1", "rename#2", "stop#1", "rename#3", "launch#1(old)"}},
      {{"launch#1"}, "rolled_back", "launch#1 failed", "old", "", "new", "",
       {"remove#1", "rename#1", "rename#2", "launch#1", "stop#1", "rename#3", "rename#4", "launch#2(old)"}},
      {{"verify#1"}, "rolled_back", "verify#1 failed", "old", "", "new", "",
       {"remove#1", "rename#1", "rename#2", "launch#1(new)", "verify#1", "stop#1", "rename#3", "rename#4",
        "launch#2(old)"}},
      // A roll back that fails stops where it is; the previous bundle stays whole.
      {{"verify#1", "stop#1"}, "failed", "verify#1 failed\n" + retained + ": stop#1 failed", "new", "old", "", "",
       {"remove#1", "rename#1", "rename#2", "launch#1(new)", "verify#1", "stop#1"}},
      {{"verify#1", "rename#3"}, "failed", "verify#1 failed\nrename#3 failed", "new", "old", "", "",
       {"remove#1", "rename#1", "rename#2", "launch#1(new)", "verify#1", "stop#1", "rename#3"}},
      {{"verify#1", "rename#4"}, "failed", "verify#1 failed\nrestore previous installation: rename#4 failed", "",
       "old", "new", "",
       {"remove#1", "rename#1", "rename#2", "launch#1(new)", "verify#1", "stop#1", "rename#3", "rename#4"}},
      {{"verify#1", "launch#2"}, "failed", "verify#1 failed\nrestart previous installation: launch#2 failed", "old",
       "", "new", "",
       {"remove#1", "rename#1", "rename#2", "launch#1(new)", "verify#1", "stop#1", "rename#3", "rename#4",
        "launch#2"}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& f : c.fail) name += f + " ";
    SCOPED_TRACE("failing: " + name);
    fs::remove_all(tmp_ / "Applications");
    testing::writeFile(plan_.target + "/version", "old");
    testing::writeFile(plan_.staged + "/version", "new");
    SwapOutcome out = swap(c.fail);
    EXPECT_EQ(out.word, c.word);
    EXPECT_EQ(out.error ? messageOf(out.error) : "", c.error);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(at(plan_.target), c.target);
    EXPECT_EQ(at(plan_.backup), c.backup);
    EXPECT_EQ(at(failed()), c.failed);
    EXPECT_EQ(at(plan_.staged), c.staged);
    EXPECT_TRUE(at(plan_.target) == "old" || at(plan_.backup) == "old") << "the previous bundle is whole somewhere";
  }
}

TEST_F(SwapTest, ALeftoverBackupIsRemovedBeforeTargetMoves) {
  testing::writeFile(plan_.backup + "/version", "older");
  testing::writeFile(plan_.backup + "/deep/file", "x");
  SwapOutcome out = swap({});
  EXPECT_EQ(out.word, "succeeded");
  EXPECT_EQ(at(plan_.backup), "old");
  EXPECT_FALSE(fs::exists(plan_.backup + "/deep"));
}

// The relay's own-machine answers, one per request, the last one repeated.
class ReconnectTest : public ::testing::Test {
 protected:
  ReconnectTest()
      : relay_([this](const testing::TestRequest&) {
          std::lock_guard lock(mu_);
          Json m = answers_.size() > 1 ? answers_.front() : answers_.back();
          if (answers_.size() > 1) answers_.erase(answers_.begin());
          if (m.is_null()) return testing::TestResponse(503, "", R"({"error":"busy"})");
          return testing::TestResponse(200, "", dumpJson(m));
        }) {
    client_ = fleetapi::New(relay_.url(), "secret");
    plan_.id = "upd_1";
    plan_.machine_id = "parent_1";
    plan_.version = "v0.14.13";
    t_.reconnect_limit = 400ms;
    t_.reconnect_pause = 5ms;
  }
  static Json machine(bool online, const std::string& version, const std::string& id, const std::string& state) {
    return Json{{"id", "parent_1"}, {"online", online}, {"version", version},
                {"update", Json{{"id", id}, {"version", "v0.14.13"}, {"state", state}}}};
  }
  void answer(std::vector<Json> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  std::mutex mu_;
  std::vector<Json> answers_;
  testing::TestServer relay_;
  fleetapi::Client client_;
  Plan plan_;
  Timings t_;
};

TEST_F(ReconnectTest, OnlyTheNewVersionOnlineWithTheUpdateSucceededEndsTheWait) {
  const std::string late = "replacement did not reconnect with the expected version within 90 seconds";
  struct Case {
    std::string name;
    std::vector<Json> answers;
    std::string error;
  } cases[] = {
      {"back after a while",
       {nullptr, machine(false, "v0.14.12", "upd_1", "installing"), machine(true, "v0.14.13", "upd_1", "succeeded")},
       "<no error>"},
      {"old version", {machine(true, "v0.14.12", "upd_1", "succeeded")}, late},
      {"offline", {machine(false, "v0.14.13", "upd_1", "succeeded")}, late},
      {"another update", {machine(true, "v0.14.13", "upd_2", "succeeded")}, late},
      {"not yet succeeded", {machine(true, "v0.14.13", "upd_1", "installing")}, late},
      {"relay down", {nullptr}, late},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answers);
    EXPECT_EQ(message([&] { waitForReconnect(Context(), client_, plan_, t_); }), c.error);
  }
  answer({nullptr});
  t_.reconnect_limit = 1h;
  Context ctx = Context().withTimeout(50ms);
  EXPECT_EQ(message([&] { waitForReconnect(ctx, client_, plan_, t_); }), "context deadline exceeded");
}

// The helper's checks before anything is stopped, against a stand-in relay
// and an installed application whose two programs run.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest()
      : config_("ZORV_CONFIG_DIR", tmp_ / "config"),
        backend_("ZORV_CREDENTIAL_BACKEND", "file"),
        key_(kTestPublicKeyEnv, signer_.publicKey()),
        relay_([this](const testing::TestRequest& r) {
          std::lock_guard lock(mu_);
          if (r.path() == "/v12/machines/update/report") {
            reports_.push_back(parseJson(r.body));
            return testing::TestResponse(200, "", "{}");
          }
          if (r.path() != "/v12/machines/self") return testing::TestResponse(404, "", R"({"error":"no"})");
          Json m{{"id", "parent_1"}, {"online", true}, {"version", "v0.14.12"}};
          if (!update_.is_null()) m["update"] = update_;
          return testing::TestResponse(200, "", dumpJson(m));
        }) {
    zorv::testing::saveMachineProfile({.url = relay_.url()}, "relay-secret");

    const std::string apps = tmp_ / "Applications";
    plan_ = {.role = "parent",
             .id = "upd_1",
             .machine_id = "parent_1",
             .version = "v0.14.12",
             .target = apps + "/ZORV Parent.app",
             .backup = apps + "/ZORV Parent.app.previous",
             .directory = apps + "/.zorv-update-x"};
    const std::string app = "ZORV Parent.app/";
    fs::create_directories(plan_.directory);
    std::string package = plan_.directory + "/ZORV-Parent_0.14.12_universal.zip";
    testing::writeZip(package, {testing::zipDir(app), testing::zipText(app + "Contents/MacOS/ZORV Parent", "new", 0755),
                                testing::zipText(app + "Contents/Resources/zorv", "new", 0755)});
    signer_.sign(package);
    plan_.staged = stagePackage(Context(), package, plan_.directory);
    for (const char* exe : {"Contents/MacOS/ZORV Parent", "Contents/Resources/zorv"}) {
      fs::create_directories(fs::path(plan_.target + "/" + exe).parent_path());
      fs::copy_file("/bin/sleep", plan_.target + "/" + exe);
    }
    plan_.app_pid = start(plan_.target + "/Contents/MacOS/ZORV Parent");
    plan_.pid = start(plan_.target + "/Contents/Resources/zorv");
  }
  ~ApplyTest() override {
    for (pid_t pid : {plan_.app_pid, plan_.pid}) {
      ::kill(pid, SIGKILL);
      waitProcess(pid);
    }
  }
  static pid_t start(const std::string& program) {
    SpawnOptions opts;
    opts.argv = {program, "60"};
    return spawnProcess(opts);
  }
  bool bothRunning() const { return ::kill(plan_.app_pid, 0) == 0 && ::kill(plan_.pid, 0) == 0; }

  TempDir tmp_;
  testing::PackageSigner signer_;
  testing::ScopedEnv config_, backend_, key_;
  std::mutex mu_;
  Json update_;
  std::vector<Json> reports_;
  testing::TestServer relay_;
  Plan plan_;
};

TEST_F(ApplyTest, NothingIsStoppedUnlessTheEnrollmentTheBundleAndTheReservationStillHold) {
  const std::string lost = "update reservation no longer belongs to this installer";
  struct Case {
    std::string name;
    std::function<void(Plan&)> change;
    Json update;
    std::string error;
    bool reported;
  } cases[] = {
      {"another machine enrolled", [](Plan& p) { p.machine_id = "parent_2"; }, nullptr,
       "enrollment changed during update", false},
      {"update cancelled", [](Plan&) {}, Json{{"id", "upd_1"}, {"state", "cancelled"}}, lost, true},
      {"update replaced", [](Plan&) {}, Json{{"id", "upd_2"}, {"state", "installing"}}, lost, true},
      {"no update", [](Plan&) {}, nullptr, lost, true},
      {"bundle changed",
       [](Plan& p) { testing::writeFile(p.staged + "/Contents/Resources/zorv", "evil", 0755); },
       Json{{"id", "upd_1"}, {"state", "installing"}},
       "Vantrel Developer ID verification: bundle differs from the signed package at ZORV "
       "Parent.app/Contents/Resources/zorv",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = plan_;
    c.change(plan);
    {
      std::lock_guard lock(mu_);
      update_ = c.update;
      reports_.clear();
    }
    std::size_t before = relay_.requestCount();
    EXPECT_EQ(message([&] { apply(plan); }), c.error);
    EXPECT_TRUE(bothRunning());
    EXPECT_TRUE(fs::exists(plan_.target));
    EXPECT_FALSE(fs::exists(plan_.backup));
    std::lock_guard lock(mu_);
    if (c.reported) {
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_EQ(dumpJson(reports_[0]), dumpJson(Json{{"id", "upd_1"}, {"state", "failed"}, {"message", c.error},
                                                       {"expected_state", "installing"}}));
    } else {
      EXPECT_EQ(relay_.requestCount(), before) << "the relay hears nothing";
    }
  }
}

}  // namespace
}  // namespace zorv::updater
