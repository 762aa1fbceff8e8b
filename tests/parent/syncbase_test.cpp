// The sync base store: one private file per (client, repository) pair that
// is only ever accepted for that pair, and saves that never leave a broken
// or half-written base behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/fs.h"
#include "parent/syncbase.h"
#include "state/state.h"
#include "support/temp_env.h"

namespace zorv::parent {
namespace {

namespace fs = std::filesystem;

snapshot::Manifest manifest(const std::string& id) {
  snapshot::Manifest m;
  m.version = snapshot::kManifestVersion;
  m.snapshot_id = id;
  m.full = true;
  m.tracked_files = 1;
  m.created_at = Time::now();
  snapshot::Entry e;
  e.path = "src/main.c";
  e.type = "file";
  e.size = 3;
  e.sha256 = std::string(64, 'a');
  m.entries = {e};
  m.changes = {e};
  m.removals = {"src/old.c"};
  return m;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SyncBaseTest : public ::testing::Test {
 protected:
  zorv::testing::TempDir tmp;
  std::string dir = tmp.path() + "/parent/sync-bases";
  SyncBaseStore store{dir};

  void writeRaw(const std::string& client, const std::string& repo, const Json& record) {
    fs::create_directories(dir);
    std::ofstream(store.path(client, repo)) << dumpJson(record);
  }
};

TEST_F(SyncBaseTest, NeverSavedIsNotFoundAndCreatesNothing) {
  auto loaded = store.load("client_a", "repo_1");
  EXPECT_FALSE(loaded.found);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SyncBaseTest, SavedBaseLoadsBackFromAPrivateFileNamedByThePairKey) {
  auto m = manifest("snap_1");
  store.save("client_a", "repo_1", m);
  auto loaded = store.load("client_a", "repo_1");
  ASSERT_TRUE(loaded.found);
  // The base is the tree, kept without what the snapshot carried, whether
  // remembered from the save or read from the file by another store.
  auto tree = m;
  tree.changes.clear();
  tree.removals.clear();
  EXPECT_EQ(*loaded.manifest, tree);
  auto reread = SyncBaseStore(dir).load("client_a", "repo_1");
  ASSERT_TRUE(reread.found);
  EXPECT_EQ(*reread.manifest, tree);

  std::string path = store.path("client_a", "repo_1");
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex("[0-9a-f]{32}\\.json")));
  EXPECT_EQ(fs::path(path).parent_path().string(), dir);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  Json j = parseJson(readFile(path));
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["client_id"], "client_a");
  EXPECT_EQ(j["repo_id"], "repo_1");
  EXPECT_EQ(j["manifest"]["snapshot_id"], "snap_1");
  EXPECT_EQ(j["manifest"]["changes"].size(), 1u);
  EXPECT_EQ(j["manifest"]["removals"].size(), 1u);
  EXPECT_EQ(readFile(path).back(), '\n');

  // A later save replaces it whole.
  store.save("client_a", "repo_1", manifest("snap_2"));
  EXPECT_EQ(store.load("client_a", "repo_1").manifest->snapshot_id, "snap_2");
}

TEST_F(SyncBaseTest, PairsDifferByEveryByteOfEitherIdentifier) {
  store.save("client_a", "repo_1", manifest("snap_lower"));
  EXPECT_NE(store.path("client_a", "repo_1"), store.path("client_A", "repo_1"));
  EXPECT_NE(store.path("client_a", "repo_1"), store.path("client_a", "REPO_1"));
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(store.path("ab", "c"), store.path("a", "bc"));
  EXPECT_FALSE(store.load("client_A", "repo_1").found);
  EXPECT_FALSE(store.load("client_a", "REPO_1").found);
}

TEST_F(SyncBaseTest, RecordsThatDoNotNameTheirPairOrAreMalformedAreRefused) {
  Json good = {{"version", 1}, {"client_id", "client_a"}, {"repo_id", "repo_1"},
               {"manifest", toJsonValue(manifest("snap_1"))}};
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {"other client", [](Json& j) { j["client_id"] = "client_b"; }, "saved v12 sync base is invalid"},
      {"other repo", [](Json& j) { j["repo_id"] = "repo_2"; }, "saved v12 sync base is invalid"},
      {"record version 2", [](Json& j) { j["version"] = 2; }, "saved v12 sync base is invalid"},
      {"manifest version 1", [](Json& j) { j["manifest"]["version"] = 1; }, "saved v12 sync base is invalid"},
      {"no snapshot id", [](Json& j) { j["manifest"].erase("snapshot_id"); }, "saved v12 sync base is invalid"},
      {"absolute entry", [](Json& j) { j["manifest"]["entries"][0]["path"] = "/etc/passwd"; },
       "path \"/etc/passwd\" is absolute or contains NUL"},
      {"parent entry", [](Json& j) { j["manifest"]["entries"][0]["path"] = "../x"; },
       "path \"../x\" is not normalized and relative"},
  };
  for (const auto& c : cases) {
    Json j = good;
    c.change(j);
    writeRaw("client_a", "repo_1", j);
    EXPECT_EQ(testing::message([&] { store.load("client_a", "repo_1"); }), c.want) << c.name;
  }

  // A file copied under another pair's name is that other pair's no more.
  store.save("client_a", "repo_1", manifest("snap_1"));
  fs::copy_file(store.path("client_a", "repo_1"), store.path("client_b", "repo_1"));
  EXPECT_EQ(testing::message([&] { store.load("client_b", "repo_1"); }), "saved v12 sync base is invalid");

  // Not JSON, or a member of the wrong type: the decoder's error, not "not found".
  fs::create_directories(dir);
  std::ofstream(store.path("client_c", "repo_1")) << "{not json";
  EXPECT_NE(testing::message([&] { store.load("client_c", "repo_1"); }), "<no error>");
  writeRaw("client_c", "repo_1", {{"version", "1"}});
  EXPECT_NE(testing::message([&] { store.load("client_c", "repo_1"); }), "<no error>");
}

TEST_F(SyncBaseTest, WhatIsOnDiskWinsOverWhatTheStoreLastSaw) {
  store.save("client_a", "repo_1", manifest("snap_1"));
  ASSERT_EQ(store.load("client_a", "repo_1").manifest->snapshot_id, "snap_1");
  const std::string file = store.path("client_a", "repo_1");
  auto replace = [&](const Json& record) { state::atomicJSON(file, [&] { return record; }, state::kPrivateFileMode); };

  replace(toJsonValue(SyncBaseRecord{kSyncBaseVersion, "client_a", "repo_1", manifest("snap_2")}));
  EXPECT_EQ(store.load("client_a", "repo_1").manifest->snapshot_id, "snap_2");
  EXPECT_EQ(store.load("client_a", "repo_1").manifest->snapshot_id, "snap_2");

  replace({{"version", 1}, {"client_id", "client_b"}, {"repo_id", "repo_1"}, {"manifest", toJsonValue(manifest("x"))}});
  EXPECT_EQ(testing::message([&] { store.load("client_a", "repo_1"); }), "saved v12 sync base is invalid");

  store.save("client_a", "repo_1", manifest("snap_3"));
  ASSERT_EQ(store.load("client_a", "repo_1").manifest->snapshot_id, "snap_3");
  fs::remove(file);
  EXPECT_FALSE(store.load("client_a", "repo_1").found);
}

TEST_F(SyncBaseTest, IncompleteIdentityIsRefusedBeforeAnythingIsWritten) {
  snapshot::Manifest no_id = manifest("");
  for (auto [client, repo, m] : {std::tuple{"", "repo_1", manifest("s")}, std::tuple{"client_a", "", manifest("s")},
                                 std::tuple{"client_a", "repo_1", no_id}}) {
    EXPECT_EQ(testing::message([&] { store.save(client, repo, m); }), "sync base identity is incomplete");
  }
  EXPECT_FALSE(fs::exists(dir));
}

// Fails the rename of the atomic writer, after the temporary file was written.
struct FailingRename : state::RealFileOps {
  void rename(const std::string& from, const std::string&) override {
    throw PathError("rename", from, std::make_error_code(std::errc::io_error));
  }
};

TEST_F(SyncBaseTest, FailedSaveKeepsThePreviousBaseAndLeavesNoTemporaryFile) {
  store.save("client_a", "repo_1", manifest("snap_1"));
  {
    FailingRename ops;
    state::ScopedFileOps scoped(ops);
    EXPECT_NE(testing::message([&] { store.save("client_a", "repo_1", manifest("snap_2")); }), "<no error>");
  }
  EXPECT_EQ(store.load("client_a", "repo_1").manifest->snapshot_id, "snap_1");
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace zorv::parent
