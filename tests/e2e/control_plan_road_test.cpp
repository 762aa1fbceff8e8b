// `zorv control run` with every process real: relay-sim, `zorv parent run`
// and `zorv client run` on a virtual X server. A plan runs in one temporary
// session; the claim the run took is released with verified cleanup, a claim
// held before is kept, and another parent's client is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "support/fleet.h"
#include "support/script.h"
#include "support/virtual_screen.h"

namespace zorv {
namespace {

using testing::Fleet;
using testing::RunResult;

class ControlPlanRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_unique<testing::VirtualScreen>(scratch_.path());
    if (!screen_->ready()) {
      GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed (scripts/install-deps installs both)";
    }
    fleet_ = std::make_unique<Fleet>();
    shots_ = scratch_.path() + "/shots";
    std::filesystem::create_directories(shots_);
  }
  RunResult zorv(const std::vector<std::string>& args, const std::string& input = "") {
    return fleet_->runParent(args, {.stdin_text = input});
  }
  int sentByParent(const std::string& type) {
    return static_cast<int>(fleet_->sentOfType(Fleet::kParentID, type).size());
  }
  // The relay's claims on the client, released ones included.
  std::vector<Json> claims() {
    std::vector<Json> out;
    Json state = fleet_->relay().admin("GET", "/admin/state");
    for (auto& c : state["claims"]) {
      if (c["client_id"] == Fleet::kClientIDs[0]) out.push_back(c);
    }
    return out;
  }
  // Every claim the runs took ended with verified cleanup.
  void expectAllReleased(std::size_t count) {
    auto all = claims();
    EXPECT_EQ(all.size(), count);
    for (auto& c : all) {
      EXPECT_EQ(c["state"], "released") << c;
      EXPECT_EQ(c["cleanup_status"], "verified") << c;
      EXPECT_EQ(c["termination_verified"], true) << c;
    }
  }
  static std::string capture(const std::string& output, int display = 0) {
    return Json{{"capture", {{"display", display}, {"output", output}}}}.dump();
  }
  static std::string plan(const std::vector<std::string>& steps) {
    std::string out = R"({"steps":[)";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
    return out + "]}";
  }
  static bool isPNG(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    return readFile(path).substr(0, 8) == std::string("\x89PNG\r\n\x1a\n", 8);
  }

  testing::TempDir scratch_;
  std::unique_ptr<testing::VirtualScreen> screen_;
  std::unique_ptr<Fleet> fleet_;
  std::string shots_;
};

TEST_F(ControlPlanRoad, ThreeCapturesInOneSessionThenTheRunsClaimIsReleased) {
  const std::string file = scratch_.path() + "/plan.json";
  testing::writeFile(file, plan({capture(shots_ + "/a.png"), capture(shots_ + "/b.png"), capture(shots_)}), 0600);
  auto r = zorv({"control", "run", "box", "--file", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.back(), '\n');
  Json out = parseJson(r.out);
  EXPECT_EQ(r.out, dumpJson(out) + "\n") << "one compact JSON value, also without --json";
  EXPECT_EQ(out["client_id"], Fleet::kClientIDs[0]);
  EXPECT_EQ(out["parent_id"], Fleet::kParentID);
  EXPECT_EQ(out["released"], true);
  EXPECT_FALSE(out.contains("error"));
  const std::string written[] = {shots_ + "/a.png", shots_ + "/b.png", shots_ + "/screenshot.png"};
  ASSERT_EQ(out["steps"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    Json step = out["steps"][i];
    EXPECT_EQ(step["index"], i);
    EXPECT_EQ(step["operation"], "screen.capture");
    EXPECT_EQ(step["result"]["display"]["index"], 0);
    EXPECT_EQ(step["result"]["local_path"], written[i]);
    EXPECT_TRUE(isPNG(written[i])) << written[i];
  }
  EXPECT_EQ(sentByParent("control.session.start"), 1) << "one session for the whole plan";
  EXPECT_EQ(sentByParent("control.session.stop"), 1);
  EXPECT_EQ(sentByParent("screen.capture"), 3);

  expectAllReleased(1);
}

TEST_F(ControlPlanRoad, AFailingStepEndsTheRunAndTheCleanupStillRuns) {
  // The second capture asks for a display this client does not have.
  auto r = zorv({"control", "run", "box", "--json"},
                plan({capture(shots_ + "/a.png"), capture(shots_ + "/b.png", 1), capture(shots_ + "/c.png")}));
  EXPECT_EQ(r.code, 1);
  Json out = parseJson(r.out);
  const std::string error = "step 1 (screen.capture): display index 1 is unavailable";
  EXPECT_EQ(out["error"], error);
  EXPECT_EQ(r.err, dumpJson(Json{{"error", error}, {"type", "error"}}) + "\n");
  ASSERT_EQ(out["steps"].size(), 2u);
  EXPECT_FALSE(out["steps"][0].contains("error"));
  EXPECT_EQ(out["steps"][1]["error"], "display index 1 is unavailable");
  EXPECT_FALSE(out["steps"][1].contains("result")) << "a failed capture carries no result";
  EXPECT_TRUE(isPNG(shots_ + "/a.png"));
  EXPECT_FALSE(std::filesystem::exists(shots_ + "/c.png")) << "no step after the failure runs";
  EXPECT_EQ(sentByParent("control.session.stop"), 1) << "the session is stopped after a failure too";
  EXPECT_EQ(out["released"], true);
  expectAllReleased(1);

  // UI automation is refused on this platform: the session asking for it
  // is never granted, no step is sent, and the run's claim is still released.
  auto ui = zorv({"control", "run", "box"},
                 plan({capture(shots_ + "/d.png"), R"({"ui":{"operation":"find","selector":{"name":"OK"}}})"}));
  EXPECT_EQ(ui.code, 1);
  EXPECT_EQ(ui.err, "");
  Json refused = parseJson(ui.out);
  EXPECT_TRUE(refused["steps"].is_null());
  EXPECT_EQ(refused["error"],
            "desktop capability \"ui\" is not enabled on this client; input, clipboard and ui run only on Windows "
            "clients; a Linux client offers screen capture alone");
  EXPECT_EQ(refused["released"], true);
  expectAllReleased(2);
  EXPECT_EQ(sentByParent("screen.capture"), 2);
}

TEST_F(ControlPlanRoad, AClaimHeldBeforeTheRunIsKept) {
  ASSERT_EQ(zorv({"session", "claim", "box"}).code, 0);
  auto ok = zorv({"control", "run", "box"}, plan({capture(shots_ + "/a.png")}));
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(parseJson(ok.out)["released"], false);
  auto failed = zorv({"control", "run", "box"}, plan({capture(shots_ + "/b.png", 1)}));
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(parseJson(failed.out)["released"], false);
  auto held = claims();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["state"], "active") << "neither run released the claim it found";
  EXPECT_EQ(sentByParent("control.session.stop"), 2);
}

TEST_F(ControlPlanRoad, AClientClaimedByAnotherParentIsRefusedBeforeAnyStep) {
  fleet_->relay().admin("POST", "/admin/machines",
                        {{"role", "parent"}, {"id", "parent_other"}, {"fleet_id", Fleet::kFleetID},
                         {"credential", "other-cred"}});
  auto other = fleet_->relay().call("POST", "/v12/sessions/claim",
                                    R"({"client_id":")" + std::string(Fleet::kClientIDs[0]) + R"(","wait_ms":0})",
                                    "other-cred");
  ASSERT_EQ(other.json()["status"], "claimed") << other.body;
  auto r = zorv({"control", "run", "box"}, plan({capture(shots_ + "/a.png")}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: client is claimed by another parent\n");
  EXPECT_EQ(sentByParent("control.session.start"), 0);
  EXPECT_FALSE(std::filesystem::exists(shots_ + "/a.png"));
  auto held = claims();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["parent_id"], "parent_other");
  EXPECT_EQ(held[0]["state"], "active");
}

}  // namespace
}  // namespace zorv
