#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "agent/session.h"
#include "agent/agent_fixture.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "protocol/exec.h"
#include "remoteexec/process.h"
#include "remoteexec/settings.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace zorv::agent {
namespace {

using testing::AgentFixture;
using testing::RecordingWriter;
using testing::ScopedRunnerSettings;
using namespace std::chrono_literals;

// A session bound to one claim, as the read loop builds it.
struct ExecFixture {
  explicit ExecFixture(int max_jobs = 4) : agent(max_jobs) {
    s = Session::newSession(*agent.agent, writer, Context());
    s->exec().outcome_route = route("session_1");
  }
  ~ExecFixture() { s->close(); }

  static protocol::Envelope route(const std::string& session_id) {
    protocol::Envelope e;
    e.version = 12;
    e.type = "exec.start";
    e.fleet_id = "fleet_1";
    e.parent_id = "parent_1";
    e.client_id = "client_1";
    e.session_id = session_id;
    return e;
  }

  void start(const std::string& id, protocol::ExecStart req) { s->exec().startExec(id, req); }

  // Every envelope sent for the request.
  std::vector<protocol::Envelope> of(const std::string& id) const {
    std::vector<protocol::Envelope> out;
    for (auto& e : writer->sent()) {
      if (e.request_id == id) out.push_back(e);
    }
    return out;
  }
  // Waits for the request's "exec.result" (or "error") and returns its payload.
  Json final(const std::string& id, std::chrono::seconds limit = 20s) const {
    Json answer;
    zorv::testing::eventually(
        [&] {
          for (auto& e : of(id)) {
            if (e.type == "exec.result" || e.type == "error") {
              answer = Json{{"type", e.type}, {"payload", *e.payload}};
              return true;
            }
          }
          return false;
        },
        limit);
    if (answer.is_null()) throw Error("no answer for " + id);
    return answer;
  }
  std::string output(const std::string& id, const std::string& stream) const {
    std::string out;
    for (auto& e : of(id)) {
      if (e.type == "exec.output" && (*e.payload)["stream"] == stream) {
        out += protocol::decodePayload<protocol::ExecOutput>(e).data.data;
      }
    }
    return out;
  }
  void waitReady(const std::string& id) const {
    bool ready = zorv::testing::eventually(
        [&] {
          for (auto& e : of(id)) {
            if (e.type == "exec.ready") return true;
          }
          return false;
        },
        10s);
    if (!ready) throw Error("no exec.ready for " + id);
  }

  AgentFixture agent;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<Session> s;
};

protocol::ExecStart command(const std::string& text) {
  protocol::ExecStart req;
  req.command = text;
  req.shell = "sh";
  return req;
}

TEST(ExecTest, RunsInTheHomeDirectoryAndReportsInOrder) {
  ExecFixture f;
  f.start("req_1", command("pwd; printf oops >&2; exit 3"));
  Json last = f.final("req_1");
  EXPECT_EQ(last["type"], "exec.result");
  EXPECT_EQ(last["payload"]["exit_code"], 3);
  EXPECT_FALSE(last["payload"].contains("cancelled"));
  EXPECT_FALSE(last["payload"].contains("timed_out"));
  EXPECT_FALSE(last["payload"].contains("error"));
  EXPECT_EQ(f.output("req_1", "stdout"), f.agent.dir / "home\n");
  EXPECT_EQ(f.output("req_1", "stderr"), "oops");
  auto sent = f.of("req_1");
  EXPECT_EQ(sent.front().type, "exec.ready") << "the acknowledgement comes before any output";
  EXPECT_EQ(sent.back().type, "exec.result") << "the result is always last";
  int ready = 0;
  for (auto& e : sent) {
    if (e.type == "exec.ready") {
      ++ready;
      EXPECT_GT(protocol::decodePayload<protocol::ExecReady>(e).pid, 0);
    }
  }
  EXPECT_EQ(ready, 1);
  // The outcome is retained for the receipts, the slot given back.
  auto pending = f.agent.agent->outcomes()->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, "req_1");
  EXPECT_EQ(pending[0].session_id, "session_1");
  EXPECT_EQ(pending[0].result->exit_code, 3);
  f.s->close();
  EXPECT_EQ(f.agent.agent->commandSlots()->held(), 0);
}

TEST(ExecTest, WorkspaceResolution) {
  zorv::testing::TempDir config;
  zorv::testing::ScopedEnv env("ZORV_CONFIG_DIR", config.path());
  ExecFixture f;
  protocol::WorkspaceRef app{"repo_1", "app", "app", "parent_1"};
  std::string dest = fleetstate::clientRepoDestination(f.agent.dir / "home", "parent_1", "app", "repo_1");

  auto unsynced = command("pwd");
  unsynced.workspace = app;
  f.start("req_unsynced", unsynced);
  Json r = f.final("req_unsynced");
  EXPECT_EQ(r["payload"], Json::parse(R"({"exit_code":-1,"duration_ms":0,
      "error":"workspace \"app\" has not been synced on this child; run `zorv sync` first"})"));

  auto no_parent = unsynced;
  no_parent.workspace.parent_id = "";
  f.start("req_noparent", no_parent);
  EXPECT_EQ(f.final("req_noparent")["payload"]["error"], "repository destination identity is incomplete");

  std::string state = fleetstate::managedStatePath("client_1", "parent_1", "repo_1");
  std::filesystem::create_directories(std::filesystem::path(state).parent_path());
  std::ofstream(state) << "{}";
  std::filesystem::create_directories(dest + "/sub");
  auto synced = unsynced;
  synced.cwd = "sub";
  f.start("req_synced", synced);
  EXPECT_EQ(f.final("req_synced")["payload"]["exit_code"], 0);
  EXPECT_EQ(f.output("req_synced", "stdout"), dest + "/sub\n");
  for (auto id : {"req_unsynced", "req_noparent"}) {
    auto sent = f.of(id);
    ASSERT_EQ(sent.size(), 1u) << id << ": a refused request gets one answer";
  }
  EXPECT_EQ(f.agent.agent->outcomes()->pending().size(), 3u) << "refusals are retained too";
}

TEST(ExecTest, StandardInput) {
  ExecFixture f;
  // With the stdin flag the shell reads its script from the input.
  auto fed = command("ignored");
  fed.stdin_script = true;
  fed.stdin_data = Bytes{"echo from script\nexit 4\n"};
  f.start("req_fed", fed);
  EXPECT_EQ(f.final("req_fed")["payload"]["exit_code"], 4);
  EXPECT_EQ(f.output("req_fed", "stdout"), "from script\n");
  // Input already closed by the feeder: eof alone is accepted silently.
  f.s->exec().writeExecStdin("req_fed", protocol::ExecStdin{Bytes{}, true});

  auto empty = command("ignored");
  empty.stdin_script = true;
  f.start("req_empty", empty);
  EXPECT_EQ(f.final("req_empty")["payload"]["exit_code"], 0);
  EXPECT_EQ(f.output("req_empty", "stdout"), "");

  auto ignored = command("cat; echo end");
  ignored.stdin_data = Bytes{"not read"};
  f.start("req_ignored", ignored);
  f.final("req_ignored");
  EXPECT_EQ(f.output("req_ignored", "stdout"), "end\n");

  // "exec.stdin" for a command without an input pipe, and for nothing.
  f.start("req_sleep", command("sleep 30"));
  f.waitReady("req_sleep");
  f.s->exec().writeExecStdin("req_sleep", protocol::ExecStdin{Bytes{"x"}, false});
  f.s->exec().writeExecStdin("req_sleep", protocol::ExecStdin{Bytes{}, true});
  f.s->exec().writeExecStdin("req_none", protocol::ExecStdin{Bytes{"x"}, true});
  EXPECT_EQ(f.final("req_sleep")["payload"]["message"], "write command stdin: command stdin is not open");
  EXPECT_EQ(f.final("req_none")["payload"]["message"], "stdin target is not running");
  f.s->cancel("req_sleep");
  f.writer->waitFor("exec.result");
  int errors = 0;
  for (auto& e : f.of("req_sleep")) errors += e.type == "error";
  EXPECT_EQ(errors, 1) << "eof alone is accepted silently";
}

// Input for a command that stops reading waits for that command only: the
// caller (the connection's read loop) goes on, and a cancel still stops it.
TEST(ExecTest, InputForACommandThatDoesNotReadNeverHoldsUpTheCaller) {
  ScopedRunnerSettings settings;
  ExecFixture f;
  auto stuck = command("ignored");
  stuck.stdin_script = true;
  // The shell runs the sleep before it reads on, so the rest fills the pipe.
  stuck.stdin_data = Bytes{"echo started\nsleep 300\n#" + std::string(4 << 20, 'x') + "\n"};
  f.start("req_stuck", stuck);
  zorv::testing::eventually([&] { return !f.output("req_stuck", "stdout").empty(); }, 20s);
  ASSERT_EQ(f.output("req_stuck", "stdout"), "started\n");
  auto call = std::async(std::launch::async, [&] {
    f.s->exec().writeExecStdin("req_stuck", protocol::ExecStdin{Bytes{"echo more\n"}, true});
    // Waiting input is bounded: what goes beyond the limit is refused at once.
    f.s->exec().writeExecStdin("req_stuck", protocol::ExecStdin{Bytes{std::string(kMaxQueuedCommandInput, '#')}, false});
  });
  bool returned = call.wait_for(30s) == std::future_status::ready;
  f.s->cancel("req_stuck");
  EXPECT_TRUE(returned) << "exec.stdin waited for a command that does not read";
  auto result = protocol::decodePayload<protocol::ExecResult>(f.writer->waitFor("exec.result", 60s));
  EXPECT_TRUE(result.cancelled);
  // The refused piece is answered at once; the queued one fails once the
  // command's input is closed, before the result.
  std::vector<std::string> errors;
  auto sent = f.of("req_stuck");
  for (auto& e : sent) {
    if (e.type == "error") errors.push_back((*e.payload)["message"]);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "write command stdin: too much command input is waiting");
  EXPECT_TRUE(startsWith(errors[1], "write command stdin: ")) << errors[1];
  EXPECT_EQ(sent.back().type, "exec.result");
}

TEST(ExecTest, CancelAndTimeout) {
  ScopedRunnerSettings settings;
  ExecFixture f;
  f.start("req_cancel", command("sleep 30"));
  f.waitReady("req_cancel");
  f.s->cancel("req_cancel");
  Json cancelled = f.final("req_cancel")["payload"];
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_FALSE(cancelled.contains("timed_out"));
  EXPECT_FALSE(cancelled.contains("error"));

  auto limited = command("sleep 30");
  limited.timeout_ms = 200;
  f.start("req_timeout", limited);
  Json timed_out = f.final("req_timeout")["payload"];
  EXPECT_EQ(timed_out["cancelled"], true);
  EXPECT_EQ(timed_out["timed_out"], true);
  EXPECT_EQ(timed_out["error"], "context deadline exceeded");
  EXPECT_LT(timed_out["duration_ms"].get<int64_t>(), 10000);

  // Receipts keep only the fixed error text.
  for (const auto& o : f.agent.agent->outcomes()->pending()) {
    if (o.request_id == "req_timeout") {
      EXPECT_EQ(o.result->error, "remote command reported an error");
    }
  }
  // Nothing was left behind, so no evidence was recorded.
  EXPECT_FALSE(f.s->evidence().state().failed);
}

// As over a remote shell, a command's outcome waits while a process it
// started still holds its output, and stopping the command ends that
// process too. One that lets go of its output is answered when the command
// exits, and leaves evidence that the claim's cleanup ends or reports.
TEST(ExecTest, WhatACommandLeavesRunningIsAwaitedOrKeptAsEvidence) {
  ScopedRunnerSettings settings;
  ExecFixture f;
  f.start("req_held", command("sleep infinity & echo $!"));
  ASSERT_TRUE(zorv::testing::eventually([&] { return !f.output("req_held", "stdout").empty(); }));
  int holder = std::stoi(f.output("req_held", "stdout"));
  // Whatever the test's outcome, its sleeps end with it.
  struct KillSleeps {
    std::vector<int> pids;
    ~KillSleeps() {
      for (int pid : pids) {
        const std::string cmdline = zorv::testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.starts_with("sleep")) ::kill(pid, SIGKILL);
      }
    }
  } sleeps{{holder}};
  f.waitReady("req_held");
  int shell = 0;
  for (const auto& e : f.of("req_held")) {
    if (e.type == "exec.ready") shell = (*e.payload)["pid"];
  }
  ASSERT_TRUE(zorv::testing::eventually([&] {
    auto st = remoteexec::readProcStat(shell);
    return !st || st->state == 'Z';
  })) << "the shell has exited";
  f.s->cancel("req_held");
  Json held = f.final("req_held")["payload"];
  EXPECT_EQ(held["cancelled"], true) << "answered while its output was held";
  EXPECT_EQ(held["exit_code"], 0);
  auto st = remoteexec::readProcStat(holder);
  EXPECT_FALSE(st && st->state != 'Z') << "the stop left the holder of the output running";
  EXPECT_FALSE(f.s->evidence().state().failed);

  f.start("req_left", command("sleep infinity >/dev/null 2>&1 & echo $!"));
  Json left = f.final("req_left")["payload"];
  EXPECT_EQ(left["exit_code"], 0);
  EXPECT_FALSE(left.contains("cancelled"));
  int sleeper = std::stoi(f.output("req_left", "stdout"));
  sleeps.pids.push_back(sleeper);
  auto state = f.s->evidence().state();
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(state.unverified_pids, std::vector<std::int64_t>{sleeper});
  ASSERT_EQ(state.command_cleanup_ids.size(), 1u);
  EXPECT_FALSE(f.s->commandCleanupReconciled());
  // The claim's cleanup ends it: it is still the process recorded.
  auto& jobs = f.agent.agent->jobs();
  auto outcome = jobs.cleanupSession();
  EXPECT_TRUE(outcome.verified) << formatIntList(outcome.remaining);
  st = remoteexec::readProcStat(sleeper);
  EXPECT_FALSE(st && st->state != 'Z') << "the cleanup left what the command left running";
  EXPECT_TRUE(f.s->commandCleanupReconciled());
}

// A time limit from the parent beyond what the clock holds is no limit:
// the command neither aborts the agent nor times out at once.
TEST(ExecTest, HugeTimeoutsMeanNoLimit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t cases[] = {kMax, 9300000000000, kMax / 1000000 + 1, kMax / 1000000, kMax / 1000000 - 1000};
  ExecFixture f;
  int n = 0;
  for (std::int64_t ms : cases) {
    auto req = command("echo ok");
    req.timeout_ms = ms;
    std::string id = "req_huge_" + std::to_string(n++);
    f.start(id, req);
    Json result = f.final(id);
    EXPECT_EQ(result["type"], "exec.result") << ms;
    EXPECT_EQ(result["payload"], Json::parse(R"({"exit_code":0,"duration_ms":)" +
                                             std::to_string(result["payload"].value("duration_ms", 0)) + "}"))
        << ms;
    EXPECT_EQ(f.output(id, "stdout"), "ok\n") << ms;

    protocol::JobStart job;
    job.argv = std::vector<std::string>{"sh", "-c", "exit 0"};
    job.timeout_ms = ms;
    auto record = f.agent.agent->jobs().start(f.agent.dir / "home", job);
    protocol::JobRecord done;
    zorv::testing::eventually([&] {
      done = f.agent.agent->jobs().inspect(record.id);
      return done.status != "running";
    });
    EXPECT_EQ(done.status, "exited") << ms;
    EXPECT_FALSE(done.timed_out) << ms;
  }
}

// A negative time limit is no limit, as 0 is: a command that waits until
// the test lets it go, which a deadline already passed would have ended,
// still runs to its end.
TEST(ExecTest, NegativeTimeoutsMeanNoLimit) {
  ExecFixture f;
  const std::string gate = f.agent.dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Lets the command waiting at the gate go on; false until one waits there.
  auto open_gate = [&] {
    return zorv::testing::eventually([&] {
      int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return false;
      bool sent = ::write(fd, "go\n", 3) == 3;
      ::close(fd);
      return sent;
    });
  };
  int n = 0;
  for (std::int64_t ms : {std::int64_t{-1}, std::int64_t{-5000}, std::numeric_limits<std::int64_t>::min()}) {
    auto req = command("read go < " + gate + "; echo ran");
    req.timeout_ms = ms;
    std::string id = "req_negative_" + std::to_string(n++);
    f.start(id, req);
    ASSERT_TRUE(open_gate()) << "the command never waited at the gate: " << ms;
    Json result = f.final(id);
    EXPECT_EQ(result["payload"], Json::parse(R"({"exit_code":0,"duration_ms":)" +
                                             std::to_string(result["payload"].value("duration_ms", 0)) + "}"))
        << ms;
    EXPECT_EQ(f.output(id, "stdout"), "ran\n") << ms;

    protocol::JobStart job;
    job.argv = std::vector<std::string>{"sh", "-c", "read go < " + gate};
    job.timeout_ms = ms;
    auto record = f.agent.agent->jobs().start(f.agent.dir / "home", job);
    ASSERT_TRUE(open_gate()) << "the job never waited at the gate: " << ms;
    protocol::JobRecord done;
    EXPECT_TRUE(zorv::testing::eventually([&] {
      done = f.agent.agent->jobs().inspect(record.id);
      return done.status != "running";
    }));
    EXPECT_EQ(done.status, "exited") << ms;
    EXPECT_EQ(done.exit_code, 0) << ms;
    EXPECT_FALSE(done.timed_out) << ms;
  }
  EXPECT_TRUE(zorv::testing::eventually([&] { return f.agent.agent->commandSlots()->held() == 0; }));
}

TEST(ExecTest, SlotsAndDuplicateAdmission) {
  ExecFixture f(1);
  f.start("req_long", command("sleep 30"));
  f.waitReady("req_long");

  f.start("req_second", command("true"));
  EXPECT_EQ(f.final("req_second")["payload"],
            Json::parse(R"({"exit_code":-1,"duration_ms":0,"error":"maximum of 1 concurrent commands reached"})"));

  // The same command again, even from another claim, is refused before a slot is looked at.
  f.s->exec().outcome_route = ExecFixture::route("session_2");
  f.start("req_long", command("true"));
  f.s->exec().outcome_route = ExecFixture::route("session_1");
  auto errors = f.of("req_long");
  ASSERT_EQ(errors.back().type, "error");
  EXPECT_EQ((*errors.back().payload)["message"],
            "retain command outcome before execution: command was already admitted; reconcile its original "
            "outcome instead of replaying");
  EXPECT_EQ(f.agent.agent->commandSlots()->held(), 1);

  // An identity that the store refuses.
  f.start("req.bad", command("true"));
  EXPECT_EQ(f.final("req.bad")["payload"]["message"],
            "retain command outcome before execution: invalid command outcome identity");

  f.s->cancel("req_long");
  f.final("req_long");
  zorv::testing::eventually([&] { return f.agent.agent->commandSlots()->held() == 0; }, 2500ms);
  EXPECT_EQ(f.agent.agent->commandSlots()->held(), 0);
  std::set<std::string> retained;
  for (const auto& o : f.agent.agent->outcomes()->pending()) retained.insert(o.request_id);
  EXPECT_EQ(retained, (std::set<std::string>{"req_long", "req_second"}));
}

TEST(ExecTest, RegisteredDuplicateKeepsTheReservation) {
  ExecFixture f;
  ASSERT_TRUE(f.s->register_("req_taken"));
  f.start("req_taken", command("true"));
  auto sent = f.of("req_taken");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "error");
  EXPECT_EQ((*sent[0].payload)["message"], "request id is already running");
  EXPECT_EQ(f.agent.agent->commandSlots()->held(), 0);
  EXPECT_EQ(f.agent.agent->outcomes()->size(), 1u);
  EXPECT_TRUE(f.agent.agent->outcomes()->pending().empty()) << "reserved without a result";
  f.s->unregister("req_taken");
}

TEST(ExecTest, StopThatLeavesAProcessRecordsEvidence) {
  // The runner's result for a stop it could not verify; no process is
  // involved, so nothing outside the test can be signalled.
  ExecFixture f;
  remoteexec::Result stuck;
  stuck.pid = 4242;
  stuck.exit_code = -1;
  stuck.duration = 1500ms;
  stuck.cancelled = true;
  stuck.timed_out = true;
  stuck.process_tree = {{4242, 4241, "sh -c x", 77, 0, ""}, {4243, 4242, "sleep 30", 78, 0, ""}};
  stuck.remaining_pids = {4243};
  auto retain = [](ExecFixture& on, const remoteexec::Result& r) {
    on.s->evidence().retainCommand(r, on.agent.agent->jobs(), on.agent.agent->logger());
  };
  retain(f, stuck);
  stuck.remaining_pids = {4250};
  retain(f, stuck);

  auto state = f.s->evidence().state();
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(state.unverified_pids, (std::vector<std::int64_t>{4243, 4250}));
  EXPECT_FALSE(state.identity_missing);
  std::vector<std::string> ids = state.command_cleanup_ids;
  ASSERT_EQ(ids.size(), 2u);
  auto record = f.agent.agent->jobs().inspect(ids[0]);
  EXPECT_EQ(record.reason, "command-cleanup");
  EXPECT_EQ(record.status, "cancelled");
  EXPECT_TRUE(record.timed_out);
  EXPECT_EQ(record.pid, 4242);
  EXPECT_EQ(record.remaining_pids, std::vector<std::int64_t>{4243});
  EXPECT_FALSE(record.termination_verified);
  EXPECT_FALSE(f.s->commandCleanupReconciled());

  // A verified or uncancelled result leaves no evidence.
  ExecFixture clean;
  remoteexec::Result verified = stuck;
  verified.termination_verified = true;
  verified.remaining_pids.clear();
  retain(clean, verified);
  remoteexec::Result exited;
  retain(clean, exited);
  EXPECT_FALSE(clean.s->evidence().state().failed);
  EXPECT_TRUE(clean.s->evidence().state().command_cleanup_ids.empty());
}

// An agent that starts again finishes every command an earlier run admitted
// but never ended, and stops that command's process group only while the
// group is still the command's: its leader has the recorded start in the
// recorded boot.
TEST(ExecTest, RestartFinishesAbandonedOutcomes) {
  AgentFixture f;
  auto sleeper = [] {
    return remoteexec::start({.argv = {"/bin/sh", "-c", "exec sleep 600"}, .workspace = "/"}, [](auto, auto) {});
  };
  auto running = sleeper();  // still the command's: stopped
  auto reused = sleeper();   // its pid came back with another start time: left alone
  auto rebooted = sleeper();  // the same pid and start ticks after a reboot: left alone
  auto ticks = [](int pid) { return remoteexec::readProcStat(pid).value().start_ticks; };
  auto route = [](const std::string& request_id) {
    protocol::Envelope r = ExecFixture::route("session_1");
    r.request_id = request_id;
    return r;
  };
  CommandOutcomeStore& earlier = *f.agent->outcomes();
  struct Case {
    std::string request_id;
    std::int64_t group;
    std::uint64_t start_ticks;
    std::string boot_id;
    bool stopped;
  } cases[] = {
      {"req_running", running->pid(), ticks(running->pid()), remoteexec::bootId(), true},
      {"req_reused", reused->pid(), ticks(reused->pid()) + 1, remoteexec::bootId(), false},
      {"req_rebooted", rebooted->pid(), ticks(rebooted->pid()), "another-boot", false},
      {"req_no_boot", rebooted->pid(), ticks(rebooted->pid()), "", false},
      {"req_no_group", 0, 0, "", false},
  };
  for (const auto& c : cases) {
    earlier.reserve(route(c.request_id));
    if (c.group != 0) earlier.recordProcess(route(c.request_id), c.group, c.start_ticks, c.boot_id);
  }
  earlier.reserve(route("req_finished"));
  earlier.complete(route("req_finished"), protocol::ExecResult{0, 12, false, false, ""});

  f.build();  // the agent starts again

  std::map<std::string, protocol::ExecResult> results;
  for (const auto& o : f.agent->outcomes()->pending()) results[o.request_id] = *o.result;
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results["req_finished"], (protocol::ExecResult{0, 12, false, false, ""}));
  // Each may have run, whether or not its group was still there to stop:
  // none reads as a command refused before it started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_id);
    protocol::ExecResult r = results[c.request_id];
    EXPECT_FALSE(protocol::isRefusal(r));
    EXPECT_GE(r.duration_ms, 1);
    r.duration_ms = 0;
    EXPECT_EQ(r, (protocol::ExecResult{-1, 0, c.stopped, false, kAgentRestartedMessage}));
  }
  EXPECT_TRUE(f.agent->outcomes()->unfinished().empty());
  // The stopped command ends by a signal; the other is still running.
  auto ended = running->wait(Context().withTimeout(20s), 0ns);
  EXPECT_FALSE(ended.cancelled) << "the restart did not stop the command's group";
  EXPECT_TRUE(remoteexec::readProcStat(reused->pid()).has_value());
  EXPECT_TRUE(remoteexec::readProcStat(rebooted->pid()).has_value()) << "a leader of another boot was stopped";
  Context stop;
  stop.cancel();
  reused->wait(stop, 0ns);
  rebooted->wait(stop, 0ns);
}

TEST(ExecTest, DamagedOutcomeStoreStopsStartUp) {
  AgentFixture f;
  std::ofstream(f.dir / "data/command-outcomes/0123.json") << R"({"fleet_id":"fleet_1"})";
  try {
    f.build();
    ADD_FAILURE() << "the agent started";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "open v12 command outcomes: invalid retained command outcome identity");
  }
}

// The artifact store opens first: with both stores damaged, start-up names
// the artifact store.
TEST(ExecTest, ArtifactStoreOpensBeforeTheOutcomeStore) {
  AgentFixture f;
  std::filesystem::remove_all(f.dir / "data/artifacts");
  std::ofstream(f.dir / "data/artifacts") << "not a folder";
  std::ofstream(f.dir / "data/command-outcomes/0123.json") << R"({"fleet_id":"fleet_1"})";
  try {
    f.build();
    ADD_FAILURE() << "the agent started";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("open v12 artifact store: ")) << e.what();
  }
}

}  // namespace
}  // namespace zorv::agent
