#include "fleetstate/repos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "fixture.h"
#include "state/state.h"

namespace zorv::fleetstate {
namespace {

namespace fs = std::filesystem;
using zorv::testing::count_prefixed;
using zorv::testing::file_mode;

class RepoStoreTest : public StateTest {
 protected:
  std::string registry() const { return config("fleet-v12/parent/repos.json"); }
  std::string work(const std::string& rel) const { return dir_.path() + "/work/" + rel; }
  void write_registry(const std::string& content) {
    fs::create_directories(config("fleet-v12/parent"));
    std::ofstream(registry()) << content;
  }
};

TEST_F(RepoStoreTest, MissingFileOpensEmptyAndWritesNothing) {
  auto store = OpenRepos();
  EXPECT_TRUE(store->List(true).empty());
  EXPECT_EQ(store->path(), registry());
  EXPECT_FALSE(fs::exists(config("")));
}

TEST_F(RepoStoreTest, OpenFailureTable) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"version":11,"repos":[]})", "unsupported repository registry version 11"},
      {R"({"version":12,"repos":[{"id":5}]})",
       "decode v12 repository registry: Repo.id: expected a string, got number"},
      {"[1]", "decode v12 repository registry: repoFile: expected an object, got array"},
  };
  for (const auto& c : cases) {
    write_registry(c.content);
    EXPECT_EQ(message([] { OpenRepos(); }), c.error);
    EXPECT_EQ(read_file(registry()), c.content);
  }
  write_registry(R"({"version":12,"repos":[)");
  EXPECT_EQ(message([] { OpenRepos(); }).rfind("decode v12 repository registry: invalid JSON", 0), 0u);
  fs::remove(registry());
  fs::create_directory(registry());
  EXPECT_EQ(message([] { OpenRepos(); }), "read " + registry() + ": is a directory");
  fs::remove(registry());

  write_registry(R"({"repos":[{"id":"a","name":"A","slug":"a","path":"/x","created_at":"2026-01-01T00:00:00+02:00"}]})");
  auto store = OpenRepos();
  EXPECT_EQ(store->Get("a", false).created_at, Time::parse_rfc3339("2025-12-31T22:00:00Z"));
}

TEST_F(RepoStoreTest, FileFormatIsByteExact) {
  write_registry(
      R"({"version":12,"repos":[{"id":"id1","name":" My App ","slug":"my-app","path":"/src/app",)"
      R"("excludes":["build","dist"],"created_at":"2026-01-02T03:04:05Z","future":true}]})");
  auto store = OpenRepos();
  store->AddInclude("id1", {"/etc/cfg", "config/cfg", Time::parse_rfc3339("2026-01-02T03:04:06.25Z")});
  EXPECT_EQ(read_file(registry()),
            "{\n  \"version\": 12,\n  \"repos\": [\n    {\n      \"id\": \"id1\",\n      \"name\": \" My App \",\n"
            "      \"slug\": \"my-app\",\n      \"path\": \"/src/app\",\n      \"includes\": [\n        {\n"
            "          \"source_path\": \"/etc/cfg\",\n          \"destination\": \"config/cfg\",\n"
            "          \"created_at\": \"2026-01-02T03:04:06.25Z\"\n        }\n      ],\n"
            "      \"excludes\": [\n        \"build\",\n        \"dist\"\n      ],\n"
            "      \"created_at\": \"2026-01-02T03:04:05Z\"\n    }\n  ]\n}\n");
  EXPECT_EQ(file_mode(registry()), 0600);
  EXPECT_EQ(count_prefixed(config("fleet-v12/parent"), ".zorv-state-"), 0);
}

TEST_F(RepoStoreTest, SameDirectoryReachedOtherwiseKeepsItsIdentity) {
  fs::create_directories(work("real/app"));
  fs::create_directories(work("other"));
  fs::create_directory_symlink(work("real"), work("link"));
  auto store = OpenRepos();
  auto first = store->Add(work("real/app"), "App");
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.repo.id.size(), 22u);
  EXPECT_EQ(first.repo.path, work("real/app"));
  EXPECT_EQ(first.repo.slug, "app");
  std::string written = read_file(registry());

  for (const std::string& again : {work("link/app"), work("other/../real/app"), work("real/app/"), work("link/app/.")}) {
    auto r = store->Add(again, "Different");
    EXPECT_FALSE(r.changed) << again;
    EXPECT_EQ(r.repo, first.repo) << again;
  }
  EXPECT_EQ(read_file(registry()), written);
  // A fresh process sees the same.
  EXPECT_EQ(OpenRepos()->Add(work("link/app"), "").repo.id, first.repo.id);
}

TEST_F(RepoStoreTest, RemovedRepositoryComesBackWhole) {
  auto store = OpenRepos();
  Repo repo = store->Add(work("app"), "  spaced  ").repo;
  EXPECT_EQ(repo.name, "  spaced  ");
  store->AddInclude(repo.id, {"/src/x", "x", {}});
  Repo removed = store->Remove(repo.id);
  ASSERT_TRUE(removed.removed_at);
  Repo removed_again = OpenRepos()->Remove(repo.id);
  EXPECT_EQ(removed_again.removed_at, removed.removed_at);

  store = OpenRepos();
  EXPECT_EQ(message([&] { store->Get(repo.id, false); }), "repository \"  spaced  \" is removed");
  EXPECT_EQ(store->Get(repo.id, true).id, repo.id);
  EXPECT_EQ(message([&] { store->ByPath(work("app")); }), "repository \"" + work("app") + "\" is not registered");
  EXPECT_EQ(message([&] { store->AddInclude(repo.id, {"/y", "y", {}}); }), "repository \"  spaced  \" is removed");
  EXPECT_TRUE(store->List(false).empty());
  EXPECT_EQ(store->List(true).size(), 1u);

  auto back = store->Add(work("app/"), "new name");
  EXPECT_TRUE(back.changed);
  EXPECT_FALSE(back.repo.removed_at);
  EXPECT_EQ(back.repo.id, repo.id);
  EXPECT_EQ(back.repo.name, "  spaced  ");
  ASSERT_EQ(back.repo.includes.size(), 1u);
  EXPECT_EQ(OpenRepos()->ByPath(work("app")).id, repo.id);
  EXPECT_EQ(store->RemoveInclude(repo.id, "X").includes.size(), 0u);
}

TEST_F(RepoStoreTest, NamesAndReferences) {
  auto store = OpenRepos();
  Repo blank = store->Add(work("not-yet/there"), "   ").repo;
  EXPECT_EQ(blank.name, "there");
  EXPECT_EQ(blank.path, work("not-yet/there"));

  Repo a = store->Add(work("a"), "Stra\xc3\x9f" "e").repo;
  Repo b = store->Add(work("b"), "STRA\xc3\x9f" "E").repo;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.slug, b.slug);
  EXPECT_EQ(store->Get("stra\xc3\x9f" "E", false).id, a.id);
  // Simple folding: K (Kelvin sign) matches k.
  Repo kelvin = store->Add(work("k"), "\xe2\x84\xaait").repo;
  EXPECT_EQ(store->Get("KIT", false).id, kelvin.id);

  EXPECT_EQ(message([&] { store->Get("nope", true); }), "repository \"nope\" was not found");
  EXPECT_EQ(message([&] { store->Remove("nope"); }), "repository \"nope\" was not found");
}

TEST_F(RepoStoreTest, ReferenceMatchingAnEarlierNameWins) {
  auto store = OpenRepos();
  Repo later = store->Add(work("later"), "later").repo;
  // Rewrite so that the earlier record is named after the later one's id.
  write_registry(R"({"repos":[{"id":"x1","name":")" + later.id + R"(","slug":"s","path":"/p1",)"
                 R"("created_at":"2026-01-01T00:00:00Z"},{"id":")" + later.id +
                 R"(","name":"later","slug":"later","path":"/p2","created_at":"2026-01-01T00:00:00Z"}]})");
  EXPECT_EQ(OpenRepos()->Get(later.id, false).id, "x1");
}

TEST_F(RepoStoreTest, ListSortsByLowerCasedName) {
  auto store = OpenRepos();
  store->Add(work("1"), "beta");
  store->Add(work("2"), "Alpha");
  store->Add(work("3"), "alpha2");
  std::vector<std::string> names;
  for (const Repo& r : store->List(false)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
}

TEST_F(RepoStoreTest, Includes) {
  auto store = OpenRepos();
  Repo repo = store->Add(work("app"), "app").repo;
  Time before = Time::now();
  Repo with = store->AddInclude("APP", {"/src/cfg", "Config/App.json", {}});
  ASSERT_EQ(with.includes.size(), 1u);
  EXPECT_GE(with.includes[0].created_at, before);
  std::string written = read_file(registry());

  EXPECT_EQ(store->AddInclude("app", {"/src/x/../cfg/", "config/app.json", {}}).includes.size(), 1u);
  EXPECT_EQ(read_file(registry()), written);
  EXPECT_EQ(message([&] { store->AddInclude("app", {"/other", "CONFIG/app.json", {}}); }),
            "include destination \"CONFIG/app.json\" is already used");

  store->AddInclude("app", {"/src/b", "b", {}});
  store->AddInclude("app", {"/src/c", "c", {}});
  Repo after = store->RemoveInclude("app", "CONFIG/APP.JSON");
  ASSERT_EQ(after.includes.size(), 2u);
  EXPECT_EQ(after.includes[0].destination, "b");
  EXPECT_EQ(after.includes[1].destination, "c");
  EXPECT_EQ(message([&] { store->RemoveInclude("app", "zz"); }), "include destination \"zz\" was not found");
  EXPECT_EQ(OpenRepos()->Get(repo.id, false).includes, after.includes);
}

TEST_F(RepoStoreTest, FailedWriteKeepsFileAndMemory) {
  auto store = OpenRepos();
  Repo repo = store->Add(work("app"), "app").repo;
  std::string written = read_file(registry());
  struct FailingRename : state::RealFileOps {
    void rename(const std::string&, const std::string&) override {
      throw PathError("rename", "/injected", std::make_error_code(std::errc::io_error));
    }
  } ops;
  {
    state::ScopedFileOps scoped(ops);
    EXPECT_EQ(message([&] { store->Remove("app"); }), "replace state: rename /injected: input/output error");
    EXPECT_EQ(message([&] { store->Add(work("new"), ""); }), "replace state: rename /injected: input/output error");
  }
  EXPECT_EQ(read_file(registry()), written);
  EXPECT_FALSE(store->Get("app", false).removed_at);
  EXPECT_EQ(store->List(true).size(), 1u);
  EXPECT_EQ(count_prefixed(config("fleet-v12/parent"), ".zorv-state-"), 0);
}

// Writers that each open the registry afresh, as separate processes do
// (each holds its own store and its own descriptor of the lock file), lose
// none of each other's changes.
TEST_F(RepoStoreTest, ConcurrentWritersLoseNoChange) {
  constexpr int kWriters = 4;
  constexpr int kAddsEach = 6;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kAddsEach; ++i) fs::create_directories(work(std::to_string(w) + "-" + std::to_string(i)));
  }
  fs::create_directories(work("inc"));
  Repo shared = OpenRepos()->Add(work("0-0"), "shared").repo;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kAddsEach; ++i) {
          OpenRepos()->Add(work(std::to_string(w) + "-" + std::to_string(i)), "");
          OpenRepos()->AddInclude(shared.id, {work("inc"), std::to_string(w) + "/" + std::to_string(i), {}});
        }
      });
    }
  }
  auto store = OpenRepos();
  EXPECT_EQ(store->List(true).size(), static_cast<size_t>(kWriters * kAddsEach));
  EXPECT_EQ(store->Get(shared.id, false).includes.size(), static_cast<size_t>(kWriters * kAddsEach));
}

}  // namespace
}  // namespace zorv::fleetstate
