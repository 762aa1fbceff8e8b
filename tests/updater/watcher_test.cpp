// The update watcher and one preparation against a local release feed and a
// stand-in relay: records it refuses before any request, a verified hand-off
// once the relay lets it start, and the failure reports with the state the
// record was left in.
#include "updater/watcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/fs.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/release_feed.h"
#include "support/temp_env.h"
#include "updater/signature.h"

namespace zorv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestRequest;
using testing::TestResponse;

const std::string kApp = "ZORV Parent.app";

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : feed_(tmp_.path()),
        key_env_(kTestPublicKeyEnv, feed_.signer().publicKey()),
        relay_([this](const TestRequest& r) { return answer(r); }) {
    fs::create_directories(apps_ + "/" + kApp);
    testing::writeZip(package_, {testing::zipDir(kApp + "/"),
                                 testing::zipText(kApp + "/Contents/MacOS/ZORV Parent", "#!/bin/sh\n", 0755),
                                 testing::zipText(kApp + "/Contents/Resources/zorv", "#!/bin/sh\n", 0755)});
    feed_.publish("v0.14.12", package_);
    feed_.publish("v0.14.11", package_);
    access_.client = fleetapi::New(relay_.url(), "secret");
    access_.profile.device_id = "parent_1";
    steps_.locate = [this] { return InstalledApp{apps_ + "/" + kApp, 4242}; };
    steps_.hand_off = [this](const Plan& p) {
      std::lock_guard lock(mu_);
      if (hand_off_error_) throw Error(hand_off_error_);
      plans_.push_back(p);
    };
    steps_.http = std::make_shared<const ReleaseHTTP>(ReleaseSource{feed_.origin(), "localhost", feed_.caFile()});
    steps_.timings.check_interval = 10ms;
    steps_.timings.ready_pause = 5ms;
  }

  TestResponse answer(const TestRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path() == "/v12/machines/self") {
      Json m{{"id", "parent_1"}, {"online", true}, {"version", "v0.14.12"}};
      if (!update_.is_null()) m["update"] = update_;
      return {200, "", dumpJson(m)};
    }
    if (r.path() == "/v12/machines/update/ready") {
      bool ready = not_ready_ == 0;
      if (!ready) --not_ready_;
      ++ready_requests_;
      return {200, "", dumpJson(Json{{"ready", ready}})};
    }
    if (r.path() == "/v12/machines/update/report") {
      reports_.push_back(parseJson(r.body));
      update_ = nullptr;  // handled: no further preparation
      return {200, "", "{}"};
    }
    return {404, "", R"({"error":"not found"})"};
  }
  static protocol::UpdateStatus update(const std::string& id, const std::string& version) {
    protocol::UpdateStatus u;
    u.id = id;
    u.version = version;
    u.state = "queued";
    return u;
  }
  void prepareOne(const protocol::UpdateStatus& u) {
    prepare(Context(), "parent", access_.client, Logger::discard(), access_.profile, u, steps_);
  }
  int stagingDirs() const { return testing::countPrefixed(apps_, ".zorv-update-"); }

  testing::TempDir tmp_;
  testing::ReleaseFeed feed_;
  testing::ScopedEnv key_env_;
  std::string apps_ = tmp_ / "Applications";
  std::string package_ = tmp_ / "package.zip";
  std::mutex mu_;
  Json update_;
  int not_ready_ = 0;
  int ready_requests_ = 0;
  std::vector<Json> reports_;
  std::vector<Plan> plans_;
  const char* hand_off_error_ = nullptr;
  testing::TestServer relay_;
  fleetapi::MachineAccess access_;
  PrepareSteps steps_;
};

TEST_F(WatcherTest, RecordsThatCannotBeInstalledAreRefusedWhileStillQueued) {
  struct Case {
    std::string id, version, error;
    bool asks_feed;
  } cases[] = {
      {"upd_1", "", "update record has no version", false},
      {"", "v0.14.12", "update id is not a plain file name", false},
      {"../../etc/passwd", "v0.14.12", "update id is not a plain file name", false},
      {"upd 1", "v0.14.12", "update id is not a plain file name", false},
      {std::string(129, 'a'), "v0.14.12", "update id is not a plain file name", false},
      {"upd_1", "v0.14.11", "automatic downgrade refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    int before = feed_.requestsFor("/updates/");
    try {
      prepareOne(update(c.id, c.version));
      ADD_FAILURE() << "prepared";
    } catch (const PreparationError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.state(), "queued");
    }
    EXPECT_EQ(feed_.requestsFor("/updates/") > before, c.asks_feed);
    EXPECT_EQ(stagingDirs(), 0);
  }
  // The longest plain id passes on to the release lookup.
  EXPECT_NO_THROW(prepareOne(update(std::string(128, 'A') + "", "v0.14.12")));
}

TEST_F(WatcherTest, AVerifiedBundleIsHandedOffOnceTheRelayIsReady) {
  not_ready_ = 2;
  prepareOne(update("upd_1", "v0.14.12"));
  EXPECT_EQ(ready_requests_, 3);
  ASSERT_EQ(plans_.size(), 1u);
  const Plan& p = plans_[0];
  EXPECT_EQ(p.role, "parent");
  EXPECT_EQ(p.id, "upd_1");
  EXPECT_EQ(p.machine_id, "parent_1");
  EXPECT_EQ(p.version, "v0.14.12");
  EXPECT_EQ(p.target, apps_ + "/" + kApp);
  EXPECT_EQ(p.backup, apps_ + "/" + kApp + ".previous");
  EXPECT_EQ(p.pid, ::getpid());
  EXPECT_EQ(p.app_pid, 4242);
  EXPECT_EQ(fs::path(p.directory).parent_path(), apps_);
  EXPECT_EQ(fs::path(p.directory).filename().string().rfind(".zorv-update-", 0), 0u);
  EXPECT_EQ(testing::fileMode(p.directory), 0700);
  EXPECT_EQ(p.staged, p.directory + "/" + kApp);
  EXPECT_NO_THROW(verifyPackage(Context(), p.staged));
  EXPECT_TRUE(fs::exists(p.directory + "/ZORV-Parent_0.14.12_universal.zip.sig"));
  EXPECT_TRUE(fs::exists(apps_ + "/.zorv-download-cache-parent"));
}

TEST_F(WatcherTest, TheWatcherReportsAFailedPreparationWithTheStateItReached) {
  // Signed by someone else: refused before the relay is asked to start.
  testing::PackageSigner stranger;
  feed_.publish("v0.14.12", package_, &stranger);
  Context ctx;
  TaskGroup tasks(ctx);
  tasks.go([this](const Context& c) { watchWith(c, "parent", Logger::discard(), access_, steps_); });
  auto reported = [this](std::size_t n) {
    return testing::eventually([&] {
      std::lock_guard lock(mu_);
      return reports_.size() >= n;
    });
  };
  {
    std::lock_guard lock(mu_);
    update_ = Json{{"id", "upd_1"}, {"version", "v0.14.12"}, {"state", "queued"}};
  }
  ASSERT_TRUE(reported(1));
  feed_.publish("v0.14.12", package_);
  {
    std::lock_guard lock(mu_);
    hand_off_error_ = "start update helper: no room";
    update_ = Json{{"id", "upd_2"}, {"version", "v0.14.12"}, {"state", "queued"}};
  }
  ASSERT_TRUE(reported(2));
  ctx.cancel();
  tasks.wait();
  std::lock_guard lock(mu_);
  EXPECT_EQ(dumpJson(reports_[0]),
            R"({"id":"upd_1","state":"failed","message":"Vantrel Developer ID verification: package signature )"
            R"(does not match the publisher's key","expected_state":"queued"})");
  EXPECT_EQ(dumpJson(reports_[1]),
            R"({"id":"upd_2","state":"failed","message":"start update helper: no room","expected_state":"installing"})");
  EXPECT_EQ(ready_requests_, 1);
  EXPECT_EQ(stagingDirs(), 0);
}

TEST_F(WatcherTest, AWaitForTheRelayEndsAtTheLimitOrWithTheDaemonAndIsStillReported) {
  not_ready_ = 1 << 30;
  // Long enough for the download and checks on a loaded machine.
  steps_.timings.prepare_limit = 5s;
  try {
    prepareOne(update("upd_1", "v0.14.12"));
    ADD_FAILURE() << "prepared";
  } catch (const PreparationError& e) {
    // Ended in the pause or in a request.
    EXPECT_TRUE(std::string(e.what()).ends_with("context deadline exceeded")) << e.what();
    EXPECT_EQ(e.state(), "queued");
  }
  EXPECT_GT(ready_requests_, 0);
  EXPECT_EQ(stagingDirs(), 0);

  // The daemon stops while the relay keeps the update waiting.
  steps_.timings.prepare_limit = 1h;
  int before = ready_requests_;
  {
    std::lock_guard lock(mu_);
    update_ = Json{{"id", "upd_2"}, {"version", "v0.14.12"}, {"state", "queued"}};
  }
  Context ctx;
  TaskGroup tasks(ctx);
  tasks.go([this](const Context& c) { watchWith(c, "parent", Logger::discard(), access_, steps_); });
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu_);
    return ready_requests_ > before;
  }));
  ctx.cancel();
  tasks.wait();
  std::lock_guard lock(mu_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]["id"], "upd_2");
  EXPECT_EQ(reports_[0]["expected_state"], "queued");
  EXPECT_TRUE(reports_[0]["message"].get<std::string>().ends_with("context canceled")) << reports_[0];
  EXPECT_EQ(stagingDirs(), 0);
}

TEST_F(WatcherTest, OnlyAQueuedRecordStartsAPreparation) {
  Context ctx;
  TaskGroup tasks(ctx);
  tasks.go([this](const Context& c) { watchWith(c, "parent", Logger::discard(), access_, steps_); });
  for (const char* state : {"installing", "succeeded", "failed", "rolled_back", "cancelled"}) {
    {
      std::lock_guard lock(mu_);
      update_ = Json{{"id", "upd_1"}, {"version", "v0.14.12"}, {"state", state}};
    }
    std::size_t seen = relay_.requestCount();
    ASSERT_TRUE(testing::eventually([&] { return relay_.requestCount() >= seen + 2; }));
  }
  ctx.cancel();
  tasks.wait();
  EXPECT_EQ(feed_.requestsFor("/"), 0);
  EXPECT_EQ(ready_requests_, 0);
}

TEST(WatchTest, OutsideTheInstalledApplicationTheWatcherReturnsAtOnceAndSilently) {
  testing::TempDir tmp;
  testing::ScopedEnv config("ZORV_CONFIG_DIR", tmp.path());
  std::ostringstream log;
  Logger logger(log, LogLevel::kDebug, LogFormat::kText);
  Context never_ending;
  watch(never_ending, "parent", logger);
  watch(never_ending, "client", logger);
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace zorv::updater
