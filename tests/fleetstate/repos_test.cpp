#include "fleetstate/repos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "fleetstate/fixture.h"
#include "state/state.h"

namespace zorv::fleetstate {
namespace {

namespace fs = std::filesystem;
using zorv::testing::countPrefixed;
using zorv::testing::fileMode;

class RepoStoreTest : public StateTest {
 protected:
  std::string registry() const { return config("fleet-v12/parent/repos.json"); }
  std::string work(const std::string& rel) const { return dir_.path() + "/work/" + rel; }
  void writeRegistry(const std::string& content) {
    fs::create_directories(config("fleet-v12/parent"));
    std::ofstream(registry()) << content;
  }
};

TEST_F(RepoStoreTest, MissingFileOpensEmptyAndWritesNothing) {
  auto store = openRepos();
  EXPECT_TRUE(store->list(true).empty());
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
    writeRegistry(c.content);
    EXPECT_EQ(message([] { openRepos(); }), c.error);
    EXPECT_EQ(readFile(registry()), c.content);
  }
  writeRegistry(R"({"version":12,"repos":[)");
  EXPECT_EQ(message([] { openRepos(); }).rfind("decode v12 repository registry: invalid JSON", 0), 0u);
  fs::remove(registry());
  fs::create_directory(registry());
  EXPECT_EQ(message([] { openRepos(); }), "read " + registry() + ": is a directory");
  fs::remove(registry());

  writeRegistry(R"({"repos":[{"id":"a","name":"A","slug":"a","path":"/x","created_at":"2026-01-01T00:00:00+02:00"}]})");
  auto store = openRepos();
  EXPECT_EQ(store->get("a", false).created_at, Time::parseRfc3339("2025-12-31T22:00:00Z"));
}

TEST_F(RepoStoreTest, FileFormatIsByteExact) {
  writeRegistry(
      R"({"version":12,"repos":[{"id":"id1","name":" My App ","slug":"my-app","path":"/src/app",)"
      R"("excludes":["build","dist"],"created_at":"2026-01-02T03:04:05Z","future":true}]})");
  auto store = openRepos();
  store->addInclude("id1", {"/etc/cfg", "config/cfg", Time::parseRfc3339("2026-01-02T03:04:06.25Z")});
  EXPECT_EQ(readFile(registry()),
            "{\n  \"version\": 12,\n  \"repos\": [\n    {\n      \"id\": \"id1\",\n      \"name\": \" My App \",\n"
            "      \"slug\": \"my-app\",\n      \"path\": \"/src/app\",\n      \"includes\": [\n        {\n"
            "          \"source_path\": \"/etc/cfg\",\n          \"destination\": \"config/cfg\",\n"
            "          \"created_at\": \"2026-01-02T03:04:06.25Z\"\n        }\n      ],\n"
            "      \"excludes\": [\n        \"build\",\n        \"dist\"\n      ],\n"
            "      \"created_at\": \"2026-01-02T03:04:05Z\"\n    }\n  ]\n}\n");
  EXPECT_EQ(fileMode(registry()), 0600);
  EXPECT_EQ(countPrefixed(config("fleet-v12/parent"), ".zorv-state-"), 0);
}

TEST_F(RepoStoreTest, SameDirectoryReachedOtherwiseKeepsItsIdentity) {
  fs::create_directories(work("real/app"));
  fs::create_directories(work("other"));
  fs::create_directory_symlink(work("real"), work("link"));
  auto store = openRepos();
  auto first = store->add(work("real/app"), "App");
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.repo.id.size(), 22u);
  EXPECT_EQ(first.repo.path, work("real/app"));
  EXPECT_EQ(first.repo.slug, "app");
  std::string written = readFile(registry());

  for (const std::string& again : {work("link/app"), work("other/../real/app"), work("real/app/"), work("link/app/.")}) {
    auto r = store->add(again, "Different");
    EXPECT_FALSE(r.changed) << again;
    EXPECT_EQ(r.repo, first.repo) << again;
  }
  EXPECT_EQ(readFile(registry()), written);
  // A fresh process sees the same.
  EXPECT_EQ(openRepos()->add(work("link/app"), "").repo.id, first.repo.id);
}

TEST_F(RepoStoreTest, RemovedRepositoryComesBackWhole) {
  auto store = openRepos();
  EXPECT_FALSE(store->hasActive());
  Repo repo = store->add(work("app"), "  spaced  ").repo;
  EXPECT_TRUE(store->hasActive());
  EXPECT_EQ(repo.name, "  spaced  ");
  store->addInclude(repo.id, {"/src/x", "x", {}});
  Repo removed = store->remove(repo.id);
  ASSERT_TRUE(removed.removed_at);
  Repo removed_again = openRepos()->remove(repo.id);
  EXPECT_EQ(removed_again.removed_at, removed.removed_at);

  store = openRepos();
  EXPECT_EQ(message([&] { store->get(repo.id, false); }), "repository \"  spaced  \" is removed");
  EXPECT_EQ(store->get(repo.id, true).id, repo.id);
  EXPECT_EQ(message([&] { store->byPath(work("app")); }), "repository \"" + work("app") + "\" is not registered");
  EXPECT_EQ(message([&] { store->addInclude(repo.id, {"/y", "y", {}}); }), "repository \"  spaced  \" is removed");
  EXPECT_TRUE(store->list(false).empty());
  EXPECT_FALSE(store->hasActive());
  EXPECT_EQ(store->list(true).size(), 1u);

  auto back = store->add(work("app/"), "new name");
  EXPECT_TRUE(back.changed);
  EXPECT_TRUE(store->hasActive());
  EXPECT_FALSE(back.repo.removed_at);
  EXPECT_EQ(back.repo.id, repo.id);
  EXPECT_EQ(back.repo.name, "  spaced  ");
  ASSERT_EQ(back.repo.includes.size(), 1u);
  EXPECT_EQ(openRepos()->byPath(work("app")).id, repo.id);
  EXPECT_EQ(store->removeInclude(repo.id, "X").includes.size(), 0u);
}

TEST_F(RepoStoreTest, NamesAndReferences) {
  auto store = openRepos();
  Repo blank = store->add(work("not-yet/there"), "   ").repo;
  EXPECT_EQ(blank.name, "there");
  EXPECT_EQ(blank.path, work("not-yet/there"));

  Repo a = store->add(work("a"), "Stra\xc3\x9f" "e").repo;
  Repo b = store->add(work("b"), "STRA\xc3\x9f" "E").repo;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.slug, b.slug);
  EXPECT_EQ(store->get("stra\xc3\x9f" "E", false).id, a.id);
  // Simple folding: K (Kelvin sign) matches k.
  Repo kelvin = store->add(work("k"), "\xe2\x84\xaait").repo;
  EXPECT_EQ(store->get("KIT", false).id, kelvin.id);

  EXPECT_EQ(message([&] { store->get("nope", true); }), "repository \"nope\" was not found");
  EXPECT_EQ(message([&] { store->remove("nope"); }), "repository \"nope\" was not found");
}

TEST_F(RepoStoreTest, ReferenceMatchingAnEarlierNameWins) {
  auto store = openRepos();
  Repo later = store->add(work("later"), "later").repo;
  // Rewrite so that the earlier record is named after the later one's id.
  writeRegistry(R"({"repos":[{"id":"x1","name":")" + later.id + R"(","slug":"s","path":"/p1",)"
                 R"("created_at":"2026-01-01T00:00:00Z"},{"id":")" + later.id +
                 R"(","name":"later","slug":"later","path":"/p2","created_at":"2026-01-01T00:00:00Z"}]})");
  EXPECT_EQ(openRepos()->get(later.id, false).id, "x1");
}

TEST_F(RepoStoreTest, ListSortsByLowerCasedName) {
  auto store = openRepos();
  store->add(work("1"), "beta");
  store->add(work("2"), "Alpha");
  store->add(work("3"), "alpha2");
  std::vector<std::string> names;
  for (const Repo& r : store->list(false)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
}

TEST_F(RepoStoreTest, Includes) {
  auto store = openRepos();
  Repo repo = store->add(work("app"), "app").repo;
  Time before = Time::now();
  Repo with = store->addInclude("APP", {"/src/cfg", "Config/App.json", {}});
  ASSERT_EQ(with.includes.size(), 1u);
  EXPECT_GE(with.includes[0].created_at, before);
  std::string written = readFile(registry());

  EXPECT_EQ(store->addInclude("app", {"/src/x/../cfg/", "config/app.json", {}}).includes.size(), 1u);
  EXPECT_EQ(readFile(registry()), written);
  EXPECT_EQ(message([&] { store->addInclude("app", {"/other", "CONFIG/app.json", {}}); }),
            "include destination \"CONFIG/app.json\" is already used");

  store->addInclude("app", {"/src/b", "b", {}});
  store->addInclude("app", {"/src/c", "c", {}});
  Repo after = store->removeInclude("app", "CONFIG/APP.JSON");
  ASSERT_EQ(after.includes.size(), 2u);
  EXPECT_EQ(after.includes[0].destination, "b");
  EXPECT_EQ(after.includes[1].destination, "c");
  EXPECT_EQ(message([&] { store->removeInclude("app", "zz"); }), "include destination \"zz\" was not found");
  EXPECT_EQ(openRepos()->get(repo.id, false).includes, after.includes);
}

TEST_F(RepoStoreTest, FailedWriteKeepsFileAndMemory) {
  auto store = openRepos();
  Repo repo = store->add(work("app"), "app").repo;
  std::string written = readFile(registry());
  struct FailingRename : state::RealFileOps {
    void rename(const std::string&, const std::string&) override {
      throw PathError("rename", "/injected", std::make_error_code(std::errc::io_error));
    }
  } ops;
  {
    state::ScopedFileOps scoped(ops);
    EXPECT_EQ(message([&] { store->remove("app"); }), "replace state: rename /injected: input/output error");
    EXPECT_EQ(message([&] { store->add(work("new"), ""); }), "replace state: rename /injected: input/output error");
  }
  EXPECT_EQ(readFile(registry()), written);
  EXPECT_FALSE(store->get("app", false).removed_at);
  EXPECT_EQ(store->list(true).size(), 1u);
  EXPECT_EQ(countPrefixed(config("fleet-v12/parent"), ".zorv-state-"), 0);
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
  Repo shared = openRepos()->add(work("0-0"), "shared").repo;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kAddsEach; ++i) {
          openRepos()->add(work(std::to_string(w) + "-" + std::to_string(i)), "");
          openRepos()->addInclude(shared.id, {work("inc"), std::to_string(w) + "/" + std::to_string(i), {}});
        }
      });
    }
  }
  auto store = openRepos();
  EXPECT_EQ(store->list(true).size(), static_cast<size_t>(kWriters * kAddsEach));
  EXPECT_EQ(store->get(shared.id, false).includes.size(), static_cast<size_t>(kWriters * kAddsEach));
}

}  // namespace
}  // namespace zorv::fleetstate
