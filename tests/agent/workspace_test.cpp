// Commands, jobs and file reads that start in a workspace while an install
// or a rollback changes it: they wait and start in the whole tree, or are
// refused with what holds the workspace named.
#include "agent/workspace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "agent/agent_fixture.h"
#include "agent/instance_lock.h"
#include "agent/session.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "fleetstate/state.h"
#include "snapshot/apply.h"
#include "snapshot/apply_fixture.h"
#include "snapshot/journal.h"
#include "support/eventually.h"
#include "support/joined_thread.h"
#include "support/log_buffer.h"
#include "support/machine_profile.h"
#include "support/no_new_threads.h"
#include "support/small_file_system.h"

namespace zorv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using snapshot::testing::makeSnapshot;
using snapshot::testing::Snapshot;
using testing::RecordingWriter;
using zorv::testing::eventually;
using zorv::testing::JoinedThread;

// Prints what the workspace holds of the two versions' paths.
const std::string kShowTree =
    R"sh(for f in a b gone new/c; do if [ -e "$f" ]; then printf '%s=%s ' "$f" "$(cat "$f")"; fi; done)sh";
const std::string kOldTree = "a=1 b=1 gone=1 ";
const std::string kNewTree = "a=2 b=2 new/c=2 ";

// The real file system, stopped after its n-th change (a move or a
// removal) until the test lets it go on.
class PausingFileOps : public snapshot::LocalFileOps {
 public:
  explicit PausingFileOps(int after) : after_(after) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    changed();
  }
  void unlink(const std::string& root, const std::string& rel) override {
    LocalFileOps::unlink(root, rel);
    changed();
  }
  void rmdir(const std::string& root, const std::string& rel) override {
    LocalFileOps::rmdir(root, rel);
    changed();
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

  bool waitPaused() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return paused_; });
  }
  void resume() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  void changed() {
    if (++changes_ != after_) return;
    std::unique_lock lock(mu_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return go_; });
  }

  const int after_;
  int changes_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, go_ = false;
};

// Applies snap with options in a child process that is killed after its
// moves-th move.
void applyKilledAfter(int moves, const Snapshot& snap, const snapshot::ApplyOptions& options) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      std::istringstream in(snap.archive);
      snapshot::testing::DyingFileOps ops(moves);
      snapshot::apply(in, options, ops);
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A workspace synced at the first version, a delta to the second, and an
// agent bound to a claim.
struct WorkspaceFixture {
  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config{"ZORV_CONFIG_DIR", dir / "config"};
  protocol::WorkspaceRef ws{"repo_1", "app", "app", "parent_1"};
  std::string dest = fleetstate::clientRepoDestination(dir / "home", "parent_1", "app", "repo_1");
  std::string state = fleetstate::managedStatePath("client_1", "parent_1", "repo_1");
  Snapshot first = makeSnapshot({{"a", "1"}, {"b", "1"}, {"gone", "1"}});
  Snapshot second = makeSnapshot({{"a", "2"}, {"b", "2"}, {"new/c", "2"}}, &first.manifest);
  zorv::testing::LogBuffer log_buffer;
  std::ostream log_out{&log_buffer};
  std::shared_ptr<Agent> agent;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<Session> s;

  WorkspaceFixture() {
    fs::create_directories(dir / "home");
    LocalFileOps ops;
    apply(first, ops);
  }
  ~WorkspaceFixture() {
    if (s) s->close();
  }
  using LocalFileOps = snapshot::LocalFileOps;

  void apply(const Snapshot& snap, snapshot::FileOps& ops) const {
    std::istringstream in(snap.archive);
    snapshot::apply(in, snapshot::ApplyOptions{dest, state, ""}, ops);
  }

  // An apply of the second version whose process is killed after its n-th
  // move. Before the agent starts: the child must not inherit its threads.
  void dieInside(int moves) const { applyKilledAfter(moves, second, snapshot::ApplyOptions{dest, state, ""}); }

  void startAgent(std::chrono::nanoseconds tree_wait = snapshot::kTreeWaitBound) {
    fleetstate::MachineProfile p =
        zorv::testing::machineProfile({.role = "client", .device_id = "client_1", .name = "box"});
    FleetOptions o;
    o.logger = Logger(log_out, LogLevel::kInfo, LogFormat::kText);
    agent = Agent::newForTest(p, "secret", dir / "home", dir / "data", o);
    agent->timing.tree_wait = tree_wait;
    s = Session::newSession(*agent, writer, Context());
    protocol::Envelope route;
    route.version = 12;
    route.fleet_id = "fleet_1";
    route.parent_id = "parent_1";
    route.client_id = "client_1";
    route.session_id = "session_1";
    s->exec().outcome_route = route;
  }

  void exec(const std::string& id, const std::string& command = kShowTree, std::chrono::milliseconds timeout = {}) {
    protocol::ExecStart req;
    req.command = command;
    req.shell = "sh";
    req.workspace = ws;
    req.timeout_ms = timeout.count();
    s->exec().startExec(id, req);
  }
  // A job that writes what it sees to out.
  void job(const std::string& id, const std::string& out) {
    protocol::JobStart req;
    req.session_id = "session_1";
    req.workspace = ws;
    req.argv = std::vector<std::string>{"sh", "-c", kShowTree + " > " + out};
    s->exec().startJob(id, req);
  }
  void read(const std::string& id) {
    protocol::FileRead req;
    req.workspace = ws;
    // Not assigned from a literal: GCC 12 at -O3 takes that for an
    // overlapping copy (-Wrestrict).
    req.path = std::string(1, 'a');
    s->files().readFile(id, req, "session_1");
  }
  // A read of the machine's file at path, absolute or from the home folder.
  void readMachineFile(const std::string& id, const std::string& path) {
    protocol::FileRead req;
    req.path = path;
    s->files().readFile(id, req, "session_1");
  }
  // The journal of the one transaction left beside the workspace.
  std::string journalPath() const {
    for (const auto& e : fs::directory_iterator(dirName(dest))) {
      if (startsWith(e.path().filename().string(), snapshot::kBackupPrefix)) {
        return (e.path() / std::string(snapshot::kJournalName)).string();
      }
    }
    return "";
  }

  bool sent(const std::string& id, const std::string& type) const {
    for (const auto& e : writer->sent()) {
      if (e.request_id == id && e.type == type) return true;
    }
    return false;
  }
  // The request's last answer, its type and payload.
  std::optional<protocol::Envelope> answer(const std::string& id, const std::vector<std::string>& types) const {
    std::optional<protocol::Envelope> found;
    eventually([&] {
      for (const auto& e : writer->sent()) {
        if (e.request_id == id && std::find(types.begin(), types.end(), e.type) != types.end()) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  std::string execOutput(const std::string& id) const {
    std::string out;
    for (const auto& e : writer->sent()) {
      if (e.request_id == id && e.type == "exec.output") out += protocol::decodePayload<protocol::ExecOutput>(e).data.data;
    }
    return out;
  }
  std::string errorOf(const std::string& id) const {
    auto e = answer(id, {"error", "exec.result"});
    if (!e) return "no answer";
    return (*e->payload).value(e->type == "error" ? "message" : "error", "");
  }
  size_t waits() {
    const std::string text = log_buffer.text();
    size_t n = 0;
    for (size_t at = text.find("waiting for the workspace"); at != std::string::npos;
         at = text.find("waiting for the workspace", at + 1)) {
      ++n;
    }
    return n;
  }
};

// A command and a job sent while another process's install is halfway
// start once it has ended, in the whole new tree.
TEST(WorkspaceTest, ACommandAndAJobStartOnceALiveInstallEnds) {
  testing::ScopedRunnerSettings runner;
  WorkspaceFixture f;
  f.startAgent();
  PausingFileOps ops(4);
  std::exception_ptr failed;
  JoinedThread install(
      [&] {
        try {
          f.apply(f.second, ops);
        } catch (...) {
          failed = std::current_exception();
        }
      },
      [&] { ops.resume(); });
  ASSERT_TRUE(ops.waitPaused());
  const std::string job_out = f.dir / "job.out";
  f.exec("req_exec");
  f.job("req_job", job_out);
  // Both wait; code that does not wait answers at once.
  ASSERT_TRUE(eventually(
      [&] { return f.waits() == 2 || (f.sent("req_exec", "exec.ready") && f.sent("req_job", "job.record")); }));
  EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
  EXPECT_FALSE(f.sent("req_job", "job.record"));
  ops.resume();
  install.join();
  EXPECT_FALSE(failed);

  auto result = f.answer("req_exec", {"exec.result"});
  ASSERT_TRUE(result);
  EXPECT_EQ((*result->payload).value("exit_code", -1), 0) << *result->payload;
  EXPECT_EQ(f.execOutput("req_exec"), kNewTree);
  ASSERT_TRUE(f.answer("req_job", {"job.record", "error"}));
  EXPECT_TRUE(f.sent("req_job", "job.record")) << f.errorOf("req_job");
  EXPECT_TRUE(eventually([&] { return fs::exists(job_out) && readFile(job_out) == kNewTree; }))
      << (fs::exists(job_out) ? readFile(job_out) : "no output");

  // What a command starts does not keep the gate: the next install may go
  // while it runs. It runs until the session ends.
  f.exec("req_long", "exec sleep 86400");
  ASSERT_TRUE(eventually([&] { return f.sent("req_long", "exec.ready"); }));
  const std::string gate_path = dirName(f.dest) + "/" + std::string(snapshot::kGatePrefix) + baseName(f.dest);
  UniqueFd gate(::open(gate_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(gate);
  EXPECT_NO_THROW(lockFile(gate.get(), gate_path));
  EXPECT_FALSE(f.sent("req_long", "exec.result")) << "the command ended before the gate was taken";
}

// A command, a job and a file read whose wait does not end are refused,
// and the refusal names the workspace and what holds it; nothing starts.
TEST(WorkspaceTest, AStartWhoseWaitDoesNotEndIsRefusedNamingTheHolder) {
  WorkspaceFixture f;
  f.startAgent(200ms);
  PausingFileOps ops(4);
  JoinedThread install([&] { f.apply(f.second, ops); }, [&] { ops.resume(); });
  ASSERT_TRUE(ops.waitPaused());
  const std::string job_out = f.dir / "job.out";
  f.exec("req_exec");
  f.job("req_job", job_out);
  f.read("req_read");
  // b is moved out for the moment: a read that does not wait fails at once.
  f.readMachineFile("req_read_home", fs::path(f.dest + "/b").lexically_relative(f.dir / "home").string());
  f.readMachineFile("req_read_absolute", f.dest + "/b");
  const std::string refusal = "workspace " + quote(f.dest) +
                              " is being changed by a sync, which has not ended after 200ms; nothing was started "
                              "in it; run the command again once it has ended";
  for (const char* id : {"req_exec", "req_job", "req_read", "req_read_home", "req_read_absolute"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.errorOf(id), refusal);
  }
  EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
  EXPECT_FALSE(f.sent("req_job", "job.record"));
  EXPECT_FALSE(fs::exists(job_out));
  ops.resume();
  install.join();
  EXPECT_EQ(snapshot::testing::captureTree(f.dest).size(), 4u) << "the install ended as usual";
}

// However long the agent would wait for a job, a command waits at the gate
// only while its sender still waits for its first answer, and is refused in
// words before the sender takes its outcome as unknown.
TEST(WorkspaceTest, ACommandWaitsNoLongerThanItsSenderWaitsForAnAnswer) {
  WorkspaceFixture f;
  f.startAgent();
  PausingFileOps ops(4);
  JoinedThread install([&] { f.apply(f.second, ops); }, [&] { ops.resume(); });
  ASSERT_TRUE(ops.waitPaused());
  // Two thirds of the timeout, in whole milliseconds.
  for (const auto& [id, timeout, waited] : {std::tuple{"req_exec", 600ms, "400ms"}, {"req_second", 1000ms, "666ms"}}) {
    SCOPED_TRACE(id);
    f.exec(id, kShowTree, timeout);
    EXPECT_EQ(f.errorOf(id), "workspace " + quote(f.dest) + " is being changed by a sync, which has not ended after " +
                                 waited + "; nothing was started in it; run the command again once it has ended");
    auto result = f.answer(id, {"exec.result"});
    ASSERT_TRUE(result);
    EXPECT_EQ((*result->payload).value("exit_code", 0), -1);
    EXPECT_FALSE(f.sent(id, "exec.ready"));
  }
  ops.resume();
}

// A command whose start fails once its process exists may have run: its
// answer says so, and it never has the shape of a refusal. (The command
// waits at the gate here so that the test can make threads fail just
// before it starts.)
TEST(WorkspaceTest, AStartThatFailsOnceItsProcessExistsIsNoRefusal) {
  WorkspaceFixture f;
  f.startAgent();
  PausingFileOps ops(4);
  JoinedThread install([&] { f.apply(f.second, ops); }, [&] { ops.resume(); });
  ASSERT_TRUE(ops.waitPaused());
  f.exec("req_exec");
  ASSERT_TRUE(eventually([&] { return f.waits() == 1 || f.sent("req_exec", "exec.result"); }));
  std::optional<protocol::Envelope> result;
  {
    zorv::testing::NoNewThreads no_threads;
    ops.resume();
    result = f.answer("req_exec", {"exec.result"});
  }
  install.join();
  ASSERT_TRUE(result);
  const auto r = protocol::decodePayload<protocol::ExecResult>(*result);
  EXPECT_FALSE(protocol::isRefusal(r)) << *result->payload;
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.error.ends_with("the command may have run; outcome remains unknown, never replay automatically"))
      << r.error;
  EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
}

// A journal that names another workspace's repository is judged alike by
// the agent's start and by the workspace's first use: neither rolls back by
// it, and the workspace stays as the cut install left it.
TEST(WorkspaceTest, AJournalNamingAnotherRepositoryIsRefusedAtTheStartAndAtFirstUse) {
  WorkspaceFixture f;
  f.dieInside(4);
  const std::string journal = f.journalPath();
  ASSERT_FALSE(journal.empty());
  Json j = Json::parse(readFile(journal));
  j["owner"] = {{"parent_id", "parent_1"}, {"slug", "app"}, {"repo_id", "repo_2"}};
  snapshot::testing::writeTreeFile(journal, j.dump());
  const auto cut = snapshot::testing::captureTree(f.dest);

  f.startAgent();
  EXPECT_NE(f.log_buffer.text().find("interrupted sync could not be rolled back"), std::string::npos)
      << f.log_buffer.text();
  f.exec("req_exec");
  EXPECT_NE(f.errorOf("req_exec").find("could not be rolled back"), std::string::npos) << f.errorOf("req_exec");
  EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
  EXPECT_EQ(snapshot::testing::captureTree(f.dest), cut);
  EXPECT_TRUE(fs::exists(journal));
}

// A second command beside the rollback of a first one (here: the test's)
// waits for it, and starts in the whole old tree; when that rollback
// cannot finish, it is refused too. Meanwhile a sync is refused with the
// recovery named.
TEST(WorkspaceTest, ACommandBesideARollbackSeesTheWholeOldTreeOrIsRefused) {
  enum class Then { kFinish, kBlockARestore, kNeverEnd };
  for (Then then : {Then::kFinish, Then::kBlockARestore, Then::kNeverEnd}) {
    SCOPED_TRACE(static_cast<int>(then));
    WorkspaceFixture f;
    f.dieInside(4);
    auto lock = snapshot::tryLockWorkspace(f.dest, snapshot::LockHolder::kRecovery);
    ASSERT_TRUE(lock);
    PausingFileOps ops(1);
    snapshot::Recovery first;
    JoinedThread recovery(
        [&] {
          first = snapshot::recoverWorkspace(f.dest, *lock, ops, [&](const snapshot::TransactionJournal&) {
            return std::optional<std::string>(f.state);
          });
          lock.reset();
        },
        [&] { ops.resume(); });
    ASSERT_TRUE(ops.waitPaused());
    // Its start leaves the workspace to the recovery under way.
    f.startAgent(then == Then::kNeverEnd ? std::chrono::nanoseconds(200ms) : snapshot::kTreeWaitBound);

    try {
      lockForSync(*f.agent, f.dest, f.state);
      ADD_FAILURE() << "a sync took the workspace beside its recovery";
    } catch (const snapshot::WorkspaceBusy& e) {
      EXPECT_EQ(std::string(e.what()), "workspace " + quote(f.dest) +
                                           " is being recovered after an interrupted sync; wait for it to finish, "
                                           "then run `zorv sync` again");
    }

    f.exec("req_exec");
    if (then == Then::kNeverEnd) {
      EXPECT_EQ(f.errorOf("req_exec"),
                "workspace " + quote(f.dest) +
                    " is being changed by the rollback of an interrupted sync, which has not ended after 200ms; "
                    "nothing was started in it; run the command again once it has ended");
      ops.resume();
      recovery.join();
      EXPECT_TRUE(first.failures.empty());
      continue;
    }
    ASSERT_TRUE(eventually([&] { return f.waits() == 1 || f.sent("req_exec", "exec.ready"); }));
    EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
    // The displaced b cannot come back over what the user put there.
    if (then == Then::kBlockARestore) snapshot::testing::writeTreeFile(f.dest + "/b", "mine");
    ops.resume();
    recovery.join();
    EXPECT_EQ(first.failures.empty(), then == Then::kFinish);

    auto result = f.answer("req_exec", {"exec.result"});
    ASSERT_TRUE(result);
    if (then == Then::kFinish) {
      EXPECT_EQ((*result->payload).value("exit_code", -1), 0) << *result->payload;
      EXPECT_EQ(f.execOutput("req_exec"), kOldTree);
    } else {
      EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
      EXPECT_TRUE(startsWith(f.errorOf("req_exec"),
                             "an interrupted sync of workspace " + quote(f.dest) + " could not be rolled back"))
          << f.errorOf("req_exec");
      EXPECT_EQ(readFile(f.dest + "/b"), "mine");
    }
  }
}

// A command that must first finish the rollback of an interrupted sync
// answers within its sender's share however long that rollback takes: it
// is refused in words that name the rollback, as are a job and a read, and
// none of them starts later. The rollback goes on to its end meanwhile, and
// the next command starts in the whole old tree.
TEST(WorkspaceTest, ARequestThatMustFinishARollbackIsAnsweredInTime) {
  WorkspaceFixture f;
  f.dieInside(4);
  const std::string journal = f.journalPath();
  ASSERT_FALSE(journal.empty());
  Json j = Json::parse(readFile(journal));
  j["owner"] = workspaceOwner(f.ws);
  snapshot::testing::writeTreeFile(journal, j.dump());
  // What the user saved where the cut sync had vacated b stops the start's
  // rollback; the user then moves it out, as the refusal says.
  snapshot::testing::writeTreeFile(f.dest + "/b", "mine");
  f.startAgent(300ms);
  ASSERT_NE(f.log_buffer.text().find("interrupted sync could not be rolled back"), std::string::npos)
      << f.log_buffer.text();
  fs::remove(f.dest + "/b");
  // A start under way elsewhere holds the gate beside them: the rollback
  // cannot change the tree until it lets go.
  std::optional<snapshot::TreeHold> starting =
      snapshot::TreeHold::enter(f.dest, Context::Clock::now(), Context::background());
  ASSERT_TRUE(starting);
  ScopeExit let_go([&] { starting.reset(); });

  const std::string job_out = f.dir / "job.out";
  f.exec("req_exec", kShowTree, 1s);
  f.job("req_job", job_out);
  f.read("req_read");
  const std::string refusal = "workspace " + quote(f.dest) +
                              " is being changed by the rollback of an interrupted sync, which has not ended after "
                              "300ms; nothing was started in it; run the command again once it has ended";
  for (const char* id : {"req_exec", "req_job", "req_read"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.errorOf(id), refusal);
  }
  auto result = f.answer("req_exec", {"exec.result"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(protocol::isRefusal(protocol::decodePayload<protocol::ExecResult>(*result)));

  starting.reset();
  ASSERT_TRUE(eventually([&] { return f.journalPath().empty(); })) << f.log_buffer.text();
  f.exec("req_next");
  ASSERT_TRUE(f.answer("req_next", {"exec.result"}));
  EXPECT_EQ(f.execOutput("req_next"), kOldTree);
  EXPECT_FALSE(f.sent("req_exec", "exec.ready"));
  EXPECT_FALSE(f.sent("req_job", "job.record"));
  EXPECT_FALSE(fs::exists(job_out));
}

// The folder of an ended sync that could not be removed rolls nothing back:
// a command does not wait for the lock of the sync that downloads meanwhile.
TEST(WorkspaceTest, AnEndedSyncsFolderDoesNotMakeACommandWaitForADownload) {
  testing::ScopedRunnerSettings runner;
  WorkspaceFixture f;
  const std::string kept = dirName(f.dest) + "/" + snapshot::workFolderPrefix(snapshot::kBackupPrefix, f.dest) + "Ab3dE6";
  fs::create_directories(kept + "/paths");
  snapshot::testing::writeTreeFile(kept + "/" + std::string(snapshot::kRetiredName), "{}");
  auto downloading = snapshot::tryLockWorkspace(f.dest, snapshot::LockHolder::kSync);
  ASSERT_TRUE(downloading);
  f.startAgent(std::chrono::nanoseconds(200ms));
  f.exec("req_exec");
  auto result = f.answer("req_exec", {"exec.result", "error"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "exec.result") << f.errorOf("req_exec");
  EXPECT_EQ(f.execOutput("req_exec"), kOldTree);
}

// An agent whose configuration and workspaces share a disk that is full
// starts, with or without the lock file of its earlier run, and rolls back
// what a sync cut by that run's death left: the pid it notes for a second
// agent's message is no reason not to start.
TEST(AgentStartTest, AnAgentStartsAndRollsBackOnAFullDisk) {
  for (bool lock_file : {false, true}) {
    SCOPED_TRACE(lock_file ? "lock file present" : "lock file absent");
    zorv::testing::TempDir tmp;
    zorv::testing::SmallFileSystem disk(tmp.path());
    if (!disk.mounted()) GTEST_SKIP() << "needs root, loop devices and mkfs.ext4 to mount a small file system";
    zorv::testing::ScopedEnv config("ZORV_CONFIG_DIR", disk.root() + "/config");
    zorv::testing::ScopedEnv home("HOME", disk.root() + "/home");
    zorv::testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
    zorv::testing::saveMachineProfile({.role = "client", .device_id = "client_1", .name = "box"}, "secret");
    const protocol::WorkspaceRef ws{"repo_1", "app", "app", "parent_1"};
    const std::string dest = fleetstate::clientRepoDestination(disk.root() + "/home", "parent_1", "app", "repo_1");
    snapshot::ApplyOptions options;
    options.destination = dest;
    options.state_path = fleetstate::managedStatePath("client_1", "parent_1", "repo_1");
    options.owner = workspaceOwner(ws);
    const Snapshot first = makeSnapshot({{"a", "1"}, {"gone/deep/g", "1"}});
    const Snapshot second = makeSnapshot({{"a", "2"}, {"new/c", "2"}}, &first.manifest);
    {
      std::istringstream in(first.archive);
      snapshot::LocalFileOps ops;
      snapshot::apply(in, options, ops);
    }
    const auto before = snapshot::testing::captureTree(dest);
    // An earlier run made the agent's folders and lock file.
    Agent::newFleet({});
    const std::string lock = joinPath(fleetstate::machineDir(fleetstate::kRoleClient), kAgentLockFileName);
    if (!lock_file) fs::remove(lock);
    // Its sync is cut once the folder it removes has gone and the new a is in.
    applyKilledAfter(3, second, options);
    ASSERT_NE(snapshot::testing::captureTree(dest), before);
    disk.fill();

    std::shared_ptr<Agent> agent;
    EXPECT_NO_THROW(agent = Agent::newFleet({}));
    EXPECT_EQ(snapshot::testing::captureTree(dest), before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dirName(dest))) {
      if (startsWith(e.path().filename().string(), snapshot::kBackupPrefix)) left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // The lock holds without its note.
    EXPECT_TRUE(startsWith(zorv::testing::message([&] { lockClientAgent(lock, "/cfg"); }),
                           "a client agent is already running for /cfg"));
  }
}

}  // namespace
}  // namespace zorv::agent
