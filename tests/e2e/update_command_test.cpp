// `zorv update` as a user runs it: a real relay-sim holding the fleet and its
// update records, and the release feed on a local HTTPS server whose CA the
// command trusts through the test setting.
#include <gtest/gtest.h>

#include <future>

#include "core/json.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/https_server.h"
#include "support/test_ca.h"
#include "updater/release.h"

namespace zorv::testing {
namespace {

constexpr const char* kLatest = "v0.14.12";

class UpdateCommandTest : public ::testing::Test {
 protected:
  UpdateCommandTest()
      : fleet_({.start_parent = false, .start_client = false}),
        certs_(fleet_.dir()),
        feed_(certs_.server_file, [](const TestRequest& r) {
          if (r.path() != "/updates/latest.json") return HttpsResponse{.status = 404};
          return HttpsResponse{.body = dumpJson(Json{{"tag_name", kLatest},
                                                      {"html_url", "https://example.invalid/releases/v0.14.12"},
                                                      {"draft", false},
                                                      {"prerelease", false}})};
        }) {
    setVersion(Fleet::kParentID, "v0.14.2", {"update"});
  }

  // The version and capabilities the machine's daemon reported on connecting.
  void setVersion(const std::string& id, const std::string& version, const std::vector<std::string>& capabilities = {}) {
    fleet_.relay().admin("POST", "/admin/updates",
                         Json{{"machine_id", id}, {"version", version}, {"capabilities", capabilities}});
  }
  void setUpdate(const std::string& id, const Json& update) {
    fleet_.relay().admin("POST", "/admin/updates", Json{{"machine_id", id}, {"update", update}});
  }
  // The parent's update record in the relay's listing (null when none).
  Json updateOf(const std::string& id) {
    Json m = fleet_.relay().admin("POST", "/admin/updates", Json{{"machine_id", id}});
    return m.value("update", Json(nullptr));
  }
  RunResult update(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    return fleet_.runParent(args, {.env = {{updater::kOriginEnv, feed_.origin()},
                                           {updater::kCAFileEnv, certs_.ca_file}}});
  }

  Fleet fleet_;
  LocalhostCertificates certs_;
  HttpsServer feed_;
};

TEST_F(UpdateCommandTest, ConflictingFlagsAreRefusedBeforeAnythingIsAsked) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--check", "--wait", "1s"},
                                        {"--check", "--reinstall"},
                                        {"--check", "--cancel"},
                                        {"--cancel", "--reinstall"}}) {
    RunResult r = update(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_NE(r.err.find("--check, --cancel, and --reinstall are mutually exclusive"), std::string::npos) << r.err;
  }
  EXPECT_EQ(feed_.requestCount(), 0u);
  EXPECT_EQ(update({"--check", "--wait", "0s"}).code, 0);
}

TEST_F(UpdateCommandTest, CheckQueueAndCancelWriteTheirRecords) {
  RunResult check = update({"--check"});
  ASSERT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out,
            R"({"available":true,"current_version":"v0.14.2","latest_version":"v0.14.12","machine_id":"parent_e2e",)"
            R"("release_url":"https://example.invalid/releases/v0.14.12","update":null})"
            "\n");

  // Queued without --json is still a JSON record.
  RunResult queued = update({});
  ASSERT_EQ(queued.code, 0) << queued.err;
  Json status = parseJson(queued.out);
  EXPECT_EQ(status["state"], "queued");
  EXPECT_EQ(status["version"], kLatest);
  EXPECT_EQ(updateOf(Fleet::kParentID)["id"], status["id"]);

  check = update({"--check", "--json"});
  EXPECT_EQ(parseJson(check.out)["update"]["id"], status["id"]);

  RunResult cancelled = update({"--cancel", "--wait", "1m"});
  ASSERT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_EQ(parseJson(cancelled.out)["state"], "cancelled");
  EXPECT_EQ(updateOf(Fleet::kParentID)["state"], "cancelled");
}

TEST_F(UpdateCommandTest, UpToDateIsTextUnlessJsonAndReinstallStillQueues) {
  setVersion(Fleet::kParentID, kLatest, {"update"});
  RunResult text = update({});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "Already up to date: v0.14.12\n");
  RunResult json = update({"--json", "--wait", "5m"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, R"({"status":"up_to_date","version":"v0.14.12"})"
                      "\n");
  EXPECT_TRUE(updateOf(Fleet::kParentID).is_null());

  RunResult reinstall = update({"--reinstall"});
  ASSERT_EQ(reinstall.code, 0) << reinstall.err;
  EXPECT_EQ(parseJson(reinstall.out)["version"], kLatest);
  EXPECT_EQ(updateOf(Fleet::kParentID)["message"], "reinstall requested");
}

TEST_F(UpdateCommandTest, TargetsAreFoundByIdOrNameAndNeverGuessed) {
  fleet_.relay().admin("POST", "/admin/machines", Json{{"role", "client"}, {"id", "lab"}, {"name", "PARENT_E2E"}});
  setVersion("lab", "v0.13.0");
  struct Case {
    std::string target, error;
  } cases[] = {
      {"parent_e2e", "ambiguous machine name; use its ID"},
      {"nobody", "machine was not found"},
      {"box", "box has not reported its version yet; start its daemon (`zorv client run`) and let it connect, "
              "then run `zorv update` again"},
  };
  for (const auto& c : cases) {
    RunResult r = update({c.target, "--check"});
    EXPECT_EQ(r.code, 1) << c.target;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.target;
  }
  RunResult lab = update({"LAB", "--check"});
  EXPECT_EQ(lab.code, 1);  // names match without case, ids exactly
  setVersion(Fleet::kClientIDs[0], "0.14.9");
  RunResult by_name = update({"Box", "--check", "--json"});
  EXPECT_EQ(by_name.code, 1);
  EXPECT_EQ(by_name.err, R"({"error":"release version must be vMAJOR.MINOR.PATCH","type":"error"})"
                         "\n");
  setVersion(Fleet::kClientIDs[0], "v0.14.9");
  RunResult client = update({"Box", "--check"});
  ASSERT_EQ(client.code, 0) << client.err;
  EXPECT_EQ(parseJson(client.out)["machine_id"], Fleet::kClientIDs[0]);
}

TEST_F(UpdateCommandTest, NothingIsQueuedForAMachineThatCannotInstallIt) {
  // Before the parent's first connection it has reported nothing to compare.
  setVersion(Fleet::kParentID, "");
  RunResult check = update({"--check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.err, "error: pc has not reported its version yet; start its daemon (`zorv parent run`) and "
                       "let it connect, then run `zorv update` again\n");

  // A parent daemon not started from the installed application, and a
  // client on a platform without packages, announce no "update".
  setVersion(Fleet::kParentID, "v0.14.2");
  setVersion(Fleet::kClientIDs[0], "v0.14.2");
  struct Case {
    std::vector<std::string> args;
    std::string machine_id, error;
  } cases[] = {
      {{}, Fleet::kParentID,
       "pc cannot install updates: its parent daemon was not started from the installed ZORV Parent app; "
       "start the app, which runs its own daemon, then run `zorv update` again (nothing was queued)"},
      {{"--reinstall", "--wait", "1m"}, Fleet::kParentID,
       "pc cannot install updates: its parent daemon was not started from the installed ZORV Parent app; "
       "start the app, which runs its own daemon, then run `zorv update` again (nothing was queued)"},
      {{"box"}, Fleet::kClientIDs[0],
       "automatic updates currently support the macOS Parent app and Windows tray client"},
  };
  for (const auto& c : cases) {
    RunResult r = update(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_TRUE(updateOf(c.machine_id).is_null()) << updateOf(c.machine_id);
  }
  // Comparing versions needs no capability.
  RunResult compared = update({"--check"});
  ASSERT_EQ(compared.code, 0) << compared.err;
  EXPECT_EQ(parseJson(compared.out)["available"], true);
}

TEST_F(UpdateCommandTest, WaitFollowsTheUpdateToItsFinalState) {
  auto waiting = std::async(std::launch::async, [&] { return update({"--json", "--wait", "2m"}); });
  ASSERT_TRUE(eventually([&] { return !updateOf(Fleet::kParentID).is_null(); }));
  Json queued = updateOf(Fleet::kParentID);
  // Another update's record does not end the wait; the queued one failing does.
  setUpdate(Fleet::kParentID, Json{{"id", "upd_other"}, {"version", kLatest}, {"state", "failed"}});
  // A fleet listing asked for after that record holds it: wait until the
  // command has asked for one, so the wait sees the other record.
  fleet_.relay().admin("POST", "/admin/faults", Json{{"method", "GET"}, {"path_prefix", "/v12/fleet"}, {"count", 1}});
  ASSERT_TRUE(eventually([&] { return fleet_.relay().admin("GET", "/admin/faults")["rules"] == 0; }))
      << "the command stopped polling";
  Json failed = queued;
  failed["state"] = "failed";
  failed["message"] = "signature rejected";
  setUpdate(Fleet::kParentID, failed);
  RunResult r = waiting.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(parseJson(r.out)["state"], "failed");
  EXPECT_EQ(parseJson(r.out)["id"], queued["id"]);
  EXPECT_EQ(r.err, R"({"error":"update failed: signature rejected","type":"error"})"
                   "\n");
}

TEST_F(UpdateCommandTest, WaitEndsWhenItsLimitPasses) {
  RunResult r = update({"--wait", "2s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: update remains queued or in progress: context deadline exceeded\n");
}

}  // namespace
}  // namespace zorv::testing
