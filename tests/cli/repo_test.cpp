// The repository registry commands on a temporary registry with real Git
// worktrees, and the repository context that remote commands infer from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/repo_context.h"
#include "cli/testing.h"
#include "core/json.h"
#include "core/text.h"
#include "fleetstate/repos.h"
#include "fleetstate/runtime.h"
#include "state/state.h"
#include "support/temp_env.h"
#include "support/testrepo.h"

namespace zorv::cli {
namespace {

namespace fs = std::filesystem;
using snapshot::testing::TestRepo;
using testing::runMain;
using testing::RunResult;

// A running parent daemon's record, as the repository context reads it.
void saveParentRuntime() {
  fleetstate::Runtime rt;
  rt.version = 12;
  rt.control_url = "http://127.0.0.1:9";
  rt.control_token = "token";
  rt.parent_id = "parent_1";
  fleetstate::saveRuntime(rt);
}

class RepoCommandTest : public ::testing::Test {
 protected:
  RunResult zorv(const std::vector<std::string>& args) {
    auto root = newRootCommand();
    return runMain(*root, args);
  }
  Json json(const std::vector<std::string>& args) {
    auto args_json = args;
    args_json.insert(args_json.begin(), "--json");
    auto r = zorv(args_json);
    EXPECT_EQ(r.code, 0) << r.err;
    return parseJson(r.out);
  }
  // Expects the command to fail with exactly this message and print nothing.
  void fails(const std::vector<std::string>& args, const std::string& message) {
    auto r = zorv(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  TestRepo repo;
};

TEST_F(RepoCommandTest, AddRegistersTheTopLevelOnceAndRemoveReactivates) {
  repo.write("src/lib/a.c", "int a;\n");
  auto first = zorv({"repo", "add", repo.path("src/lib"), "--name", "demo"});
  ASSERT_EQ(first.code, 0) << first.err;
  auto r = fleetstate::openRepos()->get("demo", false);
  EXPECT_EQ(r.path, repo.root());
  EXPECT_EQ(first.out, "Repository " + repo.root() + " registered as demo (" + r.id + ").\n");

  // The same worktree again: the same line; --json says it was not new, and
  // the other name is not applied.
  EXPECT_EQ(zorv({"repo", "add", repo.root(), "--name", "other"}).out, first.out);
  auto again = json({"repo", "add", repo.root(), "--name", "other"});
  EXPECT_EQ(again["registered"], false);
  EXPECT_EQ(again["repo"]["name"], "demo");
  EXPECT_EQ(dumpJson(again).rfind(R"({"registered":false,"repo":{"id":)", 0), 0u);

  // Removal in another letter case; removing twice keeps the first time.
  auto removed = zorv({"repo", "remove", "DEMO"});
  EXPECT_EQ(removed.out, "Repository demo removed from the local registry; no files were deleted.\n");
  auto removed_at = fleetstate::openRepos()->get("demo", true).removed_at;
  ASSERT_TRUE(removed_at);
  EXPECT_EQ(zorv({"repo", "remove", r.id}).out, removed.out);
  EXPECT_EQ(fleetstate::openRepos()->get("demo", true).removed_at, removed_at);
  EXPECT_TRUE(fs::exists(repo.path("src/lib/a.c")));

  // Adding it back re-activates the old record.
  auto back = json({"repo", "add", repo.root(), "--name", "renamed"});
  EXPECT_EQ(back["registered"], true);
  EXPECT_EQ(back["repo"]["id"], r.id);
  EXPECT_EQ(back["repo"]["name"], "demo");
  EXPECT_FALSE(back["repo"].contains("removed_at"));

  zorv::testing::TempDir outside;
  fails({"repo", "add", outside.path()}, "\"" + outside.path() + "\" is not a Git worktree");
  fails({"repo", "remove", "nope"}, "repository \"nope\" was not found");
}

TEST_F(RepoCommandTest, IncludesResolveInsideTheRepositoryAndKeepPortableDestinations) {
  repo.write("build/generated/x.h", "x\n");
  ASSERT_EQ(zorv({"repo", "add", repo.root(), "--name", "demo"}).code, 0);
  zorv::testing::TempDir external;
  fs::create_directories(external.path() + "/cache");

  // A relative source is the repository's, wherever the command runs.
  auto added = zorv({"repo", "include", "add", "demo", "build/generated"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Included " + repo.path("build/generated") + " as build/generated for demo.\n");
  // The same source at the same destination is left as it is.
  auto same = json({"repo", "include", "add", "demo", repo.path("build/generated")});
  EXPECT_EQ(same["includes"].size(), 1u);

  std::string ext = external.path() + "/cache";
  fails({"repo", "include", "add", "demo", ext}, "an external include requires --as <portable-repository-relative-path>");
  EXPECT_EQ(zorv({"repo", "include", "add", "demo", ext, "--as", "cache/x"}).code, 0);
  fails({"repo", "include", "add", "demo", ext, "--as", "BUILD/Generated"},
        "include destination \"BUILD/Generated\" is already used");
  fails({"repo", "include", "add", "demo", repo.path("missing")},
        "inspect include source: lstat " + repo.path("missing") + ": no such file or directory");
  struct {
    std::string as, why;
  } bad[] = {
      {"aux/x", "path \"aux/x\" is not valid on Windows: segment \"aux\" is a reserved device name"},
      {"a:b", "path \"a:b\" is not valid on Windows: segment \"a:b\" contains a forbidden character"},
      {"dir./x", "path \"dir./x\" is not valid on Windows: segment \"dir.\" ends with a dot or space"},
      {"../up", "path \"../up\" is not normalized and relative"},
  };
  for (const auto& b : bad) fails({"repo", "include", "add", "demo", ext, "--as", b.as}, "invalid include destination: " + b.why);

  auto list = zorv({"repo", "include", "list", "demo"});
  EXPECT_EQ(list.out, "DESTINATION      SOURCE\nbuild/generated  " + repo.path("build/generated") +
                          "\ncache/x          " + ext + "\n");
  auto listed = json({"repo", "include", "list", "demo"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(dumpJson(listed[0]).rfind(R"({"source_path":)", 0), 0u);

  EXPECT_EQ(zorv({"repo", "include", "remove", "demo", "CACHE/X"}).out, "Removed include CACHE/X from demo.\n");
  fails({"repo", "include", "remove", "demo", "cache/x"}, "include destination \"cache/x\" was not found");
  EXPECT_EQ(zorv({"repo", "include", "remove", "demo", "build/generated"}).code, 0);
  EXPECT_EQ(zorv({"--json", "repo", "include", "list", "demo"}).out, "null\n");

  // Includes stay with a removed registration; adding to it is refused.
  ASSERT_EQ(zorv({"repo", "include", "add", "demo", "build/generated"}).code, 0);
  ASSERT_EQ(zorv({"repo", "remove", "demo"}).code, 0);
  fails({"repo", "include", "add", "demo", "build"}, "repository \"demo\" is removed");
  fails({"repo", "include", "list", "demo"}, "repository \"demo\" is removed");
  EXPECT_EQ(fleetstate::openRepos()->get("demo", true).includes.size(), 1u);
}

TEST_F(RepoCommandTest, ReposListsByNameWithRemovedOnesOnRequest) {
  EXPECT_EQ(zorv({"--json", "repos"}).out, "[]\n");
  EXPECT_EQ(zorv({"repos"}).out, "NAME  SLUG  STATUS  PATH  ID\n");
  TestRepo beta, gamma;
  ASSERT_EQ(zorv({"repo", "add", gamma.root(), "--name", "gamma"}).code, 0);
  ASSERT_EQ(zorv({"repo", "add", beta.root(), "--name", "Beta"}).code, 0);
  ASSERT_EQ(zorv({"repo", "add", repo.root(), "--name", "alpha"}).code, 0);
  ASSERT_EQ(zorv({"repo", "remove", "gamma"}).code, 0);

  auto names = [&](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["name"]);
    return out;
  };
  EXPECT_EQ(names(json({"repos"})), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(names(json({"repos", "--all"})), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  auto text = zorv({"repos", "--all"}).out;
  auto g = fleetstate::openRepos()->get("gamma", true);
  EXPECT_NE(text.find("gamma  gamma  removed  " + gamma.root() + "  " + g.id + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("NAME ", 0), 0u);
}

class Chdir {
 public:
  explicit Chdir(const std::string& to) : old_(fs::current_path()), pwd_("PWD", to) { fs::current_path(to); }
  ~Chdir() { fs::current_path(old_); }

 private:
  fs::path old_;
  zorv::testing::ScopedEnv pwd_;
};

TEST_F(RepoCommandTest, RepositoryContextOfARemoteCommand) {
  for (auto [path, absolute] : std::initializer_list<std::pair<const char*, bool>>{
           {"/tmp", true}, {"C:\\work", true}, {"c:/x", true}, {"\\\\server\\share", true}, {"C:", false},
           {"C:work", false}, {"build", false}, {"", false}}) {
    EXPECT_EQ(isRemoteAbsolutePath(path), absolute) << path;
  }

  repo.write("src/lib/a.c", "int a;\n");
  saveParentRuntime();

  // Not registered yet: as outside a worktree.
  {
    Chdir cd(repo.path("src/lib"));
    auto ctx = inferV12RepoContext("");
    EXPECT_TRUE(ctx.workspace.empty());
    EXPECT_EQ(ctx.cwd, ".");
    EXPECT_EQ(inferV12RepoContext("build").cwd, "build");
  }
  auto r = fleetstate::openRepos()->add(repo.root(), "demo").repo;
  {
    Chdir cd(repo.path("src/lib"));
    auto ctx = inferV12RepoContext("");
    EXPECT_EQ(ctx.workspace, (protocol::WorkspaceRef{r.id, "demo", r.slug, "parent_1"}));
    EXPECT_EQ(ctx.cwd, "src/lib");
    EXPECT_EQ(inferV12RepoContext("build").cwd, "build");
    auto abs = inferV12RepoContext("/tmp");
    EXPECT_TRUE(abs.workspace.empty());
    EXPECT_EQ(abs.cwd, "/tmp");
  }
  {
    Chdir cd(repo.root());
    EXPECT_EQ(inferV12RepoContext("").cwd, ".");
  }
  zorv::testing::TempDir outside;
  {
    Chdir cd(outside.path());
    auto ctx = inferV12RepoContext("");
    EXPECT_TRUE(ctx.workspace.empty());
    EXPECT_EQ(ctx.cwd, ".");
  }
}

// Every remote command infers its repository; Git is asked only when some
// active registration could match its answer, and the answer is the same.
TEST_F(RepoCommandTest, RepositoryContextAsksGitOnlyWithARegisteredRepository) {
  std::string bin = dir.path() + "/bin";
  std::string calls = dir.path() + "/git-calls";
  fs::create_directories(bin);
  const char* path_env = std::getenv("PATH");
  std::string real_path = path_env ? path_env : "/usr/bin:/bin";
  {
    std::ofstream git(bin + "/git");
    git << "#!/bin/sh\necho \"$*\" >> '" << calls << "'\nPATH='" << real_path << "' exec git \"$@\"\n";
  }
  fs::permissions(bin + "/git", fs::perms::owner_all);
  zorv::testing::ScopedEnv path{"PATH", bin + ":" + real_path};
  auto git_calls = [&] {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  repo.write("src/lib/a.c", "int a;\n");
  saveParentRuntime();
  Chdir cd(repo.path("src/lib"));

  auto none = inferV12RepoContext("");
  EXPECT_TRUE(none.workspace.empty());
  EXPECT_EQ(none.cwd, ".");
  EXPECT_EQ(git_calls(), 0);

  auto r = fleetstate::openRepos()->add(repo.root(), "demo").repo;
  auto found = inferV12RepoContext("");
  EXPECT_EQ(found.workspace, (protocol::WorkspaceRef{r.id, "demo", r.slug, "parent_1"}));
  EXPECT_EQ(found.cwd, "src/lib");
  EXPECT_EQ(git_calls(), 1);

  // A removed registration is no registration.
  fleetstate::openRepos()->remove("demo");
  auto removed = inferV12RepoContext("build");
  EXPECT_TRUE(removed.workspace.empty());
  EXPECT_EQ(removed.cwd, "build");
  EXPECT_EQ(git_calls(), 1);
}

// A git that warns on standard error after printing the top level: the
// warning is not the path.
TEST_F(RepoCommandTest, TopLevelComesFromGitsStandardOutputOnly) {
  std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  const char* path_env = std::getenv("PATH");
  std::string real_path = path_env ? path_env : "/usr/bin:/bin";
  {
    std::ofstream git(bin + "/git");
    git << "#!/bin/sh\nPATH='" << real_path << "' git \"$@\"\nstatus=$?\necho 'warning: noise from git' >&2\n"
        << "exit $status\n";
  }
  fs::permissions(bin + "/git", fs::perms::owner_all);
  zorv::testing::ScopedEnv path{"PATH", bin + ":" + real_path};
  fs::create_directories(repo.path("sub/dir"));
  EXPECT_EQ(resolveRepo(repo.path("sub/dir")), state::canonicalPath(repo.root()));
  EXPECT_EQ(zorv::testing::message([&] { resolveRepo(dir.path()); }), quote(dir.path()) + " is not a Git worktree");
}

// A top level whose name ends with white space is that directory, not a
// neighbour whose name lacks it.
TEST_F(RepoCommandTest, TopLevelKeepsWhiteSpaceAtTheEndOfItsName) {
  for (const std::string name : {"work ", "work\t"}) {
    std::string spaced = dir.path() + "/" + name;
    std::string plain = dir.path() + "/work";
    for (const auto& d : {spaced, plain}) {
      fs::create_directories(d + "/sub");
      snapshot::testing::sh(d, "git init -q");
    }
    EXPECT_EQ(resolveRepo(spaced + "/sub"), state::canonicalPath(spaced)) << quote(name);
    fs::remove_all(spaced);
    fs::remove_all(plain);
  }
}

}  // namespace
}  // namespace zorv::cli
