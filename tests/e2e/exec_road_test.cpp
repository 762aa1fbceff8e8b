// The exec road with every process real: `zorv exec` through `zorv parent
// run`, relay-sim and `zorv client run`; a lost relay connection that leaves
// a receipt instead of a replay; and session release that ends only with
// verified cleanup.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/frozen_process.h"
#include "support/fleet.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv {
namespace {

using testing::eventually;
using testing::Fleet;
using testing::slurp;

// The request named by exec's lost-outcome message; empty when there is none.
std::string lostRequestID(const std::string& err, const std::string& cause_pattern = "") {
  std::string request_id;
  RE2::PartialMatch(err, R"(^error: exec outcome unknown \(request_id=([A-Za-z0-9_-]+)\): )" + cause_pattern,
                    &request_id);
  return request_id;
}

// The request's status once its receipt says it completed.
Json completedStatus(const Fleet& fleet, const std::string& request_id) {
  Json status;
  bool completed = eventually([&] {
    auto r = fleet.runParent({"--json", "operation", "status", request_id});
    if (r.code != 0) return false;
    status = parseJson(r.out);
    return status["status"] == "completed";
  });
  EXPECT_TRUE(completed) << dumpJson(status);
  return status;
}

std::string claimBox(const Fleet& fleet) {
  auto claimed = fleet.runParent({"--json", "session", "claim", Fleet::kClientNames[0]});
  EXPECT_EQ(claimed.code, 0) << claimed.err;
  return parseJson(claimed.out)["session"]["id"].get<std::string>();
}

TEST(ExecRoad, OutputStreamsAndExitCode) {
  Fleet fleet;
  claimBox(fleet);
  auto text = fleet.runParent({"exec", Fleet::kClientNames[0], "--", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(text.code, 7) << text.err;
  EXPECT_EQ(text.out, "out\n");
  EXPECT_EQ(text.err, "err\n");

  auto json = fleet.runParent({"--json", "exec", Fleet::kClientIDs[0], "--", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(json.code, 7);
  EXPECT_EQ(json.err, "{\"error\":\"remote command exited with code 7\",\"type\":\"error\"}\n");
  std::vector<std::string> types;
  std::string request_id;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    Json e = parseJson(line);
    types.push_back(e["type"]);
    if (request_id.empty()) request_id = e["request_id"];
    EXPECT_EQ(e["request_id"], request_id);
  }
  ASSERT_GE(types.size(), 2u) << json.out;
  EXPECT_NE(std::find(types.begin(), types.end(), "exec.ready"), types.end());
  EXPECT_EQ(types.back(), "exec.result");

  // Standard input as the script, run by sh.
  auto script = fleet.runParent({"exec", "--stdin", Fleet::kClientNames[0]}, {.stdin_text = "echo from-stdin\n"});
  EXPECT_EQ(script.code, 0) << script.err;
  EXPECT_EQ(script.out, "from-stdin\n");
}

// What never reached a client is said to be so, with the next step; the
// relay's receipts prove it. Nothing runs, so nothing is left to query.
TEST(ExecRoad, RequestsThatNeverReachedAClient) {
  Fleet fleet;
  std::string box = Fleet::kClientNames[0];
  auto unclaimed = fleet.runParent({"exec", box, "--", "echo ran >> runs"});
  EXPECT_EQ(unclaimed.code, 1);
  EXPECT_EQ(unclaimed.err.rfind("error: exec did not reach client \"" + box + "\": ", 0), 0u) << unclaimed.err;
  EXPECT_NE(unclaimed.err.find("; claim it with `zorv session claim " + box + "`, then run the command again\n"),
            std::string::npos)
      << unclaimed.err;

  auto unknown = fleet.runParent({"exec", "nobody", "--", "true"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "error: exec did not reach client \"nobody\": client \"nobody\" was not found; see the enrolled clients "
            "with `zorv clients`\n");
  EXPECT_FALSE(std::filesystem::exists(fleet.clientHome() + "/runs"));
}

TEST(ExecRoad, LostConnectionLeavesAReceiptNotAReplay) {
  Fleet fleet;
  claimBox(fleet);
  // The command marks its start, waits until the drop has ended the caller,
  // and counts its runs.
  const std::string go = fleet.clientHome() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  testing::ZorvProcess exec(
      {"exec", Fleet::kClientNames[0], "--", "echo started; cat go > /dev/null; echo ran >> runs; exit 5"},
      fleet.parentEnv(), fleet.dir(), {.cwd = fleet.parentHome()});
  ASSERT_TRUE(eventually([&] { return exec.out().find("started") != std::string::npos; })) << exec.err();
  fleet.relay().admin("POST", "/admin/drop", {{"machine_id", Fleet::kParentID}});
  ASSERT_EQ(exec.wait(std::chrono::seconds(60)), 1) << exec.err();
  std::string request_id = lostRequestID(exec.err());
  ASSERT_FALSE(request_id.empty()) << exec.err();
  EXPECT_NE(exec.err().find("query `zorv operation status " + request_id + "`"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return testing::releaseFifoReader(go); }));

  // The client finishes and retains its receipt; reading it runs nothing again.
  std::string runs = fleet.clientHome() + "/runs";
  Json status = completedStatus(fleet, request_id);
  EXPECT_EQ(status["request_id"], request_id);
  EXPECT_EQ(status["parent_id"], Fleet::kParentID);
  EXPECT_EQ(status["receipt"]["result"]["exit_code"], 5);
  auto text = fleet.runParent({"operation", "status", request_id});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Client reported exit=5; timed_out=false; cancelled=false; has_error=false"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(slurp(runs), "ran\n");
}

TEST(ExecRoad, KilledClientAgentEndsTheCallerAndItsRestartSettlesTheOutcome) {
  Fleet fleet({.parent_args = {"--fleet-watch-period", "200ms"}});
  claimBox(fleet);
  testing::ZorvProcess exec({"exec", Fleet::kClientNames[0], "--", "echo $$; exec sleep 600"}, fleet.parentEnv(),
                            fleet.dir(), {.cwd = fleet.parentHome()});
  ASSERT_TRUE(eventually([&] { return exec.out().find('\n') != std::string::npos; })) << exec.err();
  std::string remote_pid = exec.out().substr(0, exec.out().find('\n'));
  ASSERT_TRUE(eventually([&] { return slurp("/proc/" + remote_pid + "/cmdline").rfind("sleep", 0) == 0; }));

  fleet.clientDaemon()->signal(SIGKILL);
  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(exec.wait(std::chrono::seconds(60)), 1) << exec.err();
  // The daemon watches the fleet while anything waits.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(15));
  std::string request_id = lostRequestID(exec.err());
  ASSERT_FALSE(request_id.empty()) << exec.err();
  EXPECT_NE(exec.err().find("client \"box\" was lost (offline or no longer claimed by this parent) before request " +
                            request_id + " ended; do not replay automatically"),
            std::string::npos)
      << exec.err();
  EXPECT_TRUE(testing::processAlive(std::stoll(remote_pid))) << "nothing has stopped the orphaned command yet";

  // The agent that starts again settles the outcome as lost and stops the
  // command it had left running.
  fleet.startClient();
  Json status = completedStatus(fleet, request_id);
  EXPECT_EQ(status["receipt"]["result"]["exit_code"], -1);
  EXPECT_EQ(status["receipt"]["result"]["cancelled"], true);
  EXPECT_EQ(status["receipt"]["result"]["has_error"], true);
  EXPECT_TRUE(eventually([&] { return !testing::processAlive(std::stoll(remote_pid)); })) << "the restart left the command running";
  auto text = fleet.runParent({"operation", "status", request_id});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Client reported exit=-1; timed_out=false; cancelled=true; has_error=true"),
            std::string::npos)
      << text.out;
}

// A command cut off by its agent's death may well go on and do its work
// while no agent runs: the receipt that the restarted agent settles never
// reads as a command that did not run.
TEST(ExecRoad, ACommandThatEndedWhileItsAgentWasDeadNeverReadsAsRefused) {
  Fleet fleet({.parent_args = {"--fleet-watch-period", "200ms"}});
  claimBox(fleet);
  // The command waits on a FIFO until the test lets it finish.
  const std::string go = fleet.dir() + "/go", ran = fleet.dir() + "/ran";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  testing::ZorvProcess exec(
      {"exec", Fleet::kClientNames[0], "--", "echo started; cat " + go + " > /dev/null; echo yes > " + ran},
      fleet.parentEnv(), fleet.dir(), {.cwd = fleet.parentHome()});
  ASSERT_TRUE(eventually([&] { return exec.out() == "started\n"; })) << exec.err();
  fleet.clientDaemon()->signal(SIGKILL);
  ASSERT_EQ(exec.wait(std::chrono::seconds(60)), 1) << exec.err();
  const std::string request_id = lostRequestID(exec.err());
  ASSERT_FALSE(request_id.empty()) << exec.err();
  ASSERT_TRUE(eventually([&] { return testing::releaseFifoReader(go); }));
  ASSERT_TRUE(eventually([&] { return slurp(ran) == "yes\n"; }));

  fleet.startClient();
  Json status = completedStatus(fleet, request_id);
  EXPECT_EQ(status["receipt"]["result"]["exit_code"], -1);
  EXPECT_EQ(status["receipt"]["result"]["cancelled"], false);
  EXPECT_EQ(status["receipt"]["result"]["has_error"], true);
  auto text = fleet.runParent({"operation", "status", request_id});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Client reported exit=-1; timed_out=false; cancelled=false; has_error=true"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.err.find("Nothing ran"), std::string::npos) << text.err;
}

// Ctrl-C names the request, so its outcome can still be looked up.
TEST(ExecRoad, InterruptedExecNamesItsRequest) {
  Fleet fleet;
  claimBox(fleet);
  testing::ZorvProcess exec({"exec", Fleet::kClientNames[0], "--", "echo started; exec sleep 600"}, fleet.parentEnv(),
                            fleet.dir(), {.cwd = fleet.parentHome()});
  ASSERT_TRUE(eventually([&] { return exec.out().find("started") != std::string::npos; })) << exec.err();
  exec.signal(SIGINT);
  ASSERT_EQ(exec.wait(std::chrono::seconds(60)), 1) << exec.err();
  std::string request_id = lostRequestID(exec.err(), "interrupted; ");
  ASSERT_EQ(request_id.rfind("req_", 0), 0u) << exec.err();
  // The daemon saw the caller leave and cancelled the command.
  EXPECT_EQ(completedStatus(fleet, request_id)["receipt"]["result"]["cancelled"], true);
}

// Started with its standard input closed, exec reads no script from a
// descriptor it opened for itself: the input is empty and the command goes on
// to its next step, here the missing enrollment.
TEST(ExecRoad, ClosedStandardInputReadsAsEmpty) {
  testing::TempDir dir;
  testing::ChildProcess exec({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", ZORV_BINARY_DIR "/zorv", "exec", "--stdin", "box"},
                             dir.path(),
                             {{"HOME", dir.path()}, {"ZORV_CONFIG_DIR", dir / "config"}, {"ZORV_CREDENTIAL_BACKEND", "file"}});
  ASSERT_EQ(exec.wait(std::chrono::seconds(30)), 1) << exec.err();
  EXPECT_EQ(exec.err(), "error: no ZORV v12 parent enrollment was found; run `zorv parent enroll`\n");
}

// Standard input that cannot be read (a directory here) fails the command
// that reads it, rather than passing for an empty input.
TEST(StandardInput, ReadFailureIsNotAnEmptyInput) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"exec", "--stdin", "box"}, "error: read stdin: input/output error\n"},
      {{"job", "cleanup-report", "-"}, "error: could not read local job record\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testing::ZorvProcess p(c.args, {{"HOME", dir.path()}, {"ZORV_CONFIG_DIR", dir / "config"}}, dir.path(),
                           {.stdin_path = dir.path()});
    ASSERT_EQ(p.wait(std::chrono::seconds(30)), 1) << p.err();
    EXPECT_EQ(p.err(), c.err);
  }
}

// Kills the sleep a test's remote command left, should the test end before
// the agent did.
// Ends what a test left running: the process, while it still runs program,
// and its group, which it keeps from being reused while it lives.
struct KillLeftover {
  std::int64_t pid = 0;
  std::string program;
  ~KillLeftover() {
    if (pid <= 0 || !slurp("/proc/" + std::to_string(pid) + "/cmdline").starts_with(program)) return;
    if (auto st = readProcStat(static_cast<int>(pid))) ::kill(-st->pgrp, SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// What a command leaves running belongs to the claim, and the claim's end
// stops it: a process that holds the command's output keeps the command
// running, as over ssh, and stops with it; one that let go of the output,
// in the command's group or in a session of its own, is ended by the
// cleanup, also one that keeps starting children while it is ended. Either
// way the release is verified, and the client serves the next claim at once.
TEST(ExecRoad, TheClaimsEndStopsWhatItsCommandsLeftRunning) {
  Fleet fleet;
  struct Case {
    const char* name;
    const char* command;
    const char* program;  // what the leftover runs
    bool held;
  } cases[] = {
      {"holds the output", "sleep 300 & echo $!", "sleep", true},
      {"in the group", "sleep 300 >/dev/null 2>&1 & echo $!", "sleep", false},
      {"in a session of its own", "setsid sleep 300 >/dev/null 2>&1 & echo $!", "sleep", false},
      {"keeps starting children", "sh -c 'while :; do sleep 1; done' >/dev/null 2>&1 & echo $!", "sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claimBox(fleet);
    testing::ZorvProcess exec({"exec", Fleet::kClientNames[0], "--", c.command}, fleet.parentEnv(), fleet.dir(),
                              {.cwd = fleet.parentHome()});
    ASSERT_TRUE(eventually([&] { return exec.out().find('\n') != std::string::npos; })) << exec.err();
    KillLeftover left{std::stoll(exec.out()), c.program};
    if (!c.held) {
      ASSERT_EQ(exec.wait(std::chrono::seconds(60)), 0) << exec.err();
    }
    const std::string cmdline = "/proc/" + std::to_string(left.pid) + "/cmdline";
    ASSERT_TRUE(eventually([&] { return slurp(cmdline).starts_with(c.program); }));
    auto st = readProcStat(static_cast<int>(left.pid));
    ASSERT_TRUE(st.has_value());
    const int group = st->pgrp;

    auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
    ASSERT_EQ(released.code, 0) << released.err << released.out;
    EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
    EXPECT_FALSE(testing::processAlive(left.pid)) << "the command's leftover outlived a verified release";
    EXPECT_TRUE(eventually([&] { return testing::liveGroupMembers(group).empty(); }))
        << "what the leftover started outlived a verified release";
    if (c.held) {
      EXPECT_NE(exec.wait(std::chrono::seconds(60)), -1) << "the command outlived the release";
    }

    claimBox(fleet);
    auto next = fleet.runParent({"exec", Fleet::kClientNames[0], "--", "true"});
    EXPECT_EQ(next.code, 0) << next.err;
    ASSERT_EQ(fleet.runParent({"session", "release", Fleet::kClientNames[0]}).code, 0);
  }
}

// Every process of the client machine (zorv client run and what it started)
// carries the machine's configuration folder in its environment: it marks
// the test's own processes among everything else that runs.
std::string clientMark(const Fleet& fleet) { return "ZORV_CONFIG_DIR=" + fleet.clientConfigDir(); }

bool marked(int pid, const std::string& mark) {
  std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, mark) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string commandLine(int pid) {
  std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  return cmd;
}

// The live processes that carry mark and run exactly command.
std::vector<int> runningWith(const std::string& mark, const std::string& command) {
  std::vector<int> found;
  for (int pid : listPids()) {
    if (testing::processAlive(pid) && commandLine(pid) == command && marked(pid, mark)) found.push_back(pid);
  }
  return found;
}

// The live processes of the client machine that run exactly command.
std::vector<int> clientProcesses(const Fleet& fleet, const std::string& command) {
  return runningWith(clientMark(fleet), command);
}

// Neither gone nor stopped.
bool runsOn(int pid) {
  auto st = readProcStat(pid);
  return st && st->state != 'Z' && st->state != 'X' && st->state != 'T' && st->state != 't';
}

// Ends every process of the client machine when the test is done, also a
// client agent started from a claim's command or job, which no one else
// knows: nothing the test started outlives it, and nothing else is touched.
struct EndClientMachine {
  std::string mark;
  ~EndClientMachine() {
    for (int round = 0; round < 10; ++round) {
      bool any = false;
      for (int pid : listPids()) {
        if (pid > 1 && pid != ::getpid() && testing::processAlive(pid) && marked(pid, mark)) {
          ::kill(pid, SIGKILL);
          any = true;
        }
      }
      if (!any) return;
      eventually([&] {
        for (int pid : listPids()) {
          if (testing::processAlive(pid) && marked(pid, mark)) return false;
        }
        return true;
      });
    }
  }
};

int clientHellos(Fleet& fleet) {
  int n = 0;
  for (const auto& m : fleet.sentOfType(Fleet::kClientIDs[0], "hello")) n += m.is_object();
  return n;
}

// Whether a client agent that the test did not start came online: the relay
// has a hello after the first `before` and lists the client online.
bool clientCameBack(Fleet& fleet, int before) {
  return eventually(
      [&] {
        if (clientHellos(fleet) <= before) return false;
        const Json state = fleet.relay().admin("GET", "/admin/state");
        for (const auto& m : state["machines"]) {
          if (m.value("id", "") == Fleet::kClientIDs[0]) return m.value("online", false);
        }
        return false;
      },
      testing::kFleetStartTimeout);
}

// What a command or job leaves that left its group (a child in a session
// of its own, a grandchild whose parent is gone), also a process that such
// a leftover starts after the command answered, is the claim's. An agent
// killed and started again, or stopped and started, still ends all of it at
// the claim's end, and the release is verified only then; also when the
// release came while the agent was down and the relay sends the cleanup
// again once it is back. Processes of the same user that run the same
// command lines but were started outside zorv are never touched.
TEST(ExecRoad, TheClaimsEndFindsWhatItsCommandsLeftAfterTheAgentRestarts) {
  Fleet fleet;
  EndClientMachine end{clientMark(fleet)};
  // The last one leaves its group and session, and the command ends only
  // once it has: only what the agent adopted names it.
  const std::string fifo = fleet.clientHome() + "/left";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string command =
      "sleep 2001 >/dev/null 2>&1 & setsid sleep 2002 >/dev/null 2>&1 & "
      "sh -c 'sleep 2003 & sleep 2004' >/dev/null 2>&1 & "
      "setsid sh -c 'echo > " + fifo + "; exec sleep 2005' >/dev/null 2>&1 & read x < " + fifo;
  // Leftovers that start what outlives them once the test opens their gate,
  // after the command answered (the job runs on): nothing of the agent's
  // sees those start.
  auto gate = [&](const std::string& name) {
    const std::string path = fleet.clientHome() + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  };
  auto gated = [](const std::string& gate_path, const std::string& what) {
    return "(read x < " + gate_path + "; " + what + " >/dev/null 2>&1 &) >/dev/null 2>&1 &";
  };
  const std::string late = "setsid sleep 4226118";
  const std::string late_job = "setsid sleep 4226119";
  // The loop's own pause is how it respawns, not a wait of the test.
  const std::string respawn = "while :; do setsid sleep 4226121 >/dev/null 2>&1 & sleep 1; done";
  const std::string loop = "setsid sh -c '" + respawn + "'";
  struct Case {
    const char* name;
    std::string command;
    bool job;
    std::string gate;  // opened once the command answered; "" for none
    // What runs once the leftovers are all there.
    std::vector<std::string> leftovers;
    int signal;
    bool release_while_down;
  };
  const std::string gates[] = {gate("gate-late-kill"), gate("gate-late-term"), gate("gate-job"), gate("gate-loop")};
  const Case cases[] = {
      {"kill -9", command, false, "", {"sleep 2001", "sleep 2002", "sleep 2003", "sleep 2004", "sleep 2005"},
       SIGKILL, false},
      {"SIGTERM", command, false, "", {"sleep 2001", "sleep 2002", "sleep 2003", "sleep 2004", "sleep 2005"},
       SIGTERM, false},
      {"released while down", command, false, "",
       {"sleep 2001", "sleep 2002", "sleep 2003", "sleep 2004", "sleep 2005"}, SIGKILL, true},
      {"started after the command answered, kill -9", gated(gates[0], late), false, gates[0], {"sleep 4226118"},
       SIGKILL, false},
      {"started after the command answered, SIGTERM", gated(gates[1], late), false, gates[1], {"sleep 4226118"},
       SIGTERM, false},
      {"started after the job answered", gated(gates[2], late_job) + " exec sleep 4226120", true, gates[2],
       {"sleep 4226120", "sleep 4226119"}, SIGKILL, false},
      {"a respawning loop, released while down", gated(gates[3], loop), false, gates[3],
       {"sh -c " + respawn, "sleep 4226121"}, SIGKILL, true},
  };
  // Lets a gated leftover go on once its reader waits at the gate.
  auto openGate = [](const std::string& gate_path) {
    return eventually([&] { return testing::releaseFifoReader(gate_path); });
  };

  // The same command lines, run by the same user outside zorv.
  const std::string outside_mark = "ZORV_TEST_OUTSIDE=" + fleet.dir();
  EndClientMachine end_outside{outside_mark};
  std::vector<std::unique_ptr<testing::ChildProcess>> outside_starters;
  const std::string outside_gates[] = {gate("gate-outside-late"), gate("gate-outside-job"),
                                       gate("gate-outside-loop")};
  const std::string outside_runs[] = {gated(outside_gates[0], late),
                                      gated(outside_gates[1], late_job) + " exec sleep 4226120",
                                      gated(outside_gates[2], loop)};
  for (size_t i = 0; i < std::size(outside_runs); ++i) {
    outside_starters.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", outside_runs[i]}, fleet.dir(),
        std::map<std::string, std::string>{{"ZORV_TEST_OUTSIDE", fleet.dir()}}));
    ASSERT_TRUE(openGate(outside_gates[i]));
  }
  const std::vector<std::string> outside_programs = {"sleep 4226118", "sleep 4226119", "sleep 4226120",
                                                     "sh -c " + respawn};
  auto outside = [&](const std::string& program) { return runningWith(outside_mark, program); };
  for (const auto& program : outside_programs) {
    ASSERT_TRUE(eventually([&] { return !outside(program).empty(); })) << program << " did not start outside zorv";
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = claimBox(fleet);
    testing::RunResult ran;
    if (c.job) {
      ran = fleet.runParent({"job", "start", Fleet::kClientNames[0], "--", "sh", "-c", c.command});
    } else {
      ran = fleet.runParent({"exec", Fleet::kClientNames[0], "--", c.command});
    }
    ASSERT_EQ(ran.code, 0) << ran.err;
    if (!c.gate.empty()) {
      ASSERT_TRUE(openGate(c.gate));
    }
    for (const auto& program : c.leftovers) {
      ASSERT_TRUE(eventually([&] { return !clientProcesses(fleet, program).empty(); })) << program;
    }
    // The pause is the case: the agent is stopped soon after the last
    // leftover appeared, before it may have written down what it adopted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    fleet.clientDaemon()->signal(c.signal);
    ASSERT_GE(fleet.clientDaemon()->wait(testing::kFleetStopTimeout), 0);
    std::optional<testing::ZorvProcess> release;
    if (c.release_while_down) {
      release.emplace(std::vector<std::string>{"--json", "session", "release", session}, fleet.parentEnv(),
                      fleet.dir(), testing::ProcessIO{"/dev/null", fleet.parentHome()});
      ASSERT_TRUE(eventually([&] {
        auto status = fleet.runParent({"--json", "session", "status", session});
        return status.out.find("\"unverified-client-offline\"") != std::string::npos;
      }));
    }
    fleet.startClient();
    if (c.release_while_down) {
      ASSERT_TRUE(eventually([&] {
        auto status = fleet.runParent({"session", "status", session});
        return status.out.find(": released; termination_verified=true\n") != std::string::npos;
      })) << release->err();
    } else {
      auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
      ASSERT_EQ(released.code, 0) << released.err << released.out;
      EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
    }
    for (const auto& program : c.leftovers) {
      auto left = clientProcesses(fleet, program);
      EXPECT_TRUE(left.empty()) << program << " outlived a verified release";
      // Not left for the next case to find.
      for (int pid : left) ::kill(pid, SIGKILL);
    }
    for (const auto& program : outside_programs) {
      auto spared = outside(program);
      EXPECT_FALSE(spared.empty()) << program << " started outside zorv was ended";
      for (int pid : spared) EXPECT_TRUE(runsOn(pid)) << program << " started outside zorv was stopped";
    }

    claimBox(fleet);
    auto next = fleet.runParent({"exec", Fleet::kClientNames[0], "--", "true"});
    EXPECT_EQ(next.code, 0) << next.err;
    ASSERT_EQ(fleet.runParent({"session", "release", Fleet::kClientNames[0]}).code, 0);
  }
}

// An agent killed while a claim holds and a job runs ends, at its new start,
// what that job started, also what left the job's tree (its parent gone),
// and nothing else of the claim: a server that a command of the claim left
// runs on while the claim holds, and the claim's end ends it, verified.
TEST(ExecRoad, ARestartMidClaimEndsOnlyWhatCrashedWithIt) {
  Fleet fleet;
  EndClientMachine end{clientMark(fleet)};
  const char* box = Fleet::kClientNames[0];
  claimBox(fleet);
  auto served = fleet.runParent({"exec", box, "--", "setsid nohup sleep 4226130 >/dev/null 2>&1 &"});
  ASSERT_EQ(served.code, 0) << served.err;
  auto job = fleet.runParent(
      {"--json", "job", "start", box, "--", "sh", "-c", "(setsid sleep 4226131 >/dev/null 2>&1 &); exec sleep 4226132"});
  ASSERT_EQ(job.code, 0) << job.err;
  const std::string job_id = parseJson(job.out)["payload"]["id"].get<std::string>();
  int server = 0;
  ASSERT_TRUE(eventually([&] {
    auto found = clientProcesses(fleet, "sleep 4226130");
    server = found.size() == 1 ? found[0] : 0;
    return server > 0;
  }));
  const std::vector<std::string> of_job = {"sleep 4226131", "sleep 4226132"};
  for (const auto& program : of_job) {
    ASSERT_TRUE(eventually([&] { return !clientProcesses(fleet, program).empty(); })) << program;
  }
  // The job's id set by hand in the user's own shell, beside another
  // claim's mark or none: neither is the job's. Each runs until ended, and
  // is told apart by a mark of its own.
  const std::string outside_mark = "ZORV_TEST_OUTSIDE=" + fleet.dir();
  EndClientMachine end_outside{outside_mark};
  const std::string decoys[] = {"ZORV_TEST_DECOY=" + fleet.dir() + "/other-claim",
                                "ZORV_TEST_DECOY=" + fleet.dir() + "/no-claim"};
  testing::ChildProcess user_shell(
      {"/bin/sh", "-c",
       decoys[0] + " ZORV_JOB_ID=" + job_id + " ZORV_SESSION_ID=session_other setsid sleep infinity >/dev/null 2>&1 & " +
           decoys[1] + " ZORV_JOB_ID=" + job_id + " setsid sleep infinity >/dev/null 2>&1 &"},
      fleet.dir(), {{"ZORV_TEST_OUTSIDE", fleet.dir()}});
  for (const auto& decoy : decoys) {
    ASSERT_TRUE(eventually([&] { return !runningWith(decoy, "sleep infinity").empty(); })) << decoy;
  }

  fleet.clientDaemon()->signal(SIGKILL);
  ASSERT_GE(fleet.clientDaemon()->wait(testing::kFleetStopTimeout), 0);
  fleet.startClient();
  for (const auto& program : of_job) {
    EXPECT_TRUE(eventually([&] { return clientProcesses(fleet, program).empty(); }))
        << program << " outlived the start that ended its job";
  }
  auto inspected = fleet.runParent({"--json", "job", "inspect", job_id});
  ASSERT_EQ(inspected.code, 0) << inspected.err;
  EXPECT_EQ(parseJson(inspected.out)["payload"]["reason"], "child-agent-restarted") << inspected.out;
  EXPECT_TRUE(runsOn(server)) << "the restart ended the server of a claim that still holds";
  for (const auto& decoy : decoys) {
    auto spared = runningWith(decoy, "sleep infinity");
    EXPECT_FALSE(spared.empty()) << decoy << " carries the job's id without its claim's mark and was ended";
    for (int pid : spared) EXPECT_TRUE(runsOn(pid)) << decoy << " was stopped";
  }
  auto again = fleet.runParent({"exec", box, "--", "echo served"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "served\n");
  EXPECT_TRUE(runsOn(server)) << "the server was ended while the claim holds";

  auto released = fleet.runParent({"--json", "session", "release", box});
  ASSERT_EQ(released.code, 0) << released.err << released.out;
  EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
  EXPECT_TRUE(clientProcesses(fleet, "sleep 4226130").empty()) << "the server outlived the claim's verified end";
}

// A process that no signal ends (here a frozen one) keeps the client
// quarantined. The release says so and where its processes are named: the
// client agent's log, which says of each whether a command or which job
// left it and how to end it, a frozen one included. Once they are gone, the
// relay's next cleanup verifies.
TEST(ExecRoad, AnUnverifiedReleaseSaysWhereItsProcessesAreNamed) {
  using testing::FrozenProcess;
  if (!FrozenProcess::available()) GTEST_SKIP() << "needs root and the cgroup v1 freezer";
  Fleet fleet;
  EndClientMachine end{clientMark(fleet)};
  const char* box = Fleet::kClientNames[0];
  const std::string session = claimBox(fleet);
  fleet.relay().admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 200}});

  auto left = fleet.runParent({"exec", box, "--", "setsid sleep 4226140 >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(left.code, 0) << left.err;
  const int command_left = std::stoi(left.out);
  const std::string child_pid = fleet.clientHome() + "/job-child.pid";
  auto job = fleet.runParent({"--json", "job", "start", box, "--", "sh", "-c",
                              "sleep 4226141 & echo $! > " + child_pid + "; wait"});
  ASSERT_EQ(job.code, 0) << job.err;
  const std::string job_id = parseJson(job.out)["payload"]["id"].get<std::string>();
  int job_left = 0;
  ASSERT_TRUE(eventually([&] {
    job_left = std::atoi(slurp(child_pid).c_str());
    return job_left > 0 && commandLine(job_left) == "sleep 4226141";
  }));
  ASSERT_EQ(commandLine(command_left), "sleep 4226140");
  std::optional<FrozenProcess> frozen[2];
  frozen[0].emplace(command_left);
  frozen[1].emplace(job_left);

  auto released = fleet.runParent({"session", "release", box});
  EXPECT_EQ(released.code, 1) << released.out;
  EXPECT_EQ(released.err,
            "error: client cleanup was not verified; client is quarantined; the client agent's log names the "
            "processes that keep it so and how to end them (its warning \"fleet session cleanup NOT verified; "
            "client remains quarantined\"); once they are gone the relay's next cleanup verifies, as `zorv session "
            "status " + session + "` shows\n");

  const auto [low, high] = std::minmax(command_left, job_left);
  const std::string pids = std::to_string(low) + " " + std::to_string(high);
  const std::string named = "remaining process IDs: [" + pids + "] (" + std::to_string(command_left) +
                            ": left by a command; " + std::to_string(job_left) + ": of job " + job_id +
                            "); end them on the client: resume any that is stopped or frozen first (kill -CONT " +
                            pids + ", or thaw its cgroup), then kill -KILL " + pids +
                            "; the next cleanup then verifies";
  auto warned = [&] {
    std::istringstream lines(fleet.clientDaemon()->err());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{")) continue;
      Json entry = parseJson(line);
      if (entry.value("msg", "") == "fleet session cleanup NOT verified; client remains quarantined" &&
          entry.value("session_id", "") == session && entry.value("error", "") == named) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(warned)) << fleet.clientDaemon()->err();

  for (auto& f : frozen) f->end();
  EXPECT_TRUE(eventually([&] {
    auto status = fleet.runParent({"session", "status", session});
    return status.out.find(": released; termination_verified=true\n") != std::string::npos;
  }));
}

// The agent's own messages tell a user to start it again with another flag;
// on a box reached only through zorv, that is done from a claim's command or
// job. The cleanup that follows, at the claim's end or at the new agent's
// start, ends the rest of that command or job but never the agent: it stays
// running, not stopped, the release is verified and the next claim is
// served.
TEST(ExecRoad, AnAgentStartedAgainFromAClaimsWorkIsNeverItsLeftover) {
  struct Case {
    const char* name;
    bool job;
  } cases[] = {{"from a command", false}, {"from a job", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet;
    EndClientMachine end{clientMark(fleet)};
    const std::string home = fleet.clientHome();
    ASSERT_EQ(::mkfifo((home + "/go").c_str(), 0600), 0);
    const std::string old_agent = std::to_string(fleet.clientDaemon()->pid());
    const std::string await_old = "cat " + home + "/go >/dev/null; kill " + std::string(c.job ? "-9 " : "") +
                                  old_agent + "; while kill -0 " + old_agent + " 2>/dev/null; do sleep 0.1; done; ";
    const std::string agent = ZORV_BINARY_DIR "/zorv --log-format json client run >>" + home + "/agent.log 2>&1";
    claimBox(fleet);
    std::string job_id;
    if (c.job) {
      auto started = fleet.runParent({"--json", "job", "start", Fleet::kClientNames[0], "--", "sh", "-c",
                                      await_old + agent + " & echo $! > " + home + "/agent2.pid; sleep 600"});
      ASSERT_EQ(started.code, 0) << started.err;
    } else {
      auto ran = fleet.runParent(
          {"exec", Fleet::kClientNames[0], "--",
           "nohup sh -c 'echo $$ > " + home + "/agent2.pid; " + await_old + "exec " + agent + "' >/dev/null 2>&1 &"});
      ASSERT_EQ(ran.code, 0) << ran.err;
    }
    const int hellos = clientHellos(fleet);
    ASSERT_TRUE(eventually([&] { return testing::releaseFifoReader(home + "/go"); }));
    ASSERT_GE(fleet.clientDaemon()->wait(testing::kFleetStopTimeout), 0);
    ASSERT_TRUE(clientCameBack(fleet, hellos)) << slurp(home + "/agent.log");
    int pid = 0;
    ASSERT_TRUE(eventually([&] {
      pid = std::atoi(slurp(home + "/agent2.pid").c_str());
      return pid > 0 && commandLine(pid).starts_with(ZORV_BINARY_DIR "/zorv");
    }));
    if (c.job) {
      // What the job started besides the agent is ended at its start.
      EXPECT_TRUE(eventually([&] { return clientProcesses(fleet, "sleep 600").empty(); }))
          << "the job's sleep outlived the new agent's start";
    }
    EXPECT_TRUE(runsOn(pid)) << "the new agent was stopped";

    auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
    ASSERT_EQ(released.code, 0) << released.err << released.out;
    EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
    EXPECT_TRUE(runsOn(pid)) << "the release stopped the agent";
    claimBox(fleet);
    auto next = fleet.runParent({"exec", Fleet::kClientNames[0], "--", "echo $PPID"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, std::to_string(pid) + "\n") << "another agent served the next claim";
    released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
    ASSERT_EQ(released.code, 0) << released.err << released.out;
    EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
    EXPECT_TRUE(runsOn(pid)) << "the second release stopped the agent";
  }
}

TEST(ExecRoad, ReleaseEndsOnlyWithVerifiedCleanup) {
  Fleet fleet;
  std::string session = claimBox(fleet);
  auto active = fleet.runParent({"session", "status", session});
  EXPECT_EQ(active.code, 0) << active.err;
  EXPECT_EQ(active.out, "Session " + session +
                            ": active; termination_verified=false\n"
                            "Session remains active. This read did not request release or change the claim.\n");

  // A command still running when the claim ends is stopped by the cleanup:
  // its shell becomes the sleep and names its pid first.
  testing::ZorvProcess exec({"exec", Fleet::kClientNames[0], "--", "echo $$; exec sleep 600"}, fleet.parentEnv(),
                            fleet.dir(), {.cwd = fleet.parentHome()});
  ASSERT_TRUE(eventually([&] { return exec.out().find('\n') != std::string::npos; })) << exec.err();
  std::string remote_pid = exec.out().substr(0, exec.out().find('\n'));
  std::string cmdline = "/proc/" + remote_pid + "/cmdline";
  ASSERT_TRUE(eventually([&] { return slurp(cmdline).rfind("sleep", 0) == 0; })) << slurp(cmdline);
  auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
  ASSERT_EQ(released.code, 0) << released.err << released.out;
  Json r = parseJson(released.out);
  EXPECT_EQ(r["status"], "released");
  EXPECT_EQ(r["session"]["id"], session);
  EXPECT_EQ(r["session"]["cleanup_status"], "verified");
  EXPECT_EQ(r["session"]["termination_verified"], true);
  EXPECT_FALSE(std::filesystem::exists(cmdline)) << "the remote command outlived its verified release";

  auto status = fleet.runParent({"session", "status", session});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "Session " + session +
                            ": released; termination_verified=true\n"
                            "This session has verified release evidence. Discover current client availability before "
                            "further work.\n");
  // Releasing again is still a success: the relay proves the earlier release.
  auto again = fleet.runParent({"session", "release", session});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Session " + session + " released; process-tree cleanup was verified.\n");

  // A session the relay does not know.
  auto unknown = fleet.runParent({"session", "release", "session_nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "error: session was not found and verified cleanup could not be established: no claim is held on "
            "\"session_nosuch\", so there is nothing to release; `zorv sessions` lists the current claims\n");
  // Nothing held on a client either: the same message, naming it.
  auto unheld = fleet.runParent({"session", "release", Fleet::kClientNames[0]});
  EXPECT_EQ(unheld.code, 1);
  EXPECT_NE(unheld.err.find(": no claim is held on \"" + std::string(Fleet::kClientNames[0]) + "\""), std::string::npos)
      << unheld.err;
}

}  // namespace
}  // namespace zorv
