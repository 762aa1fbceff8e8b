// Retained jobs with every process real: `zorv job` through `zorv parent
// run`, relay-sim and `zorv client run`. Jobs outlive the command that
// started them, keep their logs and records across an agent killed mid-job,
// stop with a verified process tree, and end with the claim that owns them.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "fleetstate/profile.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/temp_env.h"

namespace zorv {
namespace {

using testing::Fleet;
using testing::eventually;
using testing::slurp;

std::string claimBox(const Fleet& fleet) {
  auto claimed = fleet.runParent({"--json", "session", "claim", Fleet::kClientNames[0]});
  EXPECT_EQ(claimed.code, 0) << claimed.err;
  return parseJson(claimed.out)["session"]["id"].get<std::string>();
}

// Starts a job on box by name and returns its id.
std::string startJob(const Fleet& fleet, const std::vector<std::string>& argv) {
  std::vector<std::string> args{"job", "start", Fleet::kClientNames[0], "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto r = fleet.runParent(args);
  EXPECT_EQ(r.code, 0) << r.err;
  std::string id, session;
  EXPECT_TRUE(RE2::FullMatch(r.out, R"(Started (job_[A-Za-z0-9_-]{16}) \(PID \d+\) on client_e2e in session (session_\S+)\.\n)", &id, &session))
      << r.out;
  return id;
}

// The job's record as `job inspect --json` prints it.
Json inspect(const Fleet& fleet, const std::string& id) {
  auto r = fleet.runParent({"--json", "job", "inspect", id});
  EXPECT_EQ(r.code, 0) << r.err;
  Json e = parseJson(r.out);
  EXPECT_EQ(e["type"], "job.record");
  return e["payload"];
}

std::vector<std::int64_t> treePIDs(const Json& record) {
  std::vector<std::int64_t> pids;
  for (const auto& p : record.value("process_tree", Json::array())) pids.push_back(p["pid"].get<std::int64_t>());
  return pids;
}

TEST(JobRoad, StartInspectAndFollowLogs) {
  Fleet fleet;
  claimBox(fleet);
  // The job waits for the test's word, so what arrives before and after is certain.
  const std::string go = fleet.clientHome() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::string id = startJob(fleet, {"sh", "-c", "echo a; echo e >&2; cat go > /dev/null; echo b"});
  auto running = fleet.runParent({"job", "inspect", id});
  ASSERT_EQ(running.code, 0) << running.err;
  EXPECT_NE(running.out.find("Job: " + id + "\nStatus: running ()\n"), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("Ended: -\nExit: -\n"), std::string::npos) << running.out;

  testing::ZorvProcess follow({"job", "logs", "--follow", id}, fleet.parentEnv(), fleet.dir(),
                              {.cwd = fleet.parentHome()});
  ASSERT_TRUE(eventually([&] { return follow.out() == "a\n" && follow.err() == "e\n"; }))
      << follow.out() << follow.err();
  EXPECT_EQ(follow.wait(std::chrono::milliseconds(500)), -1) << "following ends only with the job";
  ASSERT_TRUE(eventually([&] { return testing::releaseFifoReader(go); }));
  ASSERT_EQ(follow.wait(std::chrono::seconds(60)), 0) << follow.err();
  EXPECT_EQ(follow.out(), "a\nb\n");
  EXPECT_EQ(follow.err(), "e\n");

  Json record = inspect(fleet, id);
  EXPECT_EQ(record["status"], "exited");
  EXPECT_EQ(record["reason"], "exit");
  EXPECT_EQ(record["exit_code"], 0);
  EXPECT_EQ(record["stdout_bytes"], 4);
  EXPECT_EQ(record["stderr_bytes"], 2);
  EXPECT_EQ(record["argv"][0], "sh");
  auto text = fleet.runParent({"job", "inspect", id});
  EXPECT_NE(text.out.find("Status: exited (exit)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Exit: 0\nLogs: stdout=4 stderr=2\n"), std::string::npos) << text.out;

  // Read again later, each line once.
  auto logs = fleet.runParent({"job", "logs", id});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_EQ(logs.out, "a\nb\n");
  EXPECT_EQ(logs.err, "e\n");
  auto json = fleet.runParent({"--json", "job", "logs", id});
  ASSERT_EQ(json.code, 0) << json.err;
  std::istringstream lines(json.out);
  std::vector<std::string> types;
  std::map<std::string, std::string> data;
  for (std::string line; std::getline(lines, line);) {
    Json e = parseJson(line);
    types.push_back(e["type"]);
    if (e["type"] == "job.log") data[e["payload"]["stream"]] += base64Decode(e["payload"]["data"].get<std::string>());
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "job.logs_done");
  EXPECT_EQ(data["stdout"], "a\nb\n");
  EXPECT_EQ(data["stderr"], "e\n");
}

TEST(JobRoad, StopEndsTheWholeTree) {
  Fleet fleet;
  claimBox(fleet);
  std::string id = startJob(fleet, {"sh", "-c", "sleep 600 & sleep 600"});
  Json seen;
  ASSERT_TRUE(eventually([&] {
    seen = inspect(fleet, id);
    return seen["process_tree"].size() >= 3;
  })) << dumpJson(seen);
  auto pids = treePIDs(seen);

  auto stopped = fleet.runParent({"job", "stop", id});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("Status: cancelled (cancelled)\n"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("Termination verified: true\n"), std::string::npos) << stopped.out;
  for (auto pid : pids) EXPECT_FALSE(testing::processAlive(pid)) << pid << " outlived the stop";
  // Stopping a finished job answers its final record again.
  auto again = fleet.runParent({"--json", "job", "stop", id});
  ASSERT_EQ(again.code, 0) << again.err;
  Json record = parseJson(again.out)["payload"];
  EXPECT_EQ(record["status"], "cancelled");
  EXPECT_EQ(record["termination_verified"], true);
  EXPECT_FALSE(record.contains("remaining_pids"));
}

TEST(JobRoad, AgentKilledMidJobReportsTheJobCrashedAndEndsItAtRestart) {
  Fleet fleet;
  claimBox(fleet);
  std::string id = startJob(fleet, {"sleep", "600"});
  Json running = inspect(fleet, id);
  std::int64_t pid = running["pid"];

  fleet.clientDaemon()->signal(SIGKILL);
  ASSERT_EQ(fleet.clientDaemon()->wait(std::chrono::seconds(30)), 128 + SIGKILL);
  // Nobody is left to stop the orphan: the test does, once it is sure of it.
  struct Reap {
    std::int64_t pid;
    ~Reap() {
      // A job runs its program by the path found on the PATH.
      std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program = cmdline.substr(0, cmdline.find('\0'));
      if (program == "sleep" || program.ends_with("/sleep")) ::kill(pid, SIGKILL);
    }
  } reap{pid};
  fleet.startClient();

  // The first operation binds the claim again, which replays the record.
  Json record = inspect(fleet, id);
  EXPECT_EQ(record["status"], "crashed");
  EXPECT_EQ(record["reason"], "child-agent-restarted");
  EXPECT_EQ(record["exit_code"], -1);
  EXPECT_EQ(record["error"], "child agent exited while the job was running");
  EXPECT_EQ(record["pid"], pid);
  EXPECT_TRUE(record.contains("ended_at"));
  Json update;
  ASSERT_TRUE(eventually([&] {
    Json state = fleet.relay().admin("GET", "/admin/state");
    for (const auto& u : state["job_updates"]) {
      if (u["payload"]["record"]["id"] == id) update = u;
    }
    return !update.is_null();
  })) << "no job.update for " << id;
  EXPECT_EQ(update["type"], "job.update");
  EXPECT_EQ(update["parent_id"], Fleet::kParentID);
  EXPECT_EQ(update["payload"]["recovered"], true);
  EXPECT_EQ(update["payload"]["record"], record);
  auto text = fleet.runParent({"job", "inspect", id});
  EXPECT_NE(text.out.find("Status: crashed (child-agent-restarted)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Exit: -1\n"), std::string::npos) << text.out;

  // The restarted agent ended what the earlier run left, so the claim ends
  // verified instead of leaving the client quarantined.
  EXPECT_FALSE(testing::processAlive(pid)) << "the orphaned job outlived the agent's restart";
  EXPECT_EQ(record["termination_verified"], true);
  auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
  ASSERT_EQ(released.code, 0) << released.err << released.out;
  EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true);
}

// A second agent for the same configuration (a login item and a terminal)
// is refused before it touches anything, naming the first one: that one's
// job runs on, its record untouched. Once the first is stopped as the
// refusal says, the next start goes ahead.
TEST(JobRoad, ASecondAgentForTheSameConfigurationIsRefused) {
  Fleet fleet;
  claimBox(fleet);
  std::string id = startJob(fleet, {"sleep", "600"});
  std::int64_t pid = inspect(fleet, id)["pid"];
  std::string record_path;
  {
    testing::ScopedEnv config("ZORV_CONFIG_DIR", fleet.clientConfigDir());
    record_path = fleetstate::clientDataDir(Fleet::kClientIDs[0]) + "/jobs/" + id + "/record.json";
  }
  const std::string record_before = slurp(record_path);
  ASSERT_NE(record_before.find("\"status\": \"running\""), std::string::npos) << record_before;

  testing::ZorvProcess second({"client", "run"}, fleet.clientEnv(), fleet.dir(), {.cwd = fleet.clientHome()});
  EXPECT_EQ(second.wait(testing::kFleetStartTimeout), 1) << second.err();
  const std::string first = std::to_string(fleet.clientDaemon()->pid());
  EXPECT_EQ(second.err(), "error: a client agent is already running for " + fleet.clientConfigDir() + " (pid " +
                              first + "); stop it first (kill " + first + ") or use the one that runs\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(slurp(record_path), record_before);
  Json record = inspect(fleet, id);
  EXPECT_EQ(record["status"], "running");
  EXPECT_EQ(record["pid"], pid);
  EXPECT_TRUE(testing::processAlive(pid));

  ASSERT_EQ(fleet.stopClient(), 0) << "kill " << first;
  fleet.startClient();
  EXPECT_EQ(inspect(fleet, id)["status"], "cancelled") << "the stopped agent ended its job";
}

TEST(JobRoad, LimitsAndRefusals) {
  Fleet fleet({.client_args = {"--max-jobs", "1", "--job-log-limit", "1000"}});
  claimBox(fleet);
  // Output beyond the cap is dropped; the job is not held up by it.
  std::string big = startJob(fleet, {"sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x; echo done >&2"});
  Json record;
  ASSERT_TRUE(eventually([&] {
    record = inspect(fleet, big);
    return record["status"] != "running";
  }));
  EXPECT_EQ(record["status"], "exited");
  EXPECT_EQ(record["stdout_bytes"], 1000);
  EXPECT_EQ(record["stdout_truncated"], true);
  EXPECT_EQ(record["stderr_bytes"], 5);
  EXPECT_FALSE(record.contains("stderr_truncated"));
  auto logs = fleet.runParent({"job", "logs", big});
  EXPECT_EQ(logs.out, std::string(1000, 'x'));
  EXPECT_EQ(logs.err, "done\n");

  std::string sleeper = startJob(fleet, {"sleep", "600"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"job", "start", Fleet::kClientNames[0], "--", ""}, "error: job command is required\n"},
      {{"job", "start", Fleet::kClientNames[0], "--", "true"}, "error: maximum of 1 concurrent commands reached\n"},
      {{"job", "inspect", "--client", Fleet::kClientNames[0], "job_nosuch"}, "error: job \"job_nosuch\" was not found\n"},
      {{"job", "logs", "--client", Fleet::kClientNames[0], "job_nosuch"}, "error: job \"job_nosuch\" was not found\n"},
      {{"job", "stop", "job_nosuch"},
       "error: job \"job_nosuch\" is not known to this parent; start it here or pass a client\n"},
  };
  std::vector<testing::RunRequest> runs;
  for (const auto& c : cases) runs.push_back({c.args, {}});
  auto results = fleet.runParentAll(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].code, 1) << cases[i].args[1];
    EXPECT_EQ(results[i].err, cases[i].err) << cases[i].args[1];
  }
  EXPECT_EQ(fleet.runParent({"job", "stop", sleeper}).code, 0);
}

// A job that exits right after starting a background process names it as
// left behind; the release that follows ends it as the claim's, and is
// verified once it is gone.
TEST(JobRoad, TheReleaseEndsWhatAnEndedJobLeftRunning) {
  Fleet fleet;
  claimBox(fleet);
  std::string id = startJob(fleet, {"sh", "-c", "sleep infinity & echo $!; exit 0"});
  Json record;
  ASSERT_TRUE(eventually([&] {
    record = inspect(fleet, id);
    return record["status"] != "running";
  }));
  auto logs = fleet.runParent({"job", "logs", id});
  std::int64_t sleeper = std::stoll(logs.out);
  struct Reap {
    std::int64_t pid;
    ~Reap() {
      if (slurp("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep")) ::kill(pid, SIGKILL);
    }
  } reap{sleeper};
  EXPECT_EQ(record["status"], "exited");
  EXPECT_FALSE(record.value("termination_verified", false));
  EXPECT_EQ(record["remaining_pids"], Json::array({sleeper}));
  ASSERT_TRUE(testing::processAlive(sleeper));

  auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
  ASSERT_EQ(released.code, 0) << released.err << released.out;
  EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
  EXPECT_FALSE(testing::processAlive(sleeper)) << "the job's background process outlived a verified release";
  claimBox(fleet);
  auto inspected = fleet.runParent({"--json", "job", "inspect", id});
  ASSERT_EQ(inspected.code, 0) << inspected.err;
  EXPECT_EQ(parseJson(inspected.out)["payload"].value("termination_verified", false), true) << inspected.out;
}

// A job that keeps starting children in its group, each ignoring the
// interrupt, is ended whole by the release, also once the job has ended and
// left the loop behind: what it starts while it is being stopped is found
// and stopped too.
TEST(JobRoad, TheReleaseEndsAJobThatKeepsStartingChildren) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"the job itself", "while :; do sleep 30 & sleep 0.2; done"},
      {"what the job left", "sh -c 'while :; do sleep 30 & sleep 0.2; done' & exit 0"},
  };
  Fleet fleet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claimBox(fleet);
    std::string id = startJob(fleet, {"sh", "-c", c.script});
    const std::int64_t group = inspect(fleet, id)["pid"];
    struct Reap {
      int group;
      ~Reap() {
        if (!testing::liveGroupMembers(group).empty()) ::kill(-group, SIGKILL);
      }
    } reap{static_cast<int>(group)};
    ASSERT_TRUE(eventually([&] { return testing::liveGroupMembers(reap.group).size() >= 6; }));

    auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
    ASSERT_EQ(released.code, 0) << released.err << released.out;
    EXPECT_EQ(parseJson(released.out)["session"]["termination_verified"], true) << released.out;
    EXPECT_TRUE(eventually([&] { return testing::liveGroupMembers(reap.group).empty(); }))
        << testing::liveGroupMembers(reap.group).size() << " processes of the job outlived a verified release";
    claimBox(fleet);
    auto next = fleet.runParent({"exec", Fleet::kClientNames[0], "--", "true"});
    EXPECT_EQ(next.code, 0) << next.err;
    ASSERT_EQ(fleet.runParent({"session", "release", Fleet::kClientNames[0]}).code, 0);
  }
}

TEST(JobRoad, ReleaseStopsRunningJobsAndTheRecordReviewsLocally) {
  Fleet fleet;
  std::string session = claimBox(fleet);
  std::string id = startJob(fleet, {"sleep", "600"});
  std::int64_t pid = inspect(fleet, id)["pid"];
  auto released = fleet.runParent({"--json", "session", "release", Fleet::kClientNames[0]});
  ASSERT_EQ(released.code, 0) << released.err << released.out;
  Json r = parseJson(released.out);
  EXPECT_EQ(r["status"], "released");
  EXPECT_EQ(r["session"]["cleanup_status"], "verified");
  EXPECT_EQ(r["session"]["termination_verified"], true);
  EXPECT_FALSE(testing::processAlive(pid)) << "the job outlived its verified release";

  // A later claim reads the record the cleanup left.
  std::string later = claimBox(fleet);
  EXPECT_NE(later, session);
  auto inspected = fleet.runParent({"--json", "job", "inspect", id});
  ASSERT_EQ(inspected.code, 0) << inspected.err;
  Json record = parseJson(inspected.out)["payload"];
  EXPECT_EQ(record["status"], "cancelled");
  EXPECT_EQ(record["session_id"], session);
  EXPECT_EQ(record["termination_verified"], true);

  // The review of the saved line needs no daemon.
  fleet.stopParent();
  std::string saved = fleet.dir() + "/record.ndjson";
  std::ofstream(saved) << inspected.out;
  auto report = fleet.runParent({"--json", "job", "cleanup-report", saved});
  ASSERT_EQ(report.code, 0) << report.err;
  Json summary = parseJson(report.out);
  EXPECT_EQ(summary["type"], "job.cleanup_report");
  EXPECT_EQ(summary["job_id"], id);
  EXPECT_EQ(summary["session_id"], session);
  EXPECT_EQ(summary["assessment"], "record_claims_verified");
  ASSERT_FALSE(summary["processes"].empty());
  EXPECT_EQ(summary["processes"][0]["pid"], pid);
  EXPECT_EQ(summary["processes"][0]["recorded_creation_times_utc"].size(), 1u) << "recorded on Linux";
  auto text = fleet.runParent({"job", "cleanup-report", saved});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Job: " + id + "\nAssessment: record_claims_verified (recorded evidence only)\n", 0), 0u)
      << text.out;
  EXPECT_NE(text.out.find("PID " + std::to_string(pid) + ": recorded_remaining=false created_utc=["),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Warnings: []\nNext: Check authoritative session release status"), std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace zorv
