// `zorv sync` with every peer real: relay-sim, `zorv parent run`, `zorv
// client run` and Git. The client's workspace must end up byte-identical to
// the worktree's tracked and untracked-not-ignored files, modes and links
// included, through a full snapshot, deltas, deletions and a local drift that
// forces the one full retry; plus the refusals the daemon answers before a
// stream starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "core/fs.h"
#include "fleetstate/profile.h"
#include "fleetstate/repos.h"
#include "protocol/envelope.h"
#include "protocol/sync.h"
#include "snapshot/install.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/install_hooks.h"
#include "support/script.h"
#include "support/sync_shape.h"
#include "support/testrepo.h"
#include "support/zorv_process.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using snapshot::testing::TestRepo;
using testing::Fleet;
using testing::FleetOptions;

// zorv with the kill points of an install transaction (ZORV_TEST_INSTALL_KILL).
constexpr const char* kHookedZorv = ZORV_BINARY_DIR "/zorv-test-hooks";

// What a tree holds, path by path: "file 0755 <bytes>" or "link <target>".
std::map<std::string, std::string> treeOf(const std::string& root, const std::set<std::string>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (skip.count(rel)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out[rel] = std::string("file ") + mode + " " + readFile(it->path());
    }
  }
  return out;
}

std::vector<protocol::Envelope> envelopes(const std::string& ndjson) {
  std::vector<protocol::Envelope> out;
  std::istringstream in(ndjson);
  for (std::string line; std::getline(in, line);) out.push_back(protocol::decodeEnvelope(line));
  return out;
}

class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write(".gitignore", "*.log\nbuild/\n");
    repo.write("README.md", "# demo\n");
    repo.write("bin/run.sh", "#!/bin/sh\necho run\n", 0755);
    repo.write("src/lib/a.c", "int a;\n");
    repo.symlink("docs", "src/lib");
    repo.commit();
    repo.write("notes.txt", "untracked but not ignored\n");
    repo.write("debug.log", "ignored\n");
    repo.write("build/out.o", "ignored too\n");
  }

  // The client's copy of the registered repository.
  std::string destination() {
    testing::ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
    auto r = fleetstate::openRepos()->byPath(repo.root());
    return fleetstate::clientRepoDestination(fleet.clientHome(), Fleet::kParentID, r.slug, r.id);
  }
  void expectSameTree() {
    auto want = treeOf(repo.root(), {".git", "debug.log", "build"});
    auto got = treeOf(destination(), {});
    EXPECT_EQ(got, want);
  }
  std::vector<std::string> baseFiles() {
    std::vector<std::string> out;
    std::string dir = fleet.parentConfigDir() + "/fleet-v12/parent/sync-bases";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      // Not the writer's temporary file of a save under way.
      if (e.path().extension() == ".json" && e.path().filename().string().front() != '.') {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
  testing::RunResult sync(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), "sync");
    return fleet.runParent(args, {.cwd = cwd.empty() ? repo.root() : cwd});
  }

  TestRepo repo;
  Fleet fleet;
};

TEST_F(SyncE2E, FullThenDeltasKeepTheClientIdenticalDeletionsIncluded) {
  auto first = sync({"box"});
  ASSERT_EQ(first.code, 0) << first.err;
  std::string name = fs::path(repo.root()).filename().string();
  std::string dest = destination();
  EXPECT_EQ(first.out, "Synced " + name + " to " + dest + ": 6 changed, 0 removed, " +
                           first.out.substr(first.out.rfind(", ") + 2));
  EXPECT_TRUE(std::regex_search(first.err, std::regex("^uploading: \\d+/\\d+ bytes, [0-9.]+ MiB/s \\(chunk 1, retries 0\\)$",
                                                      std::regex::multiline)))
      << first.err;
  EXPECT_NE(first.err.find("Prepared full snapshot: 6 changed, 0 removed, "), std::string::npos) << first.err;
  expectSameTree();

  // The base: one private file, naming what the client applied. The daemon
  // saves it once it has passed the result on.
  std::vector<std::string> bases;
  ASSERT_TRUE(testing::eventually([&] { return (bases = baseFiles()).size() == 1; }));
  EXPECT_EQ(testing::fileMode(bases[0]), 0600);
  EXPECT_EQ(testing::fileMode(fs::path(bases[0]).parent_path()), 0700);
  auto first_base = parseJson(readFile(bases[0]))["manifest"]["snapshot_id"];

  // A change, a new untracked file and a local deletion, from a
  // subdirectory with --json: the daemon's stream unchanged.
  repo.write("README.md", "# demo, changed\n");
  repo.write("src/new.txt", "new\n", 0644);
  fs::remove(repo.path("notes.txt"));
  auto second = sync({"--json", "box"}, repo.path("src/lib"));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  auto lines = envelopes(second.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().type, "sync.result");
  EXPECT_EQ(testing::syncShape(lines).front(), "sync.progress:prepared");
  for (const auto& e : lines) {
    if (e.type != "sync.progress" || protocol::decodePayload<protocol::SyncProgress>(e).phase != "prepared") continue;
    auto p = protocol::decodePayload<protocol::SyncProgress>(e);
    EXPECT_FALSE(p.full);
    EXPECT_EQ(p.changed_files, 2);
    EXPECT_EQ(p.removed_files, 1);
  }
  auto result = protocol::decodePayload<protocol::SyncResult>(lines.back());
  EXPECT_EQ(result.destination, dest);
  EXPECT_FALSE(result.full);
  EXPECT_EQ(result.removed, 1);
  expectSameTree();
  EXPECT_FALSE(fs::exists(dest + "/notes.txt"));
  EXPECT_TRUE(testing::eventually(
      [&] { return parseJson(readFile(bases[0]))["manifest"]["snapshot_id"] != first_base; }));

  // Tracked-only leaves the untracked file out, and says so.
  auto tracked = sync({"box", "src", "--tracked-only"});
  ASSERT_EQ(tracked.code, 0) << tracked.err;
  EXPECT_FALSE(fs::exists(dest + "/src/new.txt"));
  EXPECT_TRUE(fs::exists(dest + "/README.md"));
}

TEST_F(SyncE2E, LocalDriftOnTheClientIsRepairedByOneFullRetry) {
  ASSERT_EQ(sync({"box"}).code, 0);
  std::string dest = destination();
  testing::writeFile(dest + "/README.md", "edited on the client\n");
  repo.write("src/lib/a.c", "int a = 1;\n");

  auto r = sync({"--json", "box"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = envelopes(r.out);
  auto s = testing::syncShape(lines);
  // The refused delta's result is not passed on; the stream ends with the full try's.
  auto at = [&](const std::string& t) { return std::find(s.begin(), s.end(), t) - s.begin(); };
  ASSERT_NE(at("sync.progress:retrying-full"), static_cast<long>(s.size())) << r.out;
  std::vector<std::string> before(s.begin(), s.begin() + at("sync.progress:retrying-full"));
  std::vector<std::string> after(s.begin() + at("sync.progress:retrying-full") + 1, s.end());
  // What was built is told before it is uploaded.
  EXPECT_EQ(before.front(), "sync.progress:prepared");
  EXPECT_EQ(before[1], "transfer.progress");
  EXPECT_EQ(std::count(s.begin(), s.end(), "sync.result"), 1);
  EXPECT_EQ(after.front(), "sync.progress:prepared");
  EXPECT_EQ(after[1], "transfer.progress");
  EXPECT_EQ(after.back(), "sync.result");

  std::vector<protocol::SyncProgress> prepared;
  std::string retry_rid = "unset", first_rid, last_rid;
  for (const auto& e : lines) {
    if (e.type != "sync.progress") continue;
    auto p = protocol::decodePayload<protocol::SyncProgress>(e);
    if (p.phase == "prepared") {
      prepared.push_back(p);
      (first_rid.empty() ? first_rid : last_rid) = e.request_id;
    }
    if (p.phase == "retrying-full") {
      retry_rid = e.request_id;
      EXPECT_TRUE(p.full);
    }
  }
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_FALSE(prepared[0].full);
  EXPECT_TRUE(prepared[1].full);
  EXPECT_EQ(retry_rid, "");
  EXPECT_NE(first_rid, last_rid);
  EXPECT_TRUE(protocol::decodePayload<protocol::SyncResult>(lines.back()).full);
  expectSameTree();

  // Text mode of the same thing: two prepared lines, one summary.
  testing::writeFile(dest + "/README.md", "edited again\n");
  repo.write("src/lib/a.c", "int a = 2;\n");
  auto text = sync({"box"});
  ASSERT_EQ(text.code, 0) << text.err;
  auto delta_at = text.err.find("Prepared delta snapshot: 1 changed, 0 removed");
  auto full_at = text.err.find("Prepared full snapshot: 6 changed, 0 removed");
  EXPECT_NE(delta_at, std::string::npos) << text.err;
  EXPECT_NE(full_at, std::string::npos) << text.err;
  EXPECT_LT(delta_at, full_at);
  EXPECT_EQ(text.out.rfind("Synced ", 0), 0u);
  expectSameTree();
}

TEST_F(SyncE2E, RefusalsBeforeTheStream) {
  auto unknown = sync({"nobody"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "error: sync did not reach client \"nobody\": client \"nobody\" was not found; see the enrolled clients "
            "with `zorv clients`\n");
  auto json = sync({"--json", "client_nobody"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, R"({"error":"sync did not reach client \"client_nobody\": client \"client_nobody\" was not )"
                      R"(found; see the enrolled clients with `zorv clients`","type":"error"})" "\n");

  // The refused syncs registered the worktree under its directory name; a
  // removed repository is refused by the daemon's route.
  std::string name = fs::path(repo.root()).filename().string();
  ASSERT_EQ(fleet.runParent({"repo", "remove", name}).code, 0);
  auto removed = fleet.control("POST", "/v12/control/sync", R"({"client":"box","repo_id":")" + name + R"("})");
  EXPECT_EQ(removed.status, 404);
  EXPECT_EQ(parseJson(removed.body)["error"], "repository \"" + name + "\" is removed");

  // Another parent holds the client: the claim is only queued, so 409.
  fleet.relay().admin("POST", "/admin/machines",
                      {{"role", "parent"}, {"id", "parent_other"}, {"fleet_id", Fleet::kFleetID},
                       {"credential", "other-cred"}});
  auto held = fleet.relay().call("POST", "/v12/sessions/claim", R"({"client_id":"client_e2e","wait_ms":0})",
                                 "other-cred");
  ASSERT_EQ(held.json()["status"], "claimed") << held.body;
  // zorv sync registers the worktree again and then meets the queued claim:
  // it says so and what to do.
  auto queued = sync({"box"});
  EXPECT_EQ(queued.code, 1);
  EXPECT_EQ(queued.out, "");
  EXPECT_EQ(queued.err,
            "error: the claim on client \"box\" waits at the relay (position 1 in its queue), behind another parent's "
            "claim or a cleanup that is not verified (quarantine); see which with `zorv sessions`; release a claim of "
            "this parent with `zorv session release box`, then run `zorv sync box` again\n");
  std::string repo_id;
  {
    testing::ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
    repo_id = fleetstate::openRepos()->byPath(repo.root()).id;
  }
  auto reply = fleet.control("POST", "/v12/control/sync", R"({"client":"box","repo_id":")" + repo_id + R"("})");
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
}

// A client that went offline under this parent's claim: sync, job start and
// pull name it and say to start it, as exec does.
TEST_F(SyncE2E, CommandsToAnOfflineClientSayToStartIt) {
  auto claimed = fleet.runParent({"session", "claim", "box"});
  ASSERT_EQ(claimed.code, 0) << claimed.err;
  fleet.stopClient();
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = fleet.runParent({"--json", "clients"});
    return listed.code == 0 && listed.out.find(R"("online":false)") != std::string::npos;
  }));
  const std::string step = "; start `zorv client run` on it, then run the command again\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"sync", {"sync", "box"}},
      {"job start", {"job", "start", "box", "--", "true"}},
      {"pull", {"pull", "box", "README.md", fleet.parentHome() + "/pulled"}},
  };
  for (const auto& [what, args] : commands) {
    auto r = fleet.runParent(args, {.cwd = repo.root()});
    EXPECT_EQ(r.code, 1) << what;
    auto at = r.err.find("error: " + what + " did not reach client \"box\": ");
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(step)) << r.err;
  }
}

// The client agent is killed (SIGKILL) inside the install of a sync: while
// it backs up, while it installs, just before it saves the state, and once
// it has saved it. Started again, it puts the workspace back wholly as its
// state file says, leaves no backup folder, and the next syncs are exact
// both ways, file/folder swaps included. The command says the outcome is
// unknown, as the sync did reach the client.
TEST_F(SyncE2E, AgentKilledInsideTheInstallComesBackWhollyOneVersion) {
  repo.write("top.txt", "top v1\n");
  repo.write("gone.txt", "removed in v2\n");
  repo.write("f2d", "a file that becomes a folder\n");
  repo.write("d2f/a.txt", "a\n");
  repo.write("d2f/sub/b.txt", "b\n");
  for (int i = 0; i < 6; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "v1 " + std::to_string(i) + "\n");
  repo.commit();
  repo.git("tag v1");
  ASSERT_EQ(sync({"box"}).code, 0);
  const std::string dest = destination();
  const auto v1 = treeOf(dest, {});

  fs::remove(repo.path("gone.txt"));
  fs::remove(repo.path("f2d"));
  repo.write("f2d/inner.txt", "now inside a folder\n");
  fs::remove_all(repo.path("d2f"));
  repo.write("d2f", "a folder that became a file\n");
  repo.write("top.txt", "top v2\n");
  for (int i = 0; i < 6; i += 2) repo.write("many/f" + std::to_string(i) + ".txt", "v2 " + std::to_string(i) + "\n");
  repo.write("fresh/deep/new.txt", "new\n");
  repo.commit();
  const auto v2 = treeOf(repo.root(), {".git", "debug.log", "build"});

  const std::string id = Fleet::kClientIDs[0];
  auto online = [&] {
    const Json state = fleet.relay().admin("GET", "/admin/state");
    for (const auto& m : state["machines"]) {
      if (m.value("id", "") == id) return m.value("online", false);
    }
    return false;
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(dest).parent_path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".zorv-backup-") || name.starts_with(".zorv-stage-")) out.push_back(name);
    }
    return out;
  };
  // The agent, started so that it kills itself at the point given; the
  // sync that it dies in.
  auto syncKilledAt = [&](const std::string& point) {
    fleet.stopClient();
    const std::size_t hellos = fleet.sentOfType(id, "hello").size();
    auto env = fleet.clientEnv();
    env[snapshot::kTestInstallKillEnv] = point;
    testing::ZorvProcess dying({"--log-format", "json", "client", "run"}, env, fleet.dir(),
                               testing::ProcessIO{.cwd = fleet.clientHome(), .program = kHookedZorv});
    EXPECT_TRUE(testing::eventually([&] { return fleet.sentOfType(id, "hello").size() > hellos && online(); }))
        << dying.err();
    auto r = sync({"box"});
    EXPECT_EQ(dying.wait(std::chrono::seconds(60)), 128 + SIGKILL) << dying.err();
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(
        "\nerror: sync outcome unknown: client \"box\" was lost while the sync ran; run `zorv sync` again\n"))
        << r.err;
    return r;
  };

  for (const std::string point : {"backup:1", "install:2", "save"}) {
    SCOPED_TRACE(point);
    syncKilledAt(point);
    EXPECT_NE(treeOf(dest, {}), v1) << "killed before it changed anything";
    fleet.startClient();
    EXPECT_EQ(treeOf(dest, {}), v1);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // Killed once the state was saved: wholly new.
  syncKilledAt("saved");
  fleet.startClient();
  EXPECT_EQ(treeOf(dest, {}), v2);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The parent never saw a result, so its next delta builds on v1, which the
  // client refuses for the full retry.
  auto again = sync({"box"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(treeOf(dest, {}), v2);
  repo.git("checkout -q v1");
  auto back = sync({"box"});
  ASSERT_EQ(back.code, 0) << back.err;
  expectSameTree();
  EXPECT_EQ(treeOf(dest, {}), v1);

  // What ships has no kill points: the build's zorv syncs through them.
  {
    fleet.stopClient();
    const std::size_t hellos = fleet.sentOfType(id, "hello").size();
    auto env = fleet.clientEnv();
    env[snapshot::kTestInstallKillEnv] = "backup:0";
    testing::ZorvProcess plain({"--log-format", "json", "client", "run"}, env, fleet.dir(),
                               testing::ProcessIO{.cwd = fleet.clientHome()});
    EXPECT_TRUE(testing::eventually([&] { return fleet.sentOfType(id, "hello").size() > hellos && online(); }))
        << plain.err();
    auto r = sync({"box"});
    EXPECT_EQ(r.code, 0) << r.err << plain.err();
    EXPECT_EQ(plain.wait(std::chrono::milliseconds(0)), -1);
    plain.signal(SIGTERM);
    EXPECT_NE(plain.wait(std::chrono::seconds(60)), -1) << plain.err();
    fleet.startClient();
  }

  // A rollback that cannot finish: the workspace is refused for commands and
  // syncs, with the folder to look at, until the way is clear.
  repo.git("checkout -q -");
  syncKilledAt("save");
  fs::create_directories(dest + "/gone.txt");
  testing::writeFile(dest + "/gone.txt/mine", "in the way\n");
  fleet.startClient();
  std::vector<std::string> kept = leftovers();
  ASSERT_EQ(kept.size(), 1u);
  const std::string backup = (fs::path(dest).parent_path() / kept[0]).string();
  auto refused = fleet.runParent({"exec", "box", "--", "cat", "top.txt"}, {.cwd = repo.root()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("could not be rolled back: restore \"gone.txt\": another path stands in its place; the "
                             "files it displaced are kept in \"" + backup + "/paths\""),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  auto refused_sync = sync({"box"});
  EXPECT_EQ(refused_sync.code, 1);
  EXPECT_NE(refused_sync.err.find(backup), std::string::npos) << refused_sync.err;
  fs::remove_all(dest + "/gone.txt");
  auto ran = fleet.runParent({"exec", "box", "--", "cat", "top.txt"}, {.cwd = repo.root()});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "top v1\n");
  EXPECT_EQ(treeOf(dest, {}), v1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ASSERT_EQ(sync({"box"}).code, 0);
  expectSameTree();
}

// A folder beside the workspaces that no sync made is none of them: a read
// of a file in it makes nothing beside it and reads as any other file.
TEST_F(SyncE2E, AReadOutsideTheWorkspacesMakesNothingBesideThem) {
  ASSERT_EQ(sync({"box"}).code, 0);
  const std::string parent = fs::path(destination()).parent_path().string();
  testing::writeFile(parent + "/notes/todo.txt", "mine\n");
  const std::string from_home = fs::path(parent + "/notes/todo.txt").lexically_relative(fleet.clientHome()).string();
  for (const std::string& path : {parent + "/notes/todo.txt", from_home}) {
    SCOPED_TRACE(path);
    auto read = fleet.runParent({"file", "read", "box", path}, {.cwd = repo.root()});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "mine\n");
  }
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(parent)) {
    const std::string name = e.path().filename().string();
    if (name.find("notes") != std::string::npos) beside.push_back(name);
  }
  EXPECT_EQ(beside, std::vector<std::string>{"notes"});
}

TEST_F(SyncE2E, RegistryCommandsAsRealProcesses) {
  auto listed = fleet.runParent({"--json", "repos"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "[]\n");
  auto added = fleet.runParent({"--json", "repo", "add", "--name", "demo"}, {.cwd = repo.path("src/lib")});
  ASSERT_EQ(added.code, 0) << added.err;
  auto j = parseJson(added.out);
  EXPECT_EQ(j["registered"], true);
  EXPECT_EQ(j["repo"]["path"], repo.root());
  auto inc = fleet.runParent({"repo", "include", "add", "demo", "build", "--as", "prebuilt"});
  ASSERT_EQ(inc.code, 0) << inc.err;
  EXPECT_EQ(inc.out, "Included " + repo.path("build") + " as prebuilt for demo.\n");

  // The include travels with the next sync, under its destination.
  auto s = sync({"box"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(readFile(destination() + "/prebuilt/out.o"), "ignored too\n");
  EXPECT_EQ(s.out.rfind("Synced demo to ", 0), 0u);

  auto outside = fleet.runParent({"repo", "add"}, {.cwd = fleet.dir()});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, "error: \".\" is not a Git worktree\n");
}

// Ctrl-C while the client applies: the client finishes the sync, the next
// `zorv sync` waits for it with a line that says so instead of failing, and
// builds on what the client applied instead of sending everything again.
TEST(SyncInterrupted, TheNextSyncWaitsForTheClientAndBuildsOnWhatItApplied) {
  TestRepo repo;
  repo.write("a.txt", "alpha\n");
  repo.commit();
  // The client holds each sync before its apply while this file exists.
  testing::TempDir gate_dir;
  const std::string hold = gate_dir / "hold";
  snapshot::testing::writeFile(hold, "");
  Fleet fleet(FleetOptions{.client_args = {"--sync-apply-hold", hold}});
  // Syncs that reached their apply: an apply may report its progress more than once.
  auto applying = [&] {
    std::set<std::string> syncs;
    for (const auto& m : fleet.sentOfType(Fleet::kClientIDs[0], "sync.progress")) {
      if (m["payload"].value("phase", "") == "applying") syncs.insert(m.value("request_id", ""));
    }
    return static_cast<int>(syncs.size());
  };

  testing::ZorvProcess first({"sync", Fleet::kClientNames[0]}, fleet.parentEnv(), fleet.dir(),
                             testing::ProcessIO{.cwd = repo.root()});
  ASSERT_TRUE(testing::eventually([&] { return applying() == 1; })) << first.err();
  first.signal(SIGINT);
  EXPECT_NE(first.wait(std::chrono::seconds(60)), 0);

  repo.write("b.txt", "beta\n");
  repo.commit();
  testing::ZorvProcess second({"sync", Fleet::kClientNames[0]}, fleet.parentEnv(), fleet.dir(),
                              testing::ProcessIO{.cwd = repo.root()});
  EXPECT_TRUE(testing::eventually([&] {
    return second.err().find("Waiting for the earlier sync on box to finish...\n") != std::string::npos;
  })) << second.err();
  fs::remove(hold);
  EXPECT_EQ(second.wait(std::chrono::seconds(120)), 0) << second.err();
  EXPECT_NE(second.err().find("Prepared delta snapshot: 1 changed, 0 removed"), std::string::npos) << second.err();
  EXPECT_EQ(applying(), 2) << "one apply each";
  testing::ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
  auto r = fleetstate::openRepos()->byPath(repo.root());
  const std::string dest = fleetstate::clientRepoDestination(fleet.clientHome(), Fleet::kParentID, r.slug, r.id);
  EXPECT_EQ(readFile(dest + "/a.txt"), "alpha\n");
  EXPECT_EQ(readFile(dest + "/b.txt"), "beta\n");
}

// A command sent while the client agent is halfway through an install
// waits for it to end and runs in the whole new tree, never in the half one.
// A sync of v2 over v1 held by a real agent halfway through its install:
// some files are installed, the others moved out for the moment.
class HeldInstallE2E : public SyncE2E {
 protected:
  void SetUp() override {
    SyncE2E::SetUp();
    repo.write("top.txt", "top v1\n");
    for (int i = 0; i < 4; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "v1\n");
    repo.commit();
    ASSERT_EQ(sync({"box"}).code, 0);
    repo.write("top.txt", "top v2\n");
    for (int i = 0; i < 4; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "v2\n");
    repo.commit();

    testing::writeFile(pause_, "");
    fleet.stopClient();
    const std::size_t hellos = fleet.sentOfType(id_, "hello").size();
    auto env = fleet.clientEnv();
    env[testing::kTestInstallPauseEnv] = "install:1 " + pause_;
    held_.emplace(std::vector<std::string>{"--log-format", "json", "client", "run"}, env, fleet.dir(),
                  testing::ProcessIO{.cwd = fleet.clientHome(), .program = kHookedZorv});
    ASSERT_TRUE(testing::eventually([&] { return fleet.sentOfType(id_, "hello").size() > hellos; })) << held_->err();
    syncing_.emplace(std::vector<std::string>{"sync", "box"}, fleet.parentEnv(), fleet.dir(),
                     testing::ProcessIO{.cwd = repo.root()});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(pause_ + ".reached"); }))
        << syncing_->err() << held_->err();
    // Some files are not back yet.
    for (const char* f : {"top.txt", "many/f0.txt", "many/f1.txt", "many/f2.txt", "many/f3.txt"}) {
      if (!fs::exists(destination() + "/" + f)) absent_ = f;
    }
    ASSERT_FALSE(absent_.empty());
  }
  void TearDown() override {
    if (!held_) return;
    fs::remove(pause_);
    if (syncing_) syncing_->wait(std::chrono::seconds(120));
    held_->signal(SIGTERM);
    EXPECT_NE(held_->wait(std::chrono::seconds(60)), -1) << held_->err();
  }

  // Lets the install go on; the sync ends well.
  void release() {
    fs::remove(pause_);
    EXPECT_EQ(syncing_->wait(std::chrono::seconds(120)), 0) << syncing_->err();
  }
  // Whether the agent says that n requests wait for the workspace, or one of
  // ps has ended (which the caller then checks).
  bool waitingOrEnded(std::initializer_list<testing::ZorvProcess*> ps) {
    const std::string log = held_->err();
    std::size_t waiting = 0;
    for (auto at = log.find("waiting for the workspace"); at != std::string::npos;
         at = log.find("waiting for the workspace", at + 1)) {
      ++waiting;
    }
    if (waiting >= ps.size()) return true;
    for (auto* p : ps) {
      if (p->wait(std::chrono::milliseconds(0)) != -1) return true;
    }
    return false;
  }

  const std::string id_ = Fleet::kClientIDs[0];
  const std::string pause_ = fleet.dir() + "/install-paused";
  std::optional<testing::ZorvProcess> held_;
  std::optional<testing::ZorvProcess> syncing_;
  std::string absent_;  // a file of both versions, moved out for the moment
};

TEST_F(HeldInstallE2E, ACommandSentDuringAnInstallRunsInTheWholeNewTree) {
  testing::ZorvProcess command({"exec", "box", "--", "cat top.txt many/*.txt"}, fleet.parentEnv(), fleet.dir(),
                               testing::ProcessIO{.cwd = repo.root()});
  // It waits; code that does not wait answers at once.
  EXPECT_TRUE(testing::eventually([&] { return waitingOrEnded({&command}); }));
  EXPECT_EQ(command.wait(std::chrono::milliseconds(0)), -1) << command.out() << command.err();
  release();
  EXPECT_EQ(command.wait(std::chrono::seconds(120)), 0) << command.err();
  EXPECT_EQ(command.out(), "top v2\nv2\nv2\nv2\nv2\n");
}

// An install that outlasts what exec waits for its answer: the command is
// refused in words before exec gives up, never left as an unknown outcome,
// and its receipt says that nothing ran.
TEST_F(HeldInstallE2E, ACommandThatWouldOutwaitItsCallerIsRefusedClearly) {
  auto refused = fleet.runParent({"exec", "box", "--", "cat " + absent_}, {.cwd = repo.root()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("is being changed by a sync, which has not ended after 20s; nothing was started in it; "
                             "run the command again once it has ended"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("outcome unknown"), std::string::npos) << refused.err;

  const Json results = fleet.sentOfType(id_, "exec.result");
  ASSERT_EQ(results.size(), 1u);
  const std::string request_id = results[0].at("request_id").get<std::string>();
  testing::RunResult status;
  EXPECT_TRUE(testing::eventually([&] {
    status = fleet.runParent({"operation", "status", request_id});
    return status.out.find(": completed") != std::string::npos;
  })) << status.out << status.err;
  EXPECT_NE(status.err.find("Nothing ran: the client refused command " + request_id + " before starting it"),
            std::string::npos)
      << status.err;
  release();
}

// However its path is given, a read of a workspace file waits for the
// install like a command, then returns the file of one whole version.
TEST_F(HeldInstallE2E, AFileReadOfTheWorkspaceWaitsForTheInstall) {
  const std::string file = destination() + "/" + absent_;
  const std::string from_home = fs::path(file).lexically_relative(fleet.clientHome()).string();
  testing::ZorvProcess relative({"file", "read", "box", from_home}, fleet.parentEnv(), fleet.dir(),
                                testing::ProcessIO{.cwd = repo.root()});
  testing::ZorvProcess absolute({"file", "read", "box", file}, fleet.parentEnv(), fleet.dir(),
                                testing::ProcessIO{.cwd = repo.root()});
  EXPECT_TRUE(testing::eventually([&] { return waitingOrEnded({&relative, &absolute}); }));
  EXPECT_EQ(relative.wait(std::chrono::milliseconds(0)), -1) << relative.err();
  EXPECT_EQ(absolute.wait(std::chrono::milliseconds(0)), -1) << absolute.err();
  release();
  for (auto* read : {&relative, &absolute}) {
    EXPECT_EQ(read->wait(std::chrono::seconds(120)), 0) << read->err();
    EXPECT_EQ(read->out(), absent_ == "top.txt" ? "top v2\n" : "v2\n");
  }
}

}  // namespace
}  // namespace zorv
