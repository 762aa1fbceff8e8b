#include "menubar/update_presentation.h"

#include <gtest/gtest.h>

namespace zorv::menubar {
namespace {

constexpr const char* kInstalled = "v0.14.12";

TEST(MenubarUpdateVersion, ParsesOnlyVMajorMinorPatchWithUnsigned32BitParts) {
  struct Case {
    const char* text;
    std::optional<VersionParts> want;
  };
  const Case cases[] = {
      {"v1.2.3", VersionParts{1, 2, 3}},
      {"v0.14.12", VersionParts{0, 14, 12}},
      {"v4294967295.0.0", VersionParts{4294967295u, 0, 0}},
      {"v+1.2.3", VersionParts{1, 2, 3}},
      {"v-0.2.3", VersionParts{0, 2, 3}},
      {"v1.2.-3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"v1.2", std::nullopt},
      {"v1.2.3.4", std::nullopt},
      {"v1..3", std::nullopt},
      {"v1.2.", std::nullopt},
      {"v1.2.3-beta", std::nullopt},
      {"v4294967296.0.0", std::nullopt},
      {"v1.2. 3", std::nullopt},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"v+.1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdatePresentation::components(c.text), c.want) << c.text;
}

TEST(MenubarUpdateVersion, AvailableOnlyWhenTheInstalledVersionOrdersBeforeTheLatest) {
  struct Case {
    const char* installed;
    const char* latest;
    bool available;
  };
  const Case cases[] = {
      {"v0.14.12", "v0.15.0", true},
      {"v0.14.2", "v0.14.12", true},
      {"v0.14.12", "v1.0.0", true},
      {"v0.14.12", "v0.14.12", false},
      {"v0.15.0", "v0.14.12", false},
      {"v0.14.12", "", false},
      {"v0.14.12", "v1.0.0-beta", false},
      {"v0.0.0", "v0.0.1", true},
      {"0.14.12", "v1.0.0", false},
  };
  for (const auto& c : cases) {
    UpdatePresentation p(c.installed);
    p.receiveCheck(Json{{"latest_version", c.latest}});
    EXPECT_EQ(p.available(), c.available) << c.installed << " -> " << c.latest;
  }
}

TEST(MenubarUpdatePresentation, ButtonTitleTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    const char* busy;
    const char* state;
    const char* latest;
    std::string title;
  };
  const Case cases[] = {
      {"busy wins over a queued update", "Checking updates…", "queued", "v9.0.0", "Checking updates…"},
      {"queued", "", "queued", "v9.0.0", "Cancel queued update"},
      {"installing", "", "installing", "v9.0.0", "Installing update…"},
      {"available", "", "", "v9.0.0", "Update available — install v9.0.0"},
      {"available after a failure", "", "failed", "v9.0.0", "Update available — install v9.0.0"},
      {"nothing newer", "", "", "v0.14.12", "Check for updates"},
      {"cancelled, nothing newer", "", "cancelled", "", "Check for updates"},
  };
  for (const auto& c : cases) {
    UpdatePresentation p(kInstalled);
    if (*c.state) p.receiveAction(Json{{"state", c.state}});
    p.receiveCheck(Json{{"latest_version", c.latest}});
    p.setBusyLabel(c.busy);
    EXPECT_EQ(p.buttonTitle(), c.title) << c.name;
  }
}

TEST(MenubarUpdatePresentation, ActionAnswersSetStateAndMessageByTable) {
  struct Case {
    Json answer;
    std::string message;
    std::string state;  // after the answer, starting from "queued"
    bool recognized;
  };
  const Case cases[] = {
      {{{"state", "queued"}}, "Update queued; preparing the download", "queued", true},
      {{{"state", "queued"}, {"message", "downloading 40%"}}, "downloading 40%", "queued", true},
      {{{"state", "installing"}, {"message", "swap"}}, "Installing verified update; ZORV will restart", "installing", true},
      {{{"state", "succeeded"}, {"message", "x"}}, "Updated and reconnected — v0.14.12", "succeeded", true},
      {{{"state", "cancelled"}}, "Update cancelled", "cancelled", true},
      {{{"state", "failed"}, {"message", "bad signature"}}, "Update failed: bad signature", "failed", true},
      {{{"state", "failed"}}, "Update failed. Check diagnostics.", "failed", true},
      {{{"state", "failed"}, {"message", 7}}, "Update failed. Check diagnostics.", "failed", true},
      {{{"state", "rolled_back"}, {"message", "no reconnect"}}, "Previous version restored: no reconnect", "rolled_back", true},
      {{{"state", "rolled_back"}}, "Update failed; previous version restored", "rolled_back", true},
      {{{"state", "exploded"}}, "Update response was not recognized. Checking status…", "queued", false},
      {{{"state", ""}}, "Update response was not recognized. Checking status…", "queued", false},
      {{{"state", 3}}, "Update response was not recognized. Checking status…", "queued", false},
      {Json::object(), "Update response was not recognized. Checking status…", "queued", false},
      {{{"status", "up_to_date"}, {"version", "v0.14.12"}}, "Up to date — v0.14.12", "", true},
  };
  for (const auto& c : cases) {
    UpdatePresentation p(kInstalled);
    ASSERT_TRUE(p.receiveAction(Json{{"state", "queued"}}));
    EXPECT_EQ(p.receiveAction(c.answer), c.recognized) << c.answer.dump();
    EXPECT_EQ(p.message(), c.message) << c.answer.dump();
    EXPECT_EQ(p.state(), c.state) << c.answer.dump();
  }
}

TEST(MenubarUpdatePresentation, UpToDateAnswerTakesItsVersionOrTheInstalledOne) {
  UpdatePresentation p(kInstalled);
  p.receiveCheck(Json{{"latest_version", "v9.0.0"}});
  ASSERT_TRUE(p.receiveAction(Json{{"status", "up_to_date"}, {"version", "v0.14.12"}}));
  EXPECT_EQ(p.latestVersion(), "v0.14.12");
  EXPECT_EQ(p.buttonTitle(), "Check for updates");

  p.receiveCheck(Json{{"latest_version", "v9.0.0"}});
  ASSERT_TRUE(p.receiveAction(Json{{"status", "up_to_date"}, {"version", 12}}));
  EXPECT_EQ(p.latestVersion(), kInstalled);
}

TEST(MenubarUpdatePresentation, CheckAnswerKeepsTheMessageOfAPendingOrFailedUpdate) {
  struct Case {
    const char* state;  // empty: no update record
    std::string message_after_check;
  };
  const Case cases[] = {
      {"", "Version v9.0.0 is ready to install"},
      {"succeeded", "Version v9.0.0 is ready to install"},
      {"cancelled", "Version v9.0.0 is ready to install"},
      {"queued", "Update queued; preparing the download"},
      {"installing", "Installing verified update; ZORV will restart"},
      {"failed", "Update failed. Check diagnostics."},
      {"rolled_back", "Update failed; previous version restored"},
  };
  for (const auto& c : cases) {
    UpdatePresentation p(kInstalled);
    if (*c.state) p.receiveAction(Json{{"state", c.state}});
    p.receiveCheck(Json{{"latest_version", "v9.0.0"}});
    EXPECT_EQ(p.latestVersion(), "v9.0.0") << c.state;
    EXPECT_EQ(p.message(), c.message_after_check) << c.state;
  }
  UpdatePresentation failed(kInstalled);
  failed.receiveAction(Json{{"state", "failed"}});
  failed.receiveCheck(Json{{"latest_version", "v9.0.0"}});
  EXPECT_EQ(failed.buttonTitle(), "Update available — install v9.0.0");

  UpdatePresentation current(kInstalled);
  current.receiveCheck(Json{{"latest_version", kInstalled}});
  EXPECT_EQ(current.message(), "Up to date — v0.14.12");
  current.receiveCheck(Json{{"latest_version", nullptr}});
  EXPECT_EQ(current.latestVersion(), "");
  EXPECT_EQ(current.message(), "Up to date — v0.14.12");
}

TEST(MenubarUpdatePresentation, TheSameRecordIsAppliedOnceAndAChangedOneAgain) {
  Json record = {{"id", "upd_1"}, {"version", "v9.0.0"}, {"state", "failed"}, {"message", "disk full"},
                 {"requested_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:01:00Z"}};
  UpdatePresentation p(kInstalled);
  p.receiveRecord(&record);
  EXPECT_EQ(p.message(), "Update failed: disk full");
  EXPECT_EQ(p.recordKey(), "upd_1|2026-01-01T00:01:00Z|failed|disk full");

  // A check message in between is not overwritten by the same record again.
  p.setMessage("shown meanwhile");
  p.receiveRecord(&record);
  EXPECT_EQ(p.message(), "shown meanwhile");

  record["message"] = "disk still full";
  p.receiveRecord(&record);
  EXPECT_EQ(p.message(), "Update failed: disk still full");

  // Members of the wrong type count as empty in the key.
  Json odd = {{"id", 5}, {"state", "cancelled"}};
  p.receiveRecord(&odd);
  EXPECT_EQ(p.recordKey(), "||cancelled|");
  EXPECT_EQ(p.state(), "cancelled");
}

TEST(MenubarUpdatePresentation, NoRecordClearsOnlyAPendingUpdate) {
  struct Case {
    const char* state;
    bool cleared;
  };
  const Case cases[] = {{"queued", true}, {"installing", true}, {"succeeded", false}, {"failed", false}, {"cancelled", false}};
  for (const auto& c : cases) {
    Json record = {{"id", "upd_1"}, {"state", c.state}};
    UpdatePresentation p(kInstalled);
    p.receiveRecord(&record);
    std::string message = p.message();
    p.receiveRecord(nullptr);
    EXPECT_EQ(p.recordKey(), "") << c.state;
    EXPECT_EQ(p.state(), c.cleared ? "" : c.state) << c.state;
    EXPECT_EQ(p.message(), c.cleared ? "" : message) << c.state;
    // The key was forgotten, so the same record applies again.
    p.setMessage("");
    p.receiveRecord(&record);
    EXPECT_FALSE(p.message().empty()) << c.state;
  }
}

}  // namespace
}  // namespace zorv::menubar
