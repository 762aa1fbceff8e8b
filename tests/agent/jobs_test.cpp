#include "agent/jobs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <fstream>

#include <fmt/format.h>

#include "agent/agent_fixture.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/scope.h"
#include "core/text.h"
#include "remoteexec/settings.h"
#include "support/eventually.h"
#include "support/script.h"

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;

protocol::JobStart shellJob(const std::string& script, int64_t timeout_ms = 0) {
  protocol::JobStart j;
  j.session_id = "session_1";
  j.argv = std::vector<std::string>{"/bin/sh", "-c", script};
  j.timeout_ms = timeout_ms;
  return j;
}

protocol::JobRecord waitEnded(JobManager& jobs, const std::string& id) {
  protocol::JobRecord r;
  if (!zorv::testing::eventually([&] {
        r = jobs.inspect(id);
        return r.status != "running";
      })) {
    throw Error("job did not end");
  }
  return r;
}

// Kills the process whose pid a job wrote to path, when the test ends.
struct KillWrittenPid {
  std::string path;
  int pid() const {
    try {
      return std::stoi(readFile(path));
    } catch (...) {
      return 0;
    }
  }
  ~KillWrittenPid() {
    if (int p = pid(); p > 0) ::kill(p, SIGKILL);
  }
};

// Kills the groups of the processes a test started, and reaps them.
struct ReapGroups {
  std::vector<pid_t> pids;
  ~ReapGroups() {
    for (pid_t pid : pids) {
      ::kill(-pid, SIGKILL);
      waitProcess(pid);
    }
  }
  // Starts a `sleep infinity` with env, in a group of its own.
  pid_t sleeper(std::vector<std::string> env) {
    SpawnOptions opts;
    opts.argv = {lookPath("sleep"), "infinity"};
    opts.env = std::move(env);
    pid_t pid = spawnProcess(opts);
    pids.push_back(pid);
    return pid;
  }
};

// Stores the record of a job of session_id that ran when its agent died,
// with leader as its process.
void writeRunningRecord(const std::string& jobs_dir, const std::string& id, const std::string& session_id,
                        pid_t leader) {
  const auto start = remoteexec::processIdentity(leader);
  protocol::JobRecord record;
  record.id = id;
  record.session_id = session_id;
  record.argv = std::vector<std::string>{"sleep", "infinity"};
  record.pid = leader;
  record.process_tree = {
      protocol::ProcessInfo{leader, start.ppid, "", start.creation_time, start.start_ticks, start.boot_id}};
  record.status = "running";
  record.started_at = Time::now();
  std::filesystem::create_directories(jobs_dir + "/" + id);
  zorv::testing::writeFile(jobs_dir + "/" + id + "/record.json", dumpJson(toJsonValue(record)));
}

bool listed(const std::vector<int64_t>& pids, int pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(JobManagerTest, ExitAndLogs) {
  AgentFixture f;
  auto& jobs = f.agent->jobs();
  auto first = jobs.start(f.dir / "home", shellJob("head -c 150000 /dev/zero; echo err >&2; exit 3"));
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.session_id, "session_1");
  EXPECT_EQ(first.id.size(), 20u);
  auto done = waitEnded(jobs, first.id);
  EXPECT_EQ(done.status, "exited");
  EXPECT_EQ(done.reason, "exit");
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.stdout_bytes, 150000);
  EXPECT_EQ(done.stderr_bytes, 4);
  // The final record reaches the disk just after the table.
  protocol::JobRecord stored;
  zorv::testing::eventually([&] {
    stored = decodeJson<protocol::JobRecord>(readFile(f.jobsDir() + "/" + first.id + "/record.json"), "JobRecord");
    return stored.status == "exited";
  });
  EXPECT_EQ(stored.status, "exited");

  std::vector<protocol::JobLog> chunks;
  jobs.streamLogs(Context(), first.id, false, [&](const protocol::JobLog& c) { chunks.push_back(c); });
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& c : chunks) got.emplace_back(c.stream, c.offset);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"stderr", 0}, {"stdout", 0}, {"stdout", 65536}, {"stdout", 131072}}));
  EXPECT_THROW(jobs.streamLogs(Context(), "job_missing", false, [](const protocol::JobLog&) {}), Error);
}

TEST(JobManagerTest, StopTimeoutAndSlots) {
  AgentFixture f(2);
  auto& jobs = f.agent->jobs();
  auto a = jobs.start(f.dir / "home", shellJob("sleep 30"));
  auto b = jobs.start(f.dir / "home", shellJob("sleep 20", 100));
  try {
    jobs.start(f.dir / "home", shellJob("true"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "maximum of 2 concurrent commands reached");
  }
  auto stopped = jobs.stop(Context(), a.id);
  EXPECT_EQ(stopped.status, "cancelled");
  EXPECT_EQ(stopped.reason, "cancelled");
  EXPECT_EQ(jobs.stop(Context(), a.id), stopped) << "stopping again answers the final record";
  auto timed = waitEnded(jobs, b.id);
  EXPECT_EQ(timed.status, "timed_out");
  EXPECT_TRUE(timed.timed_out);
  EXPECT_TRUE(timed.cancelled);
  EXPECT_EQ(timed.error, "context deadline exceeded");
  EXPECT_THROW(jobs.inspect("job_nope"), Error);
  try {
    protocol::JobStart empty;
    jobs.start(f.dir / "home", empty);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "job command is required");
  }
}

TEST(JobManagerTest, CleanupPausesCancelsAndRechecks) {
  AgentFixture f;
  auto& jobs = f.agent->jobs();
  auto outcome = jobs.cleanupSession();
  EXPECT_EQ(outcome.cancelled, 0);
  EXPECT_TRUE(outcome.verified) << "nothing to re-check verifies";
  try {
    jobs.start(f.dir / "home", shellJob("true"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "job manager is reconnecting");
  }
  jobs.resume();
  auto a = jobs.start(f.dir / "home", shellJob("sleep 30"));
  auto b = jobs.start(f.dir / "home", shellJob("sleep 30"));
  outcome = jobs.cleanupSession();
  EXPECT_EQ(outcome.cancelled, 2);
  EXPECT_TRUE(outcome.verified);
  EXPECT_EQ(jobs.inspect(a.id).status, "cancelled");
  EXPECT_EQ(jobs.inspect(b.id).cleanup_checked_at.has_value(), false) << "verified records are not re-checked";

  // A retained command whose processes remain keeps the cleanup unverified
  // until they are gone. Its tree is sorted by pid, and pids wrap: the
  // command's own process is not the lowest here. The tree is made up and
  // the ending below stands in for the real one: nothing runs.
  CommandCleanupEvidence evidence;
  evidence.pid = 4242;
  evidence.process_tree = {remoteexec::ProcessInfo{17, 4242, "worker --serve", 0, 900, "boot_1"},
                           remoteexec::ProcessInfo{4242, 1, "sh -c worker --serve", 0, 800, "boot_1"}};
  evidence.remaining_pids = {17, 4242};
  auto [id, err] = jobs.retainCommandCleanup(evidence);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(err);
  bool alive = true;
  jobs.endTrees = [&](const std::vector<remoteexec::RecordedTree>& trees, const remoteexec::ExtraProcesses&) {
    remoteexec::EndedTrees ended;
    ended.extra.verified = true;
    for (const auto& t : trees) {
      remoteexec::TreeCheck c;
      c.verified = !alive;
      for (const auto& p : t.recorded) {
        if (alive && p.start_ticks != 0) c.remaining.push_back(p.pid);
      }
      ended.trees.push_back(c);
    }
    return ended;
  };
  outcome = jobs.cleanupSession();
  EXPECT_FALSE(outcome.verified);
  EXPECT_EQ(outcome.remaining, (std::vector<int64_t>{17, 4242}));
  EXPECT_FALSE(jobs.allVerified({id}));
  alive = false;
  outcome = jobs.cleanupSession();
  EXPECT_TRUE(outcome.verified);
  EXPECT_TRUE(jobs.allVerified({id}));
  auto record = jobs.inspect(id);
  EXPECT_EQ(record.reason, "command-cleanup");
  EXPECT_EQ(record.pid, 4242);
  EXPECT_TRUE(record.cleanup_checked_at.has_value());

  // A record with nothing to check is never verified.
  auto [empty_id, empty_err] = jobs.retainCommandCleanup(CommandCleanupEvidence{});
  EXPECT_FALSE(jobs.cleanupSession().verified);
}

// What an earlier run recorded as running is ended at load, but only
// processes proven to be the recorded ones: a pid recorded with another
// start, or with no start ticks and boot id (an older record), is never
// signalled nor counted. The start ticks and boot id decide, so a wall
// clock stepped between the runs changes nothing, and a process of another
// boot is never the recorded one.
TEST(JobManagerTest, LoadEndsTheProcessesAnEarlierRunLeftRunning) {
  auto old_settings = remoteexec::currentSettings();
  auto settings = old_settings;
  settings.interrupt_grace = 200ms;  // the SIGKILL that follows is what ends an ignoring tree
  remoteexec::setSettings(settings);
  struct Restore {
    remoteexec::Settings s;
    ~Restore() { remoteexec::setSettings(s); }
  } restore{old_settings};

  enum class Recorded { kSameStart, kOtherStart, kNoStart, kClockStepped, kOtherBoot };
  struct Case {
    const char* id;
    const char* script;
    Recorded recorded;
    bool ended;
    bool verified;
    pid_t pid = 0;
  };
  Case cases[] = {
      {"job_Ends000000000000", "exec sleep infinity", Recorded::kSameStart, true, true},
      {"job_Ignores000000000", "trap '' INT; sleep infinity & wait", Recorded::kSameStart, true, true},
      {"job_Reused0000000000", "exec sleep infinity", Recorded::kOtherStart, false, true},
      {"job_Unknown000000000", "exec sleep infinity", Recorded::kNoStart, false, true},
      {"job_ClockStepped0000", "exec sleep infinity", Recorded::kClockStepped, true, true},
      {"job_OtherBoot0000000", "exec sleep infinity", Recorded::kOtherBoot, false, true},
  };
  struct Reap {
    Case (&cases)[6];
    ~Reap() {
      for (auto& c : cases) {
        if (c.pid <= 0) continue;
        ::kill(-c.pid, SIGKILL);
        waitProcess(c.pid);
      }
    }
  } reap{cases};
  zorv::testing::TempDir dir;
  std::string jobs_dir = dir / "jobs";
  for (auto& c : cases) {
    SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", c.script};
    c.pid = spawnProcess(opts);
    // The trap is set once the shell has started its child.
    ASSERT_TRUE(zorv::testing::eventually([&] {
      return std::string(c.script).find('&') == std::string::npos || remoteexec::inspectProcessTree(c.pid).size() >= 2;
    }));
    const auto now = remoteexec::processIdentity(c.pid);
    protocol::ProcessInfo recorded{c.pid, 1, "", now.creation_time, now.start_ticks, now.boot_id};
    switch (c.recorded) {
      case Recorded::kSameStart:
        break;
      case Recorded::kOtherStart:
        recorded.start_ticks += 100;
        break;
      case Recorded::kNoStart:
        // An older record: a creation time alone names no boot.
        recorded.start_ticks = 0;
        recorded.boot_id = "";
        break;
      case Recorded::kClockStepped:
        // Recorded by a run that read the boot time before the clock moved an hour.
        recorded.creation_time -= 3600 * std::int64_t{1000000000};
        break;
      case Recorded::kOtherBoot:
        recorded.boot_id = "00000000-0000-4000-8000-000000000000";
        break;
    }
    protocol::JobRecord record;
    record.id = c.id;
    record.argv = std::vector<std::string>{"/bin/sh"};
    record.pid = c.pid;
    record.process_tree = {recorded};
    record.status = "running";
    record.started_at = Time::now();
    std::filesystem::create_directories(jobs_dir + "/" + c.id);
    zorv::testing::writeFile(jobs_dir + "/" + c.id + "/record.json", dumpJson(toJsonValue(record)));
  }

  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(2), Logger::discard());
  std::vector<std::int64_t> left;
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = remoteexec::readProcStat(c.pid);
    bool running = st && st->state != 'Z';
    EXPECT_EQ(running, !c.ended);
    if (running) {
      EXPECT_TRUE(st->state != 'T' && st->state != 't') << "a spared process was left stopped";
    }
    auto record = jobs->inspect(c.id);
    EXPECT_EQ(record.status, "crashed");
    EXPECT_EQ(record.termination_verified, c.verified);
    if (!c.verified) {
      EXPECT_EQ(record.remaining_pids, std::vector<std::int64_t>{c.pid});
      left.push_back(c.pid);
    }
  }

  // A process recorded without a start proves nothing: it neither keeps the
  // client quarantined nor is named for the user to kill.
  EXPECT_TRUE(left.empty());
  auto outcome = jobs->cleanupSession();
  EXPECT_TRUE(outcome.verified);
  EXPECT_TRUE(outcome.remaining.empty());
  EXPECT_TRUE(outcome.left.empty());
}

// Leftovers of many jobs are ended together: a restart with several trees
// that ignore SIGINT takes about one grace period, not one per job.
TEST(JobManagerTest, LoadEndsEveryLeftoverTreeInOneRound) {
  constexpr int kJobs = 8;
  constexpr auto kGrace = 2000ms;
  auto old_settings = remoteexec::currentSettings();
  auto settings = old_settings;
  settings.interrupt_grace = kGrace;
  remoteexec::setSettings(settings);
  struct Restore {
    remoteexec::Settings s;
    ~Restore() { remoteexec::setSettings(s); }
  } restore{old_settings};
  ReapGroups reap;

  zorv::testing::TempDir dir;
  std::string jobs_dir = dir / "jobs";
  std::vector<std::pair<std::string, pid_t>> jobs_left;
  for (int i = 0; i < kJobs; ++i) {
    SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "trap '' INT; sleep infinity & wait"};
    pid_t pid = spawnProcess(opts);
    reap.pids.push_back(pid);
    ASSERT_TRUE(zorv::testing::eventually([&] { return remoteexec::inspectProcessTree(pid).size() >= 2; }));
    protocol::JobRecord record;
    record.id = fmt::format("job_Ignores{:09d}", i);
    record.argv = std::vector<std::string>{"/bin/sh"};
    record.pid = pid;
    const auto now = remoteexec::processIdentity(pid);
    record.process_tree = {protocol::ProcessInfo{pid, 1, "", now.creation_time, now.start_ticks, now.boot_id}};
    record.status = "running";
    record.started_at = Time::now();
    std::filesystem::create_directories(jobs_dir + "/" + record.id);
    zorv::testing::writeFile(jobs_dir + "/" + record.id + "/record.json", dumpJson(toJsonValue(record)));
    jobs_left.emplace_back(record.id, pid);
  }

  auto began = std::chrono::steady_clock::now();
  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(2), Logger::discard());
  auto took = std::chrono::steady_clock::now() - began;
  for (const auto& [id, pid] : jobs_left) {
    SCOPED_TRACE(id);
    auto st = remoteexec::readProcStat(pid);
    EXPECT_FALSE(st && st->state != 'Z') << "left running";
    auto record = jobs->inspect(id);
    EXPECT_EQ(record.status, "crashed");
    EXPECT_TRUE(record.termination_verified);
  }
  // One after another they would take at least kJobs graces.
  EXPECT_LT(took, kJobs * kGrace / 2) << "leftover trees were ended one after another";
}

// A restart ends a crashed job's processes, also one that left its tree
// (it carries the job's mark), and nothing else of the job's claim, which
// may still hold: what the claim's commands left runs on until the claim's
// end, which ends it.
TEST(JobManagerTest, LoadEndsWhatTheJobStartedAndNothingElseOfItsClaim) {
  testing::ScopedRunnerSettings timings;
  ReapGroups reap;
  zorv::testing::TempDir dir;
  const std::string jobs_dir = dir / "jobs";
  const std::string session = fmt::format("session_held{}", ::getpid());
  const std::string id = "job_Crashed000000000";
  JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(1), Logger::discard())->noteClaim(session);
  // Each in a group of its own: only the mark ties the second to the job.
  const pid_t leader = reap.sleeper(remoteexec::jobMark(session, id));
  const pid_t apart = reap.sleeper(remoteexec::jobMark(session, id));
  const pid_t server = reap.sleeper(remoteexec::sessionMark(session));
  writeRunningRecord(jobs_dir, id, session, leader);

  auto ended = [](pid_t pid) {
    auto st = readProcStat(pid);
    return !st || st->state == 'Z';
  };
  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(1), Logger::discard());
  EXPECT_TRUE(ended(leader));
  EXPECT_TRUE(ended(apart)) << "what left the job's tree outlived the start that ended the job";
  auto st = readProcStat(server);
  ASSERT_TRUE(st && st->state != 'Z') << "the start ended a process of the claim that no job started";
  EXPECT_TRUE(st->state != 'T' && st->state != 't') << "the claim's process was left stopped";
  EXPECT_TRUE(jobs->inspect(id).termination_verified);

  auto outcome = jobs->cleanupSession();
  EXPECT_TRUE(outcome.verified) << formatIntList(outcome.remaining);
  EXPECT_TRUE(zorv::testing::eventually([&] { return ended(server); })) << "the claim's end left its process running";
}

// Beyond a crashed job's recorded tree, a restart ends only what carries
// both the job's mark and its claim's: the job's id beside another claim's
// mark, or beside none (set by hand in a user's shell), is no proof. A
// record that names no claim proves nothing beyond its tree.
TEST(JobManagerTest, LoadEndsBeyondTheTreeOnlyWhatCarriesBothMarksOfTheJobsClaim) {
  testing::ScopedRunnerSettings timings;
  ReapGroups reap;
  zorv::testing::TempDir dir;
  const std::string jobs_dir = dir / "jobs";
  const std::string session = fmt::format("session_held{}", ::getpid());
  const std::string claimed = "job_Claimed000000000";
  const std::string unclaimed = "job_NoClaim000000000";
  // The leaders first: what a mark proves started since its job did. Each
  // process in a group of its own, so that only its marks tie it to a job.
  const pid_t leader = reap.sleeper(remoteexec::jobMark(session, claimed));
  const pid_t unclaimed_leader = reap.sleeper(remoteexec::jobMark("", unclaimed));
  writeRunningRecord(jobs_dir, claimed, session, leader);
  writeRunningRecord(jobs_dir, unclaimed, "", unclaimed_leader);
  struct Case {
    const char* name;
    pid_t pid;
    bool ended;
  };
  const Case cases[] = {
      {"the job's leader", leader, true},
      {"what left the job's tree", reap.sleeper(remoteexec::jobMark(session, claimed)), true},
      {"the job's id with another claim's mark", reap.sleeper(remoteexec::jobMark("session_other", claimed)), false},
      {"the job's id with no claim's mark", reap.sleeper(remoteexec::jobMark("", claimed)), false},
      {"the leader of a job of no claim", unclaimed_leader, true},
      {"the id of a job of no claim", reap.sleeper(remoteexec::jobMark("", unclaimed)), false},
  };

  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(1), Logger::discard());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = readProcStat(c.pid);
    bool runs = st && st->state != 'Z';
    EXPECT_EQ(runs, !c.ended) << (runs ? "spared" : "ended");
    if (runs) {
      EXPECT_TRUE(st->state != 'T' && st->state != 't') << "a spared process was left stopped";
    }
  }
  EXPECT_TRUE(jobs->inspect(claimed).termination_verified);
  EXPECT_TRUE(jobs->inspect(unclaimed).termination_verified);
}

// A record may name a process that started before its command, taken then
// for one of the command's (an ssh master or a tmux server that was handed
// its output): the cleanup never signals it nor its children, nor waits for
// it, while it still ends what the command itself left.
TEST(JobManagerTest, AProcessOlderThanItsCommandIsNeverItsLeftover) {
  ReapGroups reap;
  auto spawn = [&](const std::string& script) {
    SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", script};
    pid_t pid = spawnProcess(opts);
    reap.pids.push_back(pid);
    return pid;
  };
  // A sleep whose start ticks come after those of every process of after:
  // ticks count hundredths of a second, so one started in the same tick is
  // ended and another started, until the ticks have moved on.
  auto spawnAfter = [&](const std::vector<remoteexec::ProcessInfo>& after) {
    pid_t pid = 0;
    EXPECT_TRUE(zorv::testing::eventually([&] {
      SpawnOptions opts;
      opts.argv = {"sleep", "infinity"};
      pid = spawnProcess(opts);
      const auto started = remoteexec::processIdentity(pid);
      if (std::all_of(after.begin(), after.end(),
                      [&](const auto& p) { return remoteexec::startedBefore(p, started); })) {
        return true;
      }
      ::kill(pid, SIGKILL);
      waitProcess(pid);
      return false;
    }));
    reap.pids.push_back(pid);
    return pid;
  };
  auto recorded = [](int pid) {
    auto p = remoteexec::processIdentity(pid);
    return protocol::ProcessInfo{p.pid, p.ppid, "", p.creation_time, p.start_ticks, p.boot_id};
  };
  const pid_t older = spawn("sleep infinity & wait");
  ASSERT_TRUE(zorv::testing::eventually([&] { return remoteexec::inspectProcessTree(older).size() >= 2; }));
  const auto older_tree = remoteexec::inspectProcessTree(older);
  const pid_t leader = spawnAfter(older_tree);
  const auto leader_start = recorded(leader);
  const pid_t own = spawnAfter({remoteexec::processIdentity(leader)});

  protocol::JobRecord record;
  record.id = "job_OlderHolder00000";
  record.status = "cancelled";
  record.reason = "command-cleanup";
  record.cancelled = true;
  record.pid = leader;
  record.started_at = Time::now();
  record.ended_at = Time::now();
  record.process_tree = {leader_start, recorded(own)};
  for (const auto& p : older_tree) record.process_tree.push_back(recorded(p.pid));
  record.remaining_pids = {older, own};
  ::kill(leader, SIGKILL);
  waitProcess(leader);

  zorv::testing::TempDir dir;
  const std::string jobs_dir = dir / "jobs";
  std::filesystem::create_directories(jobs_dir + "/" + record.id);
  zorv::testing::writeFile(jobs_dir + "/" + record.id + "/record.json", dumpJson(toJsonValue(record)));
  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(1), Logger::discard());
  auto outcome = jobs->cleanupSession();
  EXPECT_TRUE(outcome.verified) << formatIntList(outcome.remaining);
  EXPECT_TRUE(jobs->inspect(record.id).termination_verified);
  for (const auto& p : older_tree) {
    auto st = remoteexec::readProcStat(p.pid);
    ASSERT_TRUE(st && st->state != 'Z') << p.pid << " of the older process's tree was ended";
    EXPECT_TRUE(st->state != 'T' && st->state != 't') << p.pid << " of the older process's tree was left stopped";
  }
  EXPECT_TRUE(zorv::testing::eventually([&] {
    auto st = remoteexec::readProcStat(own);
    return !st || st->state == 'Z';
  })) << "the command's own leftover was left running";
}

// The system's processes, except that some of them take no signal, as
// those of another user would.
class Unkillable : public remoteexec::ProcessTable {
 public:
  explicit Unkillable(std::set<int> pids) : pids_(std::move(pids)) {}
  std::map<int, ProcStat> list() override { return remoteexec::systemProcesses().list(); }
  std::optional<ProcStat> stat(int pid) override { return remoteexec::systemProcesses().stat(pid); }
  void signal(int target, int sig) override {
    if (!pids_.count(target < 0 ? -target : target)) remoteexec::systemProcesses().signal(target, sig);
  }
  int self() override { return remoteexec::systemProcesses().self(); }

 private:
  std::set<int> pids_;
};

// A job that exits right after starting a background process, before any
// periodic look at its tree, still names it: the process is in the job's
// group, which the end of the job lists before the group id can name
// anything else. The cleanup then reports it until it is gone.
TEST(JobManagerTest, ABackgroundProcessStartedJustBeforeTheExitIsLeftBehind) {
  AgentFixture f(1);
  auto& jobs = f.agent->jobs();
  KillWrittenPid sleeper{f.dir / "sleeper.pid"};
  auto a = jobs.start(f.dir / "home", shellJob("sleep infinity & echo $! > " + sleeper.path + "; exit 0"));
  auto ended = waitEnded(jobs, a.id);
  EXPECT_EQ(ended.status, "exited");
  EXPECT_FALSE(ended.termination_verified);
  ASSERT_GT(sleeper.pid(), 0);
  EXPECT_EQ(ended.remaining_pids, std::vector<std::int64_t>{sleeper.pid()});
  bool in_tree = false;
  for (const auto& p : ended.process_tree) in_tree = in_tree || p.pid == sleeper.pid();
  EXPECT_TRUE(in_tree);

  // The claim's cleanup ends it. A process the cleanup cannot end (here,
  // one that takes no signal) keeps it unverified and is named until gone.
  const int left = sleeper.pid();
  Unkillable table({left});
  jobs.endTrees = [&table](std::vector<remoteexec::RecordedTree> trees, const remoteexec::ExtraProcesses& extra) {
    for (auto& t : trees) t.leader = 0;  // nor through the job's group
    return remoteexec::endRecordedTrees(trees, extra, table);
  };
  auto outcome = jobs.cleanupSession();
  EXPECT_FALSE(outcome.verified);
  EXPECT_EQ(outcome.remaining, std::vector<std::int64_t>{left});
  EXPECT_EQ(outcome.left, (std::vector<Leftover>{{left, a.id}}));
  auto spared = readProcStat(left);
  ASSERT_TRUE(spared && spared->state != 'Z') << "the spared process is gone";
  EXPECT_TRUE(spared->state != 'T' && spared->state != 't') << "the spared process was left stopped";
  jobs.endTrees = [](const std::vector<remoteexec::RecordedTree>& trees, const remoteexec::ExtraProcesses& extra) {
    return remoteexec::endRecordedTrees(trees, extra);
  };
  outcome = jobs.cleanupSession();
  EXPECT_TRUE(outcome.verified) << formatIntList(outcome.remaining);
  EXPECT_TRUE(outcome.remaining.empty());
  EXPECT_TRUE(zorv::testing::eventually([&] { return !readProcStat(left) || readProcStat(left)->state == 'Z'; }))
      << "the cleanup left the job's background process running";
}

// The verdict covers what the cleanup found, not only what the record
// named: a descendant of a recorded process that the cleanup found but
// could not end (here, one it cannot signal, left to init once its parent
// is gone) keeps the claim unverified and is named.
TEST(JobManagerTest, WhatTheCleanupFoundButCouldNotEndIsInItsVerdict) {
  testing::ScopedRunnerSettings timings;
  ReapGroups reap;
  zorv::testing::TempDir dir;
  KillWrittenPid apart{dir / "apart.pid"};
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "setsid sleep infinity & echo $! > " + apart.path + "; wait"};
  const pid_t shell = spawnProcess(opts);
  reap.pids.push_back(shell);
  // In a session of its own, so that the shell's group does not hold it.
  ASSERT_TRUE(zorv::testing::eventually([&] {
    auto st = apart.pid() > 0 ? readProcStat(apart.pid()) : std::nullopt;
    return st && st->pgrp == apart.pid();
  }));
  const int left = apart.pid();

  const auto leader = remoteexec::processIdentity(shell);
  protocol::JobRecord record;
  record.id = "job_FoundNotEnded000";
  record.status = "cancelled";
  record.reason = "command-cleanup";
  record.cancelled = true;
  record.pid = shell;
  record.started_at = Time::now();
  record.ended_at = Time::now();
  record.process_tree = {protocol::ProcessInfo{shell, leader.ppid, "", leader.creation_time, leader.start_ticks,
                                               leader.boot_id}};
  const std::string jobs_dir = dir / "jobs";
  std::filesystem::create_directories(jobs_dir + "/" + record.id);
  zorv::testing::writeFile(jobs_dir + "/" + record.id + "/record.json", dumpJson(toJsonValue(record)));
  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(1), Logger::discard());
  Unkillable table({left});
  jobs->endTrees = [&](const std::vector<remoteexec::RecordedTree>& trees, const remoteexec::ExtraProcesses& extra) {
    return remoteexec::endRecordedTrees(trees, extra, table);
  };
  auto outcome = jobs->cleanupSession();
  EXPECT_FALSE(outcome.verified);
  EXPECT_EQ(outcome.remaining, std::vector<std::int64_t>{left});
  // No job's: what a command left.
  EXPECT_EQ(outcome.left, (std::vector<Leftover>{{left, ""}}));
  EXPECT_EQ(jobs->inspect(record.id).remaining_pids, std::vector<std::int64_t>{left});
  EXPECT_TRUE(zorv::testing::eventually([&] {
    auto st = readProcStat(shell);
    return !st || st->state == 'Z';
  })) << "the recorded shell was left running";
  auto st = readProcStat(left);
  ASSERT_TRUE(st.has_value()) << "the process the cleanup could not signal is gone";
  EXPECT_TRUE(st->state != 'Z' && st->state != 'T' && st->state != 't') << st->state;

  // Once it is gone, the next cleanup verifies.
  ::kill(left, SIGKILL);
  ASSERT_TRUE(zorv::testing::eventually([&] {
    auto now = readProcStat(left);
    return !now || now->state == 'Z';
  }));
  outcome = jobs->cleanupSession();
  EXPECT_TRUE(outcome.verified) << formatIntList(outcome.remaining);
}

// Of the processes a cleanup cannot end, each is named as its job's when a
// job's record names it or it carries a job's mark, else as what a command
// left; a mark that names no job makes it no job's.
TEST(JobManagerTest, ALeftoverIsNamedAsItsJobsOrACommands) {
  AgentFixture f(1);
  auto& jobs = f.agent->jobs();
  // A claim of this test alone: other tests' jobs run beside it.
  const std::string session = fmt::format("session_names{}", ::getpid());
  auto request = shellJob("true");
  request.session_id = session;
  auto job = jobs.start(f.dir / "home", request);
  waitEnded(jobs, job.id);
  jobs.noteClaim(session);
  ReapGroups reap;
  auto spawn = [&](std::vector<std::string> env) {
    SpawnOptions opts;
    opts.argv = {lookPath("sleep"), "infinity"};
    opts.env = std::move(env);
    reap.pids.push_back(spawnProcess(opts));
    return static_cast<std::int64_t>(reap.pids.back());
  };
  const auto of_job = spawn(remoteexec::jobMark(session, job.id));
  const auto of_command = spawn(remoteexec::sessionMark(session));
  const auto forged = spawn(remoteexec::jobMark(session, "job_NoSuchJob0000000"));
  Unkillable table({static_cast<int>(of_job), static_cast<int>(of_command), static_cast<int>(forged)});
  jobs.endTrees = [&table](const std::vector<remoteexec::RecordedTree>& trees, const remoteexec::ExtraProcesses& extra) {
    return remoteexec::endRecordedTrees(trees, extra, table);
  };
  auto outcome = jobs.cleanupSession();
  EXPECT_FALSE(outcome.verified);
  std::vector<Leftover> expected = {{of_job, job.id}, {of_command, ""}, {forged, ""}};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(outcome.left, expected);
  std::vector<std::int64_t> all = {of_job, of_command, forged};
  std::sort(all.begin(), all.end());
  const auto [low, high] = std::minmax(of_command, forged);
  const std::string pids = fmt::format("{}", fmt::join(all, " "));
  EXPECT_EQ(leftoverAdvice(outcome.left),
            fmt::format("({} {}: left by a command; {}: of job {}); end them on the client: resume any that is stopped "
                        "or frozen first (kill -CONT {}, or thaw its cgroup), then kill -KILL {}; the next cleanup then "
                        "verifies",
                        low, high, of_job, job.id, pids, pids));
  EXPECT_EQ(leftoverAdvice({{0, ""}}), "inspect the client's processes and its log");
}

// A process listing that hangs (a process stuck in the kernel blocks reads
// of its /proc files) holds no lock that the claim's cleanup or another
// job query needs.
TEST(JobManagerTest, AStuckListingHoldsUpNeitherTheCleanupNorOtherQueries) {
  AgentFixture f;
  testing::ScopedRunnerSettings timings;
  auto& jobs = f.agent->jobs();
  auto a = jobs.start(f.dir / "home", shellJob("sleep 30"));
  auto b = jobs.start(f.dir / "home", shellJob("sleep 30"));
  // From now on the first listing hangs until the test ends it.
  const std::string stuck = f.dir / "stuck";
  remoteexec::Settings s = remoteexec::currentSettings();
  s.ps_program = zorv::testing::writeScript(
      f.dir / "ps", "if mkdir '" + stuck + "' 2>/dev/null; then echo $$ > '" + stuck + "/pid'; exec sleep infinity; fi\n"
                    "exec ps \"$@\"");
  s.ps_timeout = std::chrono::hours(1);
  remoteexec::setSettings(s);

  // Whichever listing comes first (a query's, or the periodic look at a
  // job) hangs.
  KillWrittenPid listing{stuck + "/pid"};
  std::atomic<bool> inspected{false}, cleaned{false};
  std::jthread query([&] {
    jobs.inspect(a.id);
    inspected = true;
  });
  ASSERT_TRUE(zorv::testing::eventually([&] { return listing.pid() > 0; }));
  std::jthread cleanup([&] {
    jobs.cleanupSession();
    cleaned = true;
  });
  // Ends the hang before the threads are joined, however the test ends.
  ScopeExit unstick([&] { ::kill(listing.pid(), SIGKILL); });
  bool done = zorv::testing::eventually([&] { return cleaned.load(); });
  EXPECT_TRUE(done) << "the cleanup waits for a stuck listing";
  if (!done) ::kill(listing.pid(), SIGKILL);
  EXPECT_EQ(jobs.inspect(b.id).status, "cancelled");
  ::kill(listing.pid(), SIGKILL);
  EXPECT_TRUE(zorv::testing::eventually([&] { return inspected.load(); }));
}

// A record left "running" by an agent that died is loaded as crashed, and
// every ended record reaches the next subscriber as recovered.
TEST(JobManagerTest, LoadRecoversAndSubscribersGetEveryEnd) {
  zorv::testing::TempDir dir;
  std::string jobs_dir = dir / "jobs";
  auto put = [&](const std::string& name, const std::string& record_json) {
    std::filesystem::create_directories(jobs_dir + "/" + name);
    if (!record_json.empty()) zorv::testing::writeFile(jobs_dir + "/" + name + "/record.json", record_json);
  };
  put("job_Running0000000000", R"({"id":"job_Running0000000000","workspace":{"id":"","name":""},"argv":["sleep","9"],)"
                               R"("cwd":".","pid":999999,"process_tree":[{"pid":999999,"creation_time":5}],)"
                               R"("status":"running","started_at":"2026-01-02T03:04:05Z","stdout_bytes":0,"stderr_bytes":0})");
  put("job_exited0000000000", R"({"id":"job_exited0000000000","workspace":{"id":"","name":""},"argv":["true"],"cwd":".",)"
                              R"("pid":5,"status":"exited","started_at":"2026-01-02T03:04:05Z","exit_code":0,"reason":"exit",)"
                              R"("stdout_bytes":0,"stderr_bytes":0})");
  // What the job wrote before its agent ended.
  zorv::testing::writeFile(jobs_dir + "/job_Running0000000000/stdout.log", "out\nmore\n");
  zorv::testing::writeFile(jobs_dir + "/job_Running0000000000/stderr.log", "er\n");
  put("empty", "");
  put("broken", "{");
  zorv::testing::writeFile(jobs_dir + "/stray-file", "x");

  auto jobs = JobManager::newJobManagerAt(jobs_dir, std::make_shared<CommandSlots>(2), Logger::discard());
  auto crashed = jobs->inspect("job_Running0000000000");
  EXPECT_EQ(crashed.status, "crashed");
  EXPECT_EQ(crashed.reason, "child-agent-restarted");
  EXPECT_EQ(crashed.exit_code, -1);
  EXPECT_EQ(crashed.error, "child agent exited while the job was running");
  EXPECT_TRUE(crashed.ended_at.has_value());
  EXPECT_EQ(crashed.pid, 999999);
  EXPECT_EQ(crashed.process_tree.size(), 1u);
  EXPECT_EQ(crashed.stdout_bytes, 9);
  EXPECT_EQ(crashed.stderr_bytes, 3);
  EXPECT_EQ(decodeJson<protocol::JobRecord>(readFile(jobs_dir + "/job_Running0000000000/record.json"), "JobRecord"),
            crashed)
      << "saved as loaded";
  auto summaries = jobs->summaries();
  ASSERT_EQ(summaries.size(), 2u) << "entries without a readable record are not jobs";
  EXPECT_EQ(summaries[0].id, "job_Running0000000000") << "byte order: upper case first";

  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;
  auto unsubscribe = jobs->subscribe([&](const protocol::JobRecord& r, Recovered recovered) {
    std::lock_guard lock(mu);
    got.emplace_back(r.id, recovered == Recovered::kYes);
  });
  auto running = jobs->start(dir.path(), shellJob("exit 0"));
  auto ended = waitEnded(*jobs, running.id);
  EXPECT_EQ(ended.status, "exited");
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  zorv::testing::eventually([&] { return count() >= 3; });
  unsubscribe();
  std::lock_guard lock(mu);
  std::sort(got.begin(), got.begin() + std::min<size_t>(2, got.size()));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"job_Running0000000000", true}, {"job_exited0000000000", true}, {running.id, false}}));
}

TEST(JobManagerTest, LogCapKeepsTheFirstBytes) {
  AgentFixture f;
  auto& jobs = f.agent->jobs();
  jobs.setLogLimit(1000);
  auto over = jobs.start(f.dir / "home", shellJob("head -c 5000 /dev/zero | tr '\\0' x; echo e >&2"));
  auto exact = jobs.start(f.dir / "home", shellJob("head -c 1000 /dev/zero"));
  auto held = jobs.start(f.dir / "home", shellJob("echo out; sleep 30"));
  auto done = waitEnded(jobs, over.id);
  EXPECT_EQ(done.status, "exited") << "the cap does not fail the job";
  EXPECT_EQ(done.stdout_bytes, 1000);
  EXPECT_TRUE(done.stdout_truncated);
  EXPECT_EQ(done.stderr_bytes, 2);
  EXPECT_FALSE(done.stderr_truncated);
  EXPECT_EQ(readFile(f.jobsDir() + "/" + over.id + "/stdout.log"), std::string(1000, 'x'));
  auto whole = waitEnded(jobs, exact.id);
  EXPECT_EQ(whole.stdout_bytes, 1000);
  EXPECT_FALSE(whole.stdout_truncated) << "exactly the cap is kept whole";

  // The live view of a running job, found by its pid.
  protocol::JobRecord live;
  zorv::testing::eventually([&] {
    live = jobs.inspectByPID(static_cast<int>(held.pid)).first;
    return live.stdout_bytes != 0;
  });
  EXPECT_EQ(live.id, held.id);
  EXPECT_EQ(live.stdout_bytes, 4);
  EXPECT_FALSE(live.process_tree.empty());
  EXPECT_EQ(decodeJson<protocol::JobRecord>(readFile(f.jobsDir() + "/" + held.id + "/record.json"), "JobRecord")
                .stdout_bytes,
            0)
      << "the stored record of a running job is not rewritten";
  EXPECT_FALSE(jobs.inspectByPID(static_cast<int>(done.pid)).second) << "an ended job is no longer found by pid";
  EXPECT_EQ(jobs.stop(Context(), held.id).status, "cancelled");
}

// A job ends when its process exits, not when a background process holding
// its output pipes lets go; that process is kept in the record as left
// behind, even when the job ends right after a caller saw it and before the
// agent's next periodic look at the tree.
TEST(JobManagerTest, EndsWithItsProcessNotWithItsPipes) {
  AgentFixture f(1);
  auto& jobs = f.agent->jobs();
  KillWrittenPid sleeper{f.dir / "sleeper.pid"};
  // The job starts the sleep once the test opens the first FIFO, and exits
  // once it opens the second.
  std::string begin = f.dir / "begin", release = f.dir / "release";
  ASSERT_EQ(::mkfifo(begin.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  auto a = jobs.start(f.dir / "home", shellJob("read go < " + begin + "; sleep infinity & echo $! > " + sleeper.path +
                                               "; read go < " + release + "; exit 0"));
  std::ofstream(begin) << "go\n";
  // The job exits as soon as the sleep is seen in its tree.
  ASSERT_TRUE(zorv::testing::eventually([&] {
    for (const auto& p : jobs.inspect(a.id).process_tree) {
      if (sleeper.pid() > 0 && p.pid == sleeper.pid()) return true;
    }
    return false;
  }));
  std::ofstream(release) << "go\n";
  auto ended = waitEnded(jobs, a.id);
  EXPECT_EQ(ended.status, "exited");
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.error, "");
  EXPECT_LT(*ended.ended_at - ended.started_at, std::chrono::seconds(30)) << "not held by the sleep's pipes";
  EXPECT_FALSE(ended.termination_verified);
  EXPECT_TRUE(listed(ended.remaining_pids, sleeper.pid())) << "the sleep is left behind";
}

// A descendant in a session of its own holds the job's output pipes and,
// ignoring the broken pipe, goes on writing after the job has ended and has
// been stopped: its output must never reach the logs the ended job has let
// go, and the job's slot is free again.
TEST(JobManagerTest, OutputAfterTheEndTouchesNothingFreed) {
  AgentFixture f(1);
  auto& jobs = f.agent->jobs();
  std::string marks = f.dir / "marks";
  KillWrittenPid writer{f.dir / "writer.pid"};
  auto b = jobs.start(f.dir / "home",
                      shellJob("setsid sh -c 'trap \"\" PIPE; while :; do echo tick; echo t >> " + marks +
                               "; sleep 0.01; done' & echo $! > " + writer.path + "; exit 0"));
  ASSERT_TRUE(zorv::testing::eventually([&] { return writer.pid() > 0; }));
  // Stopped once ended: a stop of the running job would end the writer too.
  EXPECT_EQ(waitEnded(jobs, b.id).status, "exited");
  auto stopped = jobs.stop(Context(), b.id);
  EXPECT_NE(stopped.status, "running");
  EXPECT_FALSE(stopped.termination_verified && !stopped.error.empty())
      << "a stop that failed is not verified: " << stopped.error;
  auto size = [&] { return std::filesystem::exists(marks) ? std::filesystem::file_size(marks) : 0; };
  auto at_end = size();
  EXPECT_TRUE(zorv::testing::eventually([&] { return size() > at_end + 20; })) << "the writer goes on";
  auto next = jobs.start(f.dir / "home", shellJob("exit 4"));
  EXPECT_EQ(waitEnded(jobs, next.id).exit_code, 4) << "the slot was given back";
}

}  // namespace
}  // namespace zorv::agent
