#include "remoteexec/tree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/text.h"
#include "remoteexec/process.h"
#include "core/reaper.h"
#include "support/eventually.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::remoteexec {
namespace {

using namespace std::chrono_literals;

// A child that has exited and is not reaped yet; the caller reaps it.
pid_t forkZombie() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  testing::eventually(
      [&] {
        auto st = readProcStat(pid);
        return st && st->state == 'Z';
      },
      5s, 5ms);
  return pid;
}

class SettingsGuard {
 public:
  SettingsGuard() : old_(currentSettings()) {}
  ~SettingsGuard() { setSettings(old_); }

 private:
  Settings old_;
};

TEST(TreeTest, ParsesListing) {
  const std::string listing =
      "    1     0 /sbin/init\n"
      "  300   200   grandchild   with\t blanks \n"  // listed before its parent
      "  200   100 sh -c child\n"
      "  100    50 root-old\n"
      "  100    50 root   command\n"  // a later line replaces an earlier one
      "  400   300\n"
      "  500   abc not-a-number\n"
      "  501\n"
      "\n"
      "  600   100 other\n"
      "  xyz   100 bad pid\n";
  auto tree = parseProcessTree(100, listing);
  std::vector<ProcessInfo> want = {
      {100, 50, "root command", 0, 0, ""},
      {200, 100, "sh -c child", 0, 0, ""},
      {300, 200, "grandchild with blanks", 0, 0, ""},
      {400, 300, "", 0, 0, ""},
      {600, 100, "other", 0, 0, ""},
  };
  EXPECT_EQ(tree, want);

  // A root that is not listed is still in the tree, alone.
  EXPECT_EQ(parseProcessTree(77, listing), (std::vector<ProcessInfo>{{77, 0, "", 0, 0, ""}}));

  // Reading stops at an over-long line.
  std::string long_line = "  100 50 root\n  200 100 " + std::string(kPsLineLimit, 'x') + "\n  300 100 late\n";
  EXPECT_EQ(parseProcessTree(100, long_line), (std::vector<ProcessInfo>{{100, 50, "root", 0, 0, ""}}));
}

TEST(TreeTest, ListingProgramIsASetting) {
  SettingsGuard guard;
  testing::TempDir dir;
  // It runs until the test cancels it.
  auto p = start({.command = "tail -f /dev/null"});
  int pid = p->pid();
  std::string fake = testing::writeScript(dir / "ps", "echo \"$@\" > " + dir / "args" + "\necho \"  " + std::to_string(pid) +
                                          "  1 tail -f /dev/null\"\necho \"  99999999 " + std::to_string(pid) +
                                          " child of it\"");
  Settings s = currentSettings();
  s.ps_program = fake;
  setSettings(s);
  auto tree = p->inspectTree();
  EXPECT_EQ(readFile(dir / "args"), "-axo pid=,ppid=,command=\n");
  ASSERT_EQ(tree.size(), 2U);
  EXPECT_EQ(tree[0].pid, pid);
  EXPECT_EQ(tree[0].command, "tail -f /dev/null");
  EXPECT_EQ(tree[0].creation_time, processCreationTime(pid));
  EXPECT_GT(tree[0].creation_time, 0);
  EXPECT_EQ(tree[1].pid, 99999999);
  EXPECT_EQ(tree[1].creation_time, 0);

  // A missing or failing lister leaves the root alone.
  for (const std::string& program : {std::string("/nonexistent/ps"), testing::writeScript(dir / "ps-fails", "exit 1")}) {
    s.ps_program = program;
    setSettings(s);
    tree = p->inspectTree();
    ASSERT_EQ(tree.size(), 1U);
    EXPECT_EQ(tree[0].pid, pid);
    EXPECT_EQ(tree[0].command, "");
  }

  Context ctx;
  ctx.cancel();
  EXPECT_TRUE(p->wait(ctx, 0ns).termination_verified);
}

TEST(TreeTest, RealListingFollowsDescendants) {
  SettingsGuard guard;
  Settings s = currentSettings();
  s.interrupt_grace = 100ms;  // background jobs of sh ignore SIGINT
  setSettings(s);
  // Two children that run until the test cancels them.
  auto p = start({.command = "tail -f /dev/null & tail -f /dev/null & wait"});
  std::vector<ProcessInfo> tree;
  // Both children may take a while to start on a loaded machine.
  ASSERT_TRUE(testing::eventually([&] {
    tree = p->inspectTree();
    return tree.size() >= 3;
  }));
  ASSERT_EQ(tree.size(), 3U);
  // Sorted by pid; pids wrap, so the root need not come first.
  EXPECT_TRUE(std::is_sorted(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  for (const auto& e : tree) {
    if (e.pid == p->pid()) continue;
    EXPECT_EQ(e.ppid, p->pid());
    EXPECT_EQ(e.command, "tail -f /dev/null");
  }
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [&](const auto& e) { return e.pid == p->pid(); }), 1);
  Context ctx;
  ctx.cancel();
  EXPECT_TRUE(p->wait(ctx, 0ns).termination_verified);
}

// Linux lists from /proc: no program runs, and every entry carries the start
// time that later tells it apart from a reused pid.
TEST(TreeTest, ProcListingCarriesCreationTimes) {
  EXPECT_EQ(currentSettings().ps_program, "");
  // The zombie shows its name in brackets, as ps shows it.
  pid_t self = ::getpid();
  pid_t zombie = forkZombie();
  auto tree = inspectProcessTree(self);
  ::waitpid(zombie, nullptr, 0);
  ASSERT_GE(tree.size(), 2U);
  // Pids wrap, and other tests of this program may have children of their
  // own: the root is found by its pid.
  auto root = std::find_if(tree.begin(), tree.end(), [&](const ProcessInfo& p) { return p.pid == self; });
  ASSERT_NE(root, tree.end());
  EXPECT_EQ(root->creation_time, processCreationTime(self));
  EXPECT_NE(root->command.find("remoteexec_test"), std::string::npos) << root->command;
  auto it = std::find_if(tree.begin(), tree.end(), [&](const ProcessInfo& p) { return p.pid == zombie; });
  ASSERT_NE(it, tree.end());
  EXPECT_EQ(it->ppid, self);
  EXPECT_GT(it->creation_time, 0);
  EXPECT_EQ(it->command.front(), '[');
  // A root that is gone is listed alone.
  EXPECT_EQ(inspectProcessTree(zombie), (std::vector<ProcessInfo>{{zombie, 0, "", 0, 0, ""}}));
}

TEST(TreeTest, VerificationRules) {
  int self = ::getpid();
  std::int64_t created = processCreationTime(self);
  ASSERT_GT(created, 0);

  // A process that exited and was reaped is gone; so is a zombie.
  pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ::waitpid(reaped, nullptr, 0);
  pid_t zombie = forkZombie();

  TreeCheck check = verifyTreeTerminated({{reaped, 0, "", 0, 0, ""}, {zombie, 0, "", 0, 0, ""}}, Time::now());
  EXPECT_TRUE(check.verified);
  EXPECT_TRUE(check.remaining.empty());
  EXPECT_TRUE(recheckTree({}, Time()).verified);

  // PID 0 cannot be checked; a live process remains. Its start ticks and
  // boot id decide: a creation time counted from a boot time the wall clock
  // has moved since does not matter, the same pid with other ticks or of
  // another boot is another process, and a record without ticks and boot
  // id proves nothing.
  const auto me = processIdentity(self);
  ASSERT_FALSE(me.boot_id.empty());
  const std::int64_t hour = 3600 * std::int64_t{1000000000};
  check = recheckTree({{0, 0, "", 0, 0, ""},
                       {self, 0, "", created, 0, ""},
                       {self, 0, "", created + 1, 0, ""},
                       {-3, 0, "", 0, 0, ""},
                       {self, 0, "", created - hour, me.start_ticks, me.boot_id},
                       {self, 0, "", created, me.start_ticks + 1, me.boot_id},
                       {self, 0, "", created, me.start_ticks, "another-boot"}},
                      Time::now());
  EXPECT_FALSE(check.verified);
  EXPECT_EQ(check.remaining, (std::vector<int>{0, -3, self}));
  ASSERT_EQ(check.left.size(), 1u);
  EXPECT_EQ(check.left[0].start_ticks, me.start_ticks);
  ::waitpid(zombie, nullptr, 0);
}

// A made-up process table for the cleanup: the test changes it as the
// signals arrive, and it keeps every signal sent. Its pids lie beyond any
// the kernel hands out, so nothing real is ever named.
class FakeTable : public ProcessTable {
 public:
  static constexpr int kBase = 5000000;
  struct Proc {
    int ppid;
    int pgrp;
    std::uint64_t start;
    char state = 'S';
  };
  std::map<int, Proc> procs;
  int self_pid = 0;
  std::vector<std::pair<int, int>> signals;  // target and signal, in order
  // What a signal does to the table; by default SIGKILL ends a process
  // and SIGSTOP stops it.
  std::function<void(int target, int sig)> react;

  std::map<int, ProcStat> list() override {
    std::lock_guard lock(mu_);
    std::map<int, ProcStat> out;
    for (const auto& [pid, p] : procs) out[pid] = ProcStat{p.state, p.ppid, p.pgrp, p.start};
    return out;
  }
  std::optional<ProcStat> stat(int pid) override {
    std::lock_guard lock(mu_);
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return ProcStat{it->second.state, it->second.ppid, it->second.pgrp, it->second.start};
  }
  void signal(int target, int sig) override {
    std::lock_guard lock(mu_);
    signals.emplace_back(target, sig);
    if (react) {
      react(target, sig);
      return;
    }
    for (auto it = procs.begin(); it != procs.end();) {
      bool hit = target > 0 ? it->first == target : it->second.pgrp == -target;
      if (hit && sig == SIGKILL) {
        it = procs.erase(it);
        continue;
      }
      if (hit && sig == SIGSTOP) it->second.state = 'T';
      ++it;
    }
  }
  int self() override { return self_pid; }
  // The record of a process of the table, with its start.
  ProcessInfo recorded(int pid) const {
    return ProcessInfo{pid, procs.at(pid).ppid, "", 0, procs.at(pid).start, bootId()};
  }
  bool signalled(int target) const {
    return std::any_of(signals.begin(), signals.end(), [&](const auto& s) { return s.first == target; });
  }

 private:
  std::mutex mu_;
};

// Short graces: the made-up processes end only when the table says so.
class FastCleanup {
 public:
  FastCleanup() {
    Settings s = currentSettings();
    s.interrupt_grace = 20ms;
    s.kill_grace = 20ms;
    s.recheck_delay = 5ms;
    setSettings(s);
  }

 private:
  SettingsGuard guard_;
};

// A group is signalled only while a process the cleanup proved is still
// in it: once its last proven member is gone, its number may name another
// group, whose processes are never signalled. No pid or group of 1 or less
// is ever signalled, whatever a damaged record says.
TEST(TreeTest, AGroupIsSignalledOnlyWhileAProvenProcessIsInIt) {
  ASSERT_FALSE(bootId().empty());
  FastCleanup fast;
  {
    FakeTable table;
    const int leader = FakeTable::kBase + 100, member = leader + 1, other = FakeTable::kBase + 200;
    table.self_pid = FakeTable::kBase + 1;
    table.procs = {{table.self_pid, {1, table.self_pid, 10}},
                   {leader, {1, leader, 100}},
                   {member, {leader, leader, 101}}};
    RecordedTree tree{leader, {table.recorded(leader)}};
    // The interrupt ends both; the pid counter comes round, and a new
    // process with the leader's old pid leads a group of its own.
    bool reused = false;
    table.react = [&](int, int sig) {
      if (sig != SIGINT || reused) return;
      reused = true;
      table.procs.erase(member);
      table.procs[leader] = {1, leader, 900};
      table.procs[other] = {leader, leader, 901};
    };
    auto ended = endRecordedTrees({tree}, {}, table);
    EXPECT_TRUE(reused);
    ASSERT_EQ(ended.trees.size(), 1u);
    EXPECT_TRUE(ended.trees[0].verified) << formatIntList(ended.trees[0].remaining);
    // Only the first interrupt went to the group, while it was still the tree's.
    int group_signals = 0;
    for (const auto& [target, sig] : table.signals) {
      EXPECT_NE(target, other) << "a process of the reused group got signal " << sig;
      if (target == -leader || target == leader) {
        ++group_signals;
        EXPECT_EQ(sig, SIGINT) << "the reused group got signal " << sig;
      }
    }
    EXPECT_GE(group_signals, 1);
    EXPECT_EQ(table.procs.at(other).state, 'S');
  }
  {
    // Records whose pids came out as 0 and 1, and init's start.
    FakeTable table;
    const int child = FakeTable::kBase + 300;
    table.self_pid = FakeTable::kBase + 1;
    table.procs = {{1, {0, 1, 1}}, {table.self_pid, {1, table.self_pid, 10}}, {child, {1, child, 300}}};
    std::vector<RecordedTree> trees = {{1, {table.recorded(1)}},
                                       {0, {ProcessInfo{0, 0, "", 0, 1, bootId()}}},
                                       {-1, {ProcessInfo{-1, 0, "", 0, 1, bootId()}}}};
    endRecordedTrees(trees, {}, table);
    EXPECT_TRUE(table.signals.empty()) << table.signals.front().first << " got signal " << table.signals.front().second;
  }
}

// The cleanup never signals this program nor any of its ancestors, not even
// when an earlier run recorded one of them (an agent started again from a
// claim's command or job): a group that holds one of them is never
// signalled whole, its other members are signalled one by one, and what
// this program started is its own, not the tree's. The tree counts as ended
// once all but this program and its ancestors are gone.
TEST(TreeTest, TheCleanupNeverSignalsThisProgramNorItsAncestors) {
  ASSERT_FALSE(bootId().empty());
  FastCleanup fast;
  FakeTable table;
  const int b = FakeTable::kBase;
  const int outer = b + 1, shell = b + 2, self = b + 3, helper = b + 4, sibling = b + 5, member = b + 6,
            apart = b + 7, group = b + 10;
  table.self_pid = self;
  // outer started the recorded shell, which started this program; all but
  // outer are in the recorded command's group.
  table.procs = {{outer, {1, outer, 10}},        {shell, {outer, group, 20}},    {self, {shell, group, 30}},
                 {helper, {self, group, 40}},    {sibling, {shell, group, 50}},  {member, {1, group, 60}},
                 {apart, {1, apart, 70}}};
  RecordedTree tree{group, {table.recorded(shell), table.recorded(apart), table.recorded(self)}};
  auto ended = endRecordedTrees({tree}, {}, table);
  for (int spared : {outer, shell, self, helper, -group, -outer, -self}) {
    EXPECT_FALSE(table.signalled(spared)) << spared;
  }
  for (const auto& [target, sig] : table.signals) EXPECT_TRUE(target > 1 || target < -1) << target << " got " << sig;
  for (int ended_pid : {sibling, member, apart}) {
    EXPECT_TRUE(table.signalled(ended_pid)) << ended_pid;
    EXPECT_FALSE(table.procs.count(ended_pid)) << ended_pid;
  }
  for (int spared : {outer, shell, self, helper}) {
    ASSERT_TRUE(table.procs.count(spared)) << spared;
    EXPECT_EQ(table.procs.at(spared).state, 'S') << spared;
  }
  ASSERT_EQ(ended.trees.size(), 1u);
  EXPECT_TRUE(ended.trees[0].verified) << formatIntList(ended.trees[0].remaining);
}

// What the cleanup found and proved is in its verdict, also a process it
// could not end (another user's, which a signal does not reach), found
// only as a descendant of a recorded process or as what extra listed.
TEST(TreeTest, TheVerdictHoldsEveryProcessFound) {
  ASSERT_FALSE(bootId().empty());
  FastCleanup fast;
  FakeTable table;
  const int b = FakeTable::kBase;
  const int self = b + 1, shell = b + 2, foreign = b + 3, adopted = b + 4, foreign_child = b + 5;
  table.self_pid = self;
  table.procs = {{self, {1, self, 10}},
                 {shell, {1, shell, 20}},
                 {foreign, {shell, foreign, 30}},
                 {adopted, {self, adopted, 40}},
                 {foreign_child, {adopted, foreign_child, 50}}};
  table.react = [&](int target, int sig) {
    if (target == foreign || target == foreign_child || target == -foreign || target == -foreign_child) return;
    if (sig == SIGKILL || sig == SIGINT) {
      std::erase_if(table.procs, [&](const auto& p) { return target > 0 ? p.first == target : p.second.pgrp == -target; });
    }
  };
  const auto extra_listed = table.recorded(adopted);
  auto ended = endRecordedTrees({RecordedTree{shell, {table.recorded(shell)}}},
                                [&] { return std::vector<ProcessInfo>{extra_listed}; }, table);
  ASSERT_EQ(ended.trees.size(), 1u);
  EXPECT_FALSE(ended.trees[0].verified);
  EXPECT_EQ(ended.trees[0].remaining, std::vector<int>{foreign});
  EXPECT_FALSE(ended.extra.verified);
  EXPECT_EQ(ended.extra.remaining, std::vector<int>{foreign_child});
}

// A recorded pid outside the group is killed only when it is provably the
// recorded process: a reused pid is left alone.
TEST(TreeTest, KillChecksIdentityOutsideTheGroup) {
  auto p = start({.argv = {"sleep", "30"}});
  int pid = p->pid();
  const auto me = processIdentity(pid);
  ASSERT_GT(me.start_ticks, 0u);
  // Another start, another boot, or no start ticks and boot id at all (a
  // creation time alone) prove nothing.
  killProcessTree(0, {{pid, 0, "", me.creation_time, me.start_ticks + 1, me.boot_id}});
  killProcessTree(0, {{pid, 0, "", me.creation_time, me.start_ticks, "another-boot"}});
  killProcessTree(0, {{pid, 0, "", me.creation_time, 0, ""}});
  killProcessTree(0, {{pid, 0, "", 0, 0, ""}});
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(readProcStat(pid).has_value());
  EXPECT_NE(readProcStat(pid)->state, 'Z');
  killProcessTree(0, {me});
  Result r = p->wait(Context(), 0ns);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.cancelled);
}

// As a subreaper this program adopts orphans of its commands and reaps them;
// its own children are left to their waiters.
TEST(TreeTest, SubreaperReapsOrphans) {
  zorv::becomeSubreaper();

  std::string out;
  Result r = remoteexec::run(Context(), {.command = "sleep 0.2 >/dev/null & echo $!"},
                 [&](std::string_view, std::string chunk) { out += chunk; });
  ASSERT_EQ(r.exit_code, 0);
  int orphan = std::stoi(out);
  auto st = readProcStat(orphan);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ppid, ::getpid());
  EXPECT_TRUE(testing::eventually([&] { return !readProcStat(orphan).has_value(); }))
      << "orphan " << orphan << " was not reaped";

  // A tracked child keeps its exit status for its own waiter.
  r = remoteexec::run(Context(), {.command = "sleep 0.1; exit 7"});
  EXPECT_EQ(r.exit_code, 7);
}

// As a subreaper this program finds what it adopted: every live child it
// did not start itself, with its descendants, however they left the
// command's group and output. What it started itself is not among them.
TEST(TreeTest, AdoptedProcessesAreTheLiveChildrenItDidNotStart) {
  zorv::becomeSubreaper();
  auto own = start({.argv = {"sleep", "infinity"}});
  EXPECT_FALSE(mayHaveAdopted()) << "a child this program started was taken for adopted";
  // A sleep, and a subshell in a session of its own with a sleep of its own.
  testing::TempDir dir;
  std::string pids = dir / "pids";
  Result r = remoteexec::run(Context(), {.command = "exec >/dev/null; sleep infinity & echo $! >> " + pids +
                                                    "; setsid sh -c 'sleep infinity & echo $! >> " + pids +
                                                    "; wait' & echo $! >> " + pids});
  ASSERT_EQ(r.exit_code, 0);
  std::vector<int> left;
  struct Kill {
    std::vector<int>& pids;
    ~Kill() {
      // Only what is still this program's: a reaped pid may name anything by now.
      for (int pid : pids) {
        auto st = readProcStat(pid);
        bool ours = st && (st->ppid == ::getpid() || std::count(pids.begin(), pids.end(), st->ppid) > 0);
        if (ours) ::kill(pid, SIGKILL);
      }
    }
  } kill{left};
  ASSERT_TRUE(testing::eventually([&] {
    left.clear();
    std::string text = std::filesystem::exists(pids) ? readFile(pids) : "";
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (const auto& line : splitFields(text)) left.push_back(std::stoi(std::string(line)));
    return left.size() == 3;
  }));
  auto adopted = [&](int pid) {
    auto list = adoptedProcesses();
    return std::any_of(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  };
  for (int pid : left) EXPECT_TRUE(testing::eventually([&] { return adopted(pid); })) << pid;
  EXPECT_FALSE(adopted(own->pid()));
  EXPECT_TRUE(mayHaveAdopted());
  for (int pid : left) ::kill(pid, SIGKILL);
  for (int pid : left) EXPECT_TRUE(testing::eventually([&] { return !adopted(pid); })) << pid;
  EXPECT_TRUE(testing::eventually([&] { return !mayHaveAdopted(); })) << "an ended orphan still counts";
  Context stop;
  stop.cancel();
  EXPECT_TRUE(own->wait(stop, 0ns).termination_verified) << "a child this program started was lost";
}

// Every process started for a claim carries the claim's mark, and what it
// starts inherits it. The mark proves a process only when it started after
// its claim began: one of another claim, one without the mark and one that
// started earlier are not the claim's. A job's processes carry its own mark
// besides, which names them and nothing else of the claim.
TEST(TreeTest, TheMarkNamesWhatAClaimStartedSinceItBegan) {
  // This program's own mark (of another claim) is replaced, not kept.
  ::setenv(kSessionMarkVariable, "session_other", 1);
  struct Unset {
    ~Unset() { ::unsetenv(kSessionMarkVariable); }
  } unset;
  auto started = [](std::vector<std::string> env) {
    return start({.argv = {"/bin/sh", "-c", "sleep infinity & wait"}, .env = std::move(env)});
  };
  auto earlier = started(sessionMark("session_mark"));
  std::uint64_t earlier_start = 0;  // its sleep's, the later of its two
  ASSERT_TRUE(testing::eventually([&] {
    auto tree = inspectProcessTree(earlier->pid());
    for (const auto& p : tree) earlier_start = std::max(earlier_start, p.start_ticks);
    return tree.size() == 2;
  }));
  Mark mark;
  ASSERT_TRUE(testing::eventually([&] {
    mark = claimMarkNow("session_mark");
    return mark.since_ticks > earlier_start;
  }));
  auto claims = started(sessionMark("session_mark"));
  auto other = started(sessionMark("session_other"));
  auto inherited = started({});
  auto job = started(jobMark("session_mark", "job_Mark"));
  auto treeOf = [](const std::shared_ptr<Process>& p) {
    std::vector<int> pids;
    for (const auto& q : inspectProcessTree(p->pid())) pids.push_back(q.pid);
    return pids;
  };
  std::vector<int> of_claim, of_job;
  ASSERT_TRUE(testing::eventually([&] {
    of_claim = treeOf(claims);
    of_job = treeOf(job);
    return of_claim.size() == 2 && of_job.size() == 2;
  }));
  auto found = [](const std::vector<Mark>& marks) {
    std::vector<int> pids;
    for (const auto& p : markedProcesses(marks)) {
      EXPECT_EQ(p.start_ticks, processIdentity(p.pid).start_ticks);
      pids.push_back(p.pid);
    }
    return pids;
  };
  std::vector<int> expected = of_claim;
  expected.insert(expected.end(), of_job.begin(), of_job.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found({mark}), expected);
  EXPECT_EQ(found({Mark{kJobMarkVariable, "job_Mark", mark.since_ticks, mark.boot_id}}), of_job);
  EXPECT_TRUE(markedProcesses({}).empty());
  for (int pid : of_job) EXPECT_EQ(jobMarkOf(pid), "job_Mark") << pid;
  for (int pid : of_claim) EXPECT_EQ(jobMarkOf(pid), "") << pid;
  Context stop;
  stop.cancel();
  for (auto* p : {&earlier, &claims, &other, &inherited, &job}) (*p)->wait(stop, 0ns);
}

}  // namespace
}  // namespace zorv::remoteexec
