// `zorv sync` against a daemon stand-in that answers with a fixed NDJSON
// stream: the request it sends, the registration it makes, and how it turns
// the stream into text or passes it through.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/fake_daemon.h"
#include "cli/testing.h"
#include "core/json.h"
#include "fleetstate/repos.h"
#include "fleetstate/runtime.h"
#include "net/httpserver.h"
#include "net/json_api.h"
#include "net/router.h"
#include "support/child_process.h"
#include "support/temp_env.h"
#include "support/testrepo.h"

namespace zorv::cli {
namespace {

using snapshot::testing::TestRepo;
using testing::runMain;
using testing::RunResult;

std::string line(const std::string& type, const std::string& payload, const std::string& rid = "req_1") {
  std::string out = R"({"version":12,"type":")" + type + R"(")";
  if (!rid.empty()) out += R"(,"request_id":")" + rid + R"(")";
  return out + R"(,"payload":)" + payload + "}\n";
}

// The stream of a delta refused once and then applied in full, in the order
// the daemon does the work: prepare, upload in two chunks, apply.
const std::string kRetriedStream =
    line("sync.progress", R"({"phase":"preparing","files":1,"bytes":100})") +
    line("sync.progress", R"({"phase":"prepared","changed_files":1,"removed_files":2,"compressed_size":300})") +
    line("transfer.progress",
         R"({"phase":"uploading","artifact_id":"artifact_1","bytes":8388608,"total":9000000,"chunk":0,"retries":0,"bytes_per_second":3145728})") +
    line("transfer.progress",
         R"({"phase":"uploading","artifact_id":"artifact_1","bytes":9000000,"total":9000000,"chunk":1,"retries":0,"bytes_per_second":3145728})") +
    line("transfer.progress",
         R"({"phase":"uploaded","artifact_id":"artifact_1","bytes":9000000,"total":9000000,"chunk":0,"retries":0,"bytes_per_second":3145728})") +
    line("sync.progress", R"({"phase":"applying"})") +
    line("sync.progress", R"({"phase":"retrying-full","full":true})", "") +
    line("sync.progress", R"({"phase":"preparing","full":true,"files":4,"bytes":800})", "req_2") +
    line("sync.progress", R"({"phase":"prepared","full":true,"changed_files":5,"compressed_size":900})", "req_2") +
    line("sync.result",
         R"({"snapshot_id":"snap_2","full":true,"files":5,"removed":0,"bytes":1234,"duration_ms":7,"destination":"/home/b/.zorv/x"})",
         "req_2");

class SyncCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("POST", "/v12/control/sync", [this](net::ServerRequest& req, net::ResponseWriter& res) {
      std::string body;
      char buf[4096];
      while (size_t n = req.readBody(buf, sizeof buf)) body.append(buf, n);
      std::string reply, refused;
      {
        // The test changes the answer between commands while a handler may
        // still be finishing its reply.
        std::lock_guard lock(mu);
        seen_body = body;
        reply = stream;
        refused = refusal;
      }
      if (!refused.empty()) {
        net::writeError(res, 409, refused);
        return;
      }
      res.setHeader("Content-Type", "application/x-ndjson");
      res.writeHeader(200);
      res.write(reply);
      std::unique_lock lock(mu);
      if (gone_after_reply) testing::saveKilledDaemonRuntime();
      held.wait(lock, [this] { return !hold; });
    });
    server = std::make_unique<net::HttpServer>(
        [this](net::ServerRequest& req, net::ResponseWriter& res) { router.serve(req, res); });
    std::string url = "http://" + server->listen("127.0.0.1:0");
    serving = std::thread([this] { server->serve(); });
    fleetstate::Runtime rt;
    rt.control_url = url;
    rt.control_token = "tok";
    rt.parent_id = "parent_1";
    fleetstate::saveRuntime(rt);
    repo.write("src/a.c", "int a;\n");
  }
  void TearDown() override {
    release();
    server->close();
    serving.join();
  }
  RunResult zorv(const std::vector<std::string>& args) {
    auto root = newRootCommand();
    return runMain(*root, args);
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  TestRepo repo;
  net::Router router;
  std::unique_ptr<net::HttpServer> server;
  std::thread serving;
  std::string seenBody() {
    std::lock_guard lock(mu);
    return seen_body;
  }
  void answer(std::string lines, std::string refused = "") {
    std::lock_guard lock(mu);
    stream = std::move(lines);
    refusal = std::move(refused);
  }

  // Keeps the reply open after its lines, as a daemon waiting on the client.
  void holdReplies() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    held.notify_all();
  }

  std::mutex mu;
  std::condition_variable held;
  bool hold = false;
  bool gone_after_reply = false;
  std::string stream = kRetriedStream;
  std::string refusal;
  std::string seen_body;
};

TEST_F(SyncCommandTest, RegistersTheWorktreeAndPrintsProgressAndTheSummary) {
  auto r = zorv({"sync", "builder", repo.path("src")});
  ASSERT_EQ(r.code, 0) << r.err;
  auto registered = fleetstate::openRepos()->byPath(repo.root());
  EXPECT_EQ(registered.name, std::filesystem::path(repo.root()).filename().string());
  EXPECT_EQ(seenBody(), R"({"client":"builder","full":false,"repo_id":")" + registered.id + R"(","tracked_only":false})");
  EXPECT_EQ(r.err,
            "Preparing delta snapshot: 1 files, 100 bytes so far\n"
            "Prepared delta snapshot: 1 changed, 2 removed, 300 compressed bytes\n"
            "uploading: 8388608/9000000 bytes, 3.0 MiB/s (chunk 1, retries 0)\n"
            "uploading: 9000000/9000000 bytes, 3.0 MiB/s (chunk 2, retries 0)\n"
            "uploaded: 9000000/9000000 bytes, 3.0 MiB/s (2 chunks)\n"
            "Preparing full snapshot: 4 files, 800 bytes so far\n"
            "Prepared full snapshot: 5 changed, 0 removed, 900 compressed bytes\n");
  EXPECT_EQ(r.out, "Synced " + registered.name + " to /home/b/.zorv/x: 5 changed, 0 removed, 1234 bytes.\n");

  // A removed registration comes back; the flags reach the daemon.
  fleetstate::openRepos()->remove(registered.id);
  ASSERT_EQ(zorv({"sync", "builder", repo.root(), "--full", "--tracked-only"}).code, 0);
  EXPECT_FALSE(fleetstate::openRepos()->get(registered.id, true).removed_at);
  EXPECT_EQ(seenBody(), R"({"client":"builder","full":true,"repo_id":")" + registered.id + R"(","tracked_only":true})");
}

TEST_F(SyncCommandTest, JSONPassesTheStreamThroughUnchanged) {
  auto r = zorv({"--json", "sync", "builder", repo.root()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kRetriedStream);
  EXPECT_EQ(r.err, "");
}

TEST_F(SyncCommandTest, FailuresEndWithStatusOneAndNoSummary) {
  std::string failed =
      line("sync.progress", R"({"phase":"prepared","changed_files":1,"compressed_size":3})") +
      line("sync.result", R"({"snapshot_id":"s","files":0,"removed":0,"bytes":0,"duration_ms":1,"error":"apply failed"})");
  answer(failed);
  auto r = zorv({"sync", "builder", repo.root()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Prepared delta snapshot: 1 changed, 0 removed, 3 compressed bytes\nerror: apply failed\n");

  auto j = zorv({"--json", "sync", "builder", repo.root()});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(j.out, failed);
  EXPECT_EQ(j.err, R"({"error":"apply failed","type":"error"})" "\n");

  answer(line("error", R"({"message":"parent is not connected to the ZORV relay"})", ""));
  EXPECT_EQ(zorv({"sync", "builder", repo.root()}).err, "error: parent is not connected to the ZORV relay\n");

  answer("", "client \"nobody\" was not found");
  EXPECT_EQ(zorv({"sync", "nobody", repo.root()}).err, "error: client \"nobody\" was not found\n");

  zorv::testing::TempDir outside;
  auto r2 = zorv({"sync", "builder", outside.path()});
  EXPECT_EQ(r2.err, "error: \"" + outside.path() + "\" is not a Git worktree\n");
  EXPECT_EQ(zorv({"sync"}).code, 1);
  EXPECT_EQ(zorv({"sync", "a", "b", "c"}).code, 1);
}

// Only the daemon ends the stream early; once the client has the snapshot,
// what it made of it is unknown.
TEST_F(SyncCommandTest, TheDaemonEndingTheStreamNamesTheNextStep) {
  const std::string prepared = line("sync.progress", R"({"phase":"prepared"})");
  const std::string uploaded =
      prepared + line("transfer.progress", R"({"phase":"uploaded","bytes":9,"total":9})") +
      line("sync.progress", R"({"phase":"applying"})");
  const std::string ended = "the connection to the parent daemon ended (the daemon stopped or restarted); ";
  const std::string again = "zorv sync builder " + repo.root() + " --full";
  struct Case {
    std::string name;
    std::string stream;
    bool daemon_gone;
    std::string error;
  };
  const Case cases[] = {
      {"before the hand-over", prepared, false, ended + "run `" + again + "` again"},
      {"after the hand-over", uploaded, false, "sync outcome unknown: " + ended + "run `" + again + "` again"},
      // The refused delta changed nothing; the full try was never uploaded.
      {"while retrying in full", uploaded + line("sync.progress", R"({"phase":"retrying-full","full":true})"), false,
       ended + "run `" + again + "` again"},
      // Last: the runtime file then names a dead daemon.
      {"after the hand-over, no daemon left", uploaded, true,
       "sync outcome unknown: " + ended + "start it with `zorv parent run`, then run `" + again + "` again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.stream);
    {
      std::lock_guard lock(mu);
      gone_after_reply = c.daemon_gone;
    }
    auto r = zorv({"sync", "builder", repo.root(), "--full"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_NE(r.err.rfind("\nerror: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind("\nerror: ") + 1), "error: " + c.error + "\n");
  }
}

// Once the client has the snapshot, a daemon that stops waiting for it (the
// client connected to the relay again) cannot say what became of the sync.
TEST_F(SyncCommandTest, TheDaemonGivingUpOnTheClientLeavesTheOutcomeUnknown) {
  const std::string prepared = line("sync.progress", R"({"phase":"prepared"})");
  const std::string uploaded = prepared + line("transfer.progress", R"({"phase":"uploaded","bytes":9,"total":9})");
  const std::string reconnected =
      "client \"builder\" connected to the relay again before request req_1 ended; what its earlier connection "
      "carried for the request has ended";
  const std::string daemon_error = line("error", R"({"message":)" + dumpJson(Json(reconnected)) + "}");
  const std::string client_error =
      R"({"version":12,"type":"error","request_id":"req_1","client_id":"client_1","payload":{"message":"client is offline"}})"
      "\n";
  const std::string again = "zorv sync builder " + repo.root();
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  const Case cases[] = {
      {"after the hand-over", uploaded + daemon_error,
       "sync outcome unknown: " + reconnected + "; run `" + again + "` again"},
      {"before the hand-over", prepared + daemon_error, reconnected},
      {"answered for the client", uploaded + client_error, "client is offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.stream);
    auto r = zorv({"sync", "builder", repo.root()});
    EXPECT_EQ(r.code, 1);
    ASSERT_NE(r.err.rfind("error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind("error: ")), "error: " + c.error + "\n");
  }
  answer(uploaded + daemon_error);
  auto j = zorv({"--json", "sync", "builder", repo.root()});
  EXPECT_EQ(j.err, dumpJson(Json{{"error", "sync outcome unknown: " + reconnected + "; run `zorv --json sync builder " +
                                                repo.root() + "` again"},
                                 {"type", "error"}}) +
                       "\n");
}

TEST_F(SyncCommandTest, AnInterruptSaysWhetherTheClientMayStillApplyTheSync) {
  const std::string prepared = line("sync.progress", R"({"phase":"prepared"})");
  const std::string applying = prepared +
                               line("transfer.progress", R"({"phase":"uploaded","bytes":9,"total":9})") +
                               line("sync.progress", R"({"phase":"applying"})");
  struct Case {
    std::string name;
    std::string stream, last_line, error;
  };
  const Case cases[] = {
      {"while preparing", prepared, "Prepared delta", "error: interrupted\n"},
      {"while applying", applying, "uploaded:",
       "error: interrupted: the sync was handed to client \"builder\" and may still finish there; run `zorv sync "
       "builder` again to see where it stands\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.stream);
    holdReplies();
    zorv::testing::ProcessIO io;
    io.cwd = repo.root();
    zorv::testing::ChildProcess sync({testing::zorvBinary(), "sync", "builder"}, dir.path(), {}, io);
    ASSERT_TRUE(sync.waitForErr(c.last_line, std::chrono::seconds(60))) << sync.err();
    sync.signal(SIGINT);
    EXPECT_EQ(sync.wait(std::chrono::seconds(60)), 1);
    std::string err = sync.err();
    EXPECT_EQ(err.substr(err.rfind("error: ")), c.error);
    release();
  }
}

}  // namespace
}  // namespace zorv::cli
