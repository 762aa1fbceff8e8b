#include "remoteexec/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "core/context.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "remoteexec/command.h"
#include "remoteexec/settings.h"

namespace zorv::remoteexec {

namespace {

bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Boot time in nanoseconds since the epoch, read once: the kernel moves
// btime when the wall clock is set, and creation times taken in one run
// must stay comparable.
std::int64_t bootTimeNs() {
  static const std::int64_t kValue = [] {
    try {
      std::string stat = readFile("/proc/stat");
      auto pos = stat.find("\nbtime ");
      if (pos == std::string::npos) return std::int64_t{0};
      std::int64_t secs = 0;
      const char* p = stat.data() + pos + 7;
      std::from_chars(p, stat.data() + stat.size(), secs);
      return secs * 1000000000;
    } catch (const std::exception&) {
      return std::int64_t{0};
    }
  }();
  return kValue;
}

std::int64_t creationTimeOf(const ProcStat& st) {
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (kTicksPerSecond <= 0 || bootTimeNs() == 0) return 0;
  return bootTimeNs() + static_cast<std::int64_t>(st.start_ticks) * (1000000000 / kTicksPerSecond);
}

ProcessInfo identityOf(int pid, const ProcStat& st) {
  return ProcessInfo{pid, st.ppid, "", creationTimeOf(st), st.start_ticks, bootId()};
}

// Whether the recorded start is known: its start ticks and the boot they
// count in. A process recorded without them proves nothing: it is never
// signalled nor counted, as nothing tells it from a later one with its pid.
// A creation time alone moves with the wall clock and names no boot.
bool startKnown(const ProcessInfo& p) { return p.start_ticks != 0 && !p.boot_id.empty(); }

// Whether the live process started when the recorded one did: the same
// start ticks in this boot; a record of another boot names nothing that
// runs now.
bool sameStart(const ProcessInfo& recorded, const ProcStat& live) {
  return startKnown(recorded) && !bootId().empty() && recorded.boot_id == bootId() &&
         live.start_ticks == recorded.start_ticks;
}

// Same process as recorded: it exists, is no zombie, and started at that
// instant of this boot.
enum class Presence { kGone, kSame, kOther };
Presence presence(const ProcessInfo& p) {
  if (!startKnown(p)) return Presence::kOther;
  auto st = readProcStat(p.pid);
  if (!st) return ::kill(p.pid, 0) != 0 && errno == ESRCH ? Presence::kGone : Presence::kSame;
  if (st->state == 'Z' || st->state == 'X') return Presence::kGone;
  return sameStart(p, *st) ? Presence::kSame : Presence::kOther;
}

// The roots and every process whose parent chain leads to one, sorted by pid.
std::vector<ProcessInfo> treeOf(const std::set<int>& roots, const std::map<int, ProcessInfo>& all) {
  std::set<int> members = roots;
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, info] : all) {
      if (members.count(info.ppid) && members.insert(pid).second) added = true;
    }
  }
  std::vector<ProcessInfo> tree;
  for (int pid : members) {
    auto it = all.find(pid);
    tree.push_back(it != all.end() ? it->second : ProcessInfo{pid, 0, "", 0, 0, ""});
  }
  return tree;  // std::set keeps them sorted by pid
}

// Whether the process holds one of the pipes, named by inode, open.
bool holdsPipe(int pid, const std::set<std::uint64_t>& pipes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool held = false;
  char target[64];
  while (!held) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with("pipe:[") || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    auto [p, ec] = std::from_chars(link.data() + 6, link.data() + link.size() - 1, inode);
    held = ec == std::errc() && p == link.data() + link.size() - 1 && pipes.count(inode) > 0;
  }
  ::closedir(d);
  return held;
}

// The command line as ps shows it: arguments joined by blanks, or the name
// in brackets for a process without one (kernel threads, zombies).
std::string procCommand(int pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string cmd;
  try {
    cmd = readFile(base + "/cmdline");
  } catch (const std::exception&) {
  }
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  if (!cmd.empty()) return cmd;
  try {
    std::string comm = readFile(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "[" + comm + "]";
  } catch (const std::exception&) {
    return "";
  }
}

// Every process /proc lists: what a tree needs of it, and its group and
// state.
struct Listing {
  std::map<int, ProcessInfo> all;  // creation times included
  std::map<int, ProcStat> stats;
};
Listing listingOf(std::map<int, ProcStat> stats) {
  Listing listing;
  for (const auto& [pid, st] : stats) listing.all[pid] = identityOf(pid, st);
  listing.stats = std::move(stats);
  return listing;
}

std::map<int, ProcStat> readProcesses() {
  std::map<int, ProcStat> stats;
  for (int pid : listPids()) {
    auto st = readProcStat(pid);
    if (st) stats[pid] = *st;  // else ended while listing
  }
  return stats;
}

Listing listProcesses() { return listingOf(readProcesses()); }

// What counts as a command's besides its leader's descendants: the members
// of its group and the holders of its output pipes, each only when created
// at or after the leader (since, 0 for no bound) and when it is not another
// child this program started, which holds copies of every pipe until its
// exec. A process started earlier that was handed a pipe (an ssh master, a
// tmux server) is not the command's.
struct Marks {
  int root = 0;
  int group = 0;
  std::set<std::uint64_t> pipes;
  std::int64_t since = 0;
  int self = 0;  // this program's pid; 0 for the system's
};
std::set<int> marked(const Listing& listing, const Marks& marks) {
  std::set<int> found;
  if (marks.group <= 0 && marks.pipes.empty()) return found;
  const int self = marks.self != 0 ? marks.self : ::getpid();
  for (const auto& [pid, info] : listing.all) {
    // The read ends stay here; only other holders count.
    if (pid == self || pid == marks.root) continue;
    if (marks.since != 0 && info.creation_time < marks.since) continue;
    const ProcStat& st = listing.stats.at(pid);
    if (st.ppid == self && isTrackedChild(pid)) continue;
    // The cheap test first: most processes are outside the group, and
    // reading a process's descriptors costs a call per descriptor.
    if ((marks.group > 0 && st.pgrp == marks.group) || (!marks.pipes.empty() && holdsPipe(pid, marks.pipes))) {
      found.insert(pid);
    }
  }
  return found;
}

// The tree of the roots read from /proc, creation times included; commands
// are read only for the tree's members.
std::vector<ProcessInfo> procTree(std::set<int> roots, const Marks& marks) {
  auto listing = listProcesses();
  roots.merge(marked(listing, marks));
  auto tree = treeOf(roots, listing.all);
  for (auto& p : tree) {
    if (listing.all.count(p.pid)) {
      p.command = procCommand(p.pid);
    } else {
      p = processIdentity(p.pid);
    }
  }
  return tree;
}

}  // namespace

const std::string& bootId() {
  static const std::string kValue = [] {
    try {
      return std::string(trimSpace(readFile("/proc/sys/kernel/random/boot_id")));
    } catch (const std::exception&) {
      return std::string();
    }
  }();
  return kValue;
}

ProcessInfo processIdentity(int pid) {
  auto st = readProcStat(pid);
  return st ? identityOf(pid, *st) : ProcessInfo{pid, 0, "", 0, 0, ""};
}

bool startedBefore(const ProcessInfo& a, const ProcessInfo& b) {
  return startKnown(a) && startKnown(b) && a.boot_id == b.boot_id && a.start_ticks < b.start_ticks;
}

std::int64_t processCreationTime(int pid) {
  auto st = readProcStat(pid);
  return st ? creationTimeOf(*st) : 0;
}

std::vector<ProcessInfo> parseProcessTree(int root, std::string_view listing) {
  std::map<int, ProcessInfo> all;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    size_t end = nl == std::string_view::npos ? listing.size() : nl;
    if (end - pos >= kPsLineLimit) break;
    auto fields = splitFields(listing.substr(pos, end - pos));
    pos = end + 1;
    ProcessInfo info;
    if (fields.size() < 2 || !parseInt(fields[0], info.pid) || !parseInt(fields[1], info.ppid)) continue;
    for (size_t i = 2; i < fields.size(); ++i) {
      if (i > 2) info.command += ' ';
      info.command += fields[i];
    }
    all[info.pid] = std::move(info);
  }

  return treeOf({root}, all);
}

std::vector<ProcessInfo> inspectProcessTree(int root) {
  if (root <= 0) return {};
  const Settings settings = currentSettings();
  const std::string& ps = settings.ps_program;
  if (ps.empty()) return procTree({root}, Marks{});
  std::vector<ProcessInfo> tree;
  std::optional<std::string> listing;
  try {
    RunOptions lister;
    lister.argv = {lookPath(ps), "-axo", "pid=,ppid=,command="};
    lister.time_limit = settings.ps_timeout;
    auto r = runProcess(Context::background(), lister);
    if (r.succeeded()) listing = std::move(r.out);
  } catch (const std::exception&) {
    // no lister: the root alone
  }
  tree = listing ? parseProcessTree(root, *listing) : std::vector<ProcessInfo>{ProcessInfo{root, 0, "", 0, 0, ""}};
  for (auto& p : tree) {
    ProcessInfo now = processIdentity(p.pid);
    p.creation_time = now.creation_time;
    p.start_ticks = now.start_ticks;
    p.boot_id = now.boot_id;
  }
  return tree;
}

std::vector<ProcessInfo> inspectCommandTree(int root, int group, const std::vector<std::uint64_t>& pipes,
                                            std::int64_t since) {
  if (root <= 0) return {};
  if (!currentSettings().ps_program.empty()) return inspectProcessTree(root);
  return procTree({root}, Marks{root, group, std::set<std::uint64_t>(pipes.begin(), pipes.end()), since});
}

std::vector<ProcessInfo> inspectGroup(int group, std::int64_t since) {
  if (group <= 0 || !currentSettings().ps_program.empty()) return {};
  auto tree = procTree({}, Marks{0, group, {}, since});
  std::erase_if(tree, [](const ProcessInfo& p) { return presence(p) != Presence::kSame; });
  return tree;
}

bool groupExists(int group) { return group > 0 && (::kill(-group, 0) == 0 || errno != ESRCH); }

std::optional<std::vector<ProcessInfo>> adoptedChildren() {
  int subreaper = 0;
  // Orphans that went to another reaper are found only by a walk.
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0) return std::nullopt;
  // Each thread lists the children it forked or was given.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::vector<ProcessInfo> adopted;
  bool known = true;
  while (known) {
    dirent* e = ::readdir(tasks);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string children;
    try {
      children = readFile(task + "/children");
    } catch (const std::exception&) {
      // A thread that ended meanwhile has no list; without the lists, only a walk tells.
      if (::access(task.c_str(), F_OK) == 0) known = false;
      continue;
    }
    for (std::string_view field : splitFields(children)) {
      int pid = 0;
      if (!parseInt(field, pid) || isTrackedChild(pid)) continue;
      auto st = readProcStat(pid);
      // An adopted zombie has ended: the reaper collects it.
      if (st && st->state != 'Z' && st->state != 'X') adopted.push_back(identityOf(pid, *st));
    }
  }
  ::closedir(tasks);
  if (!known) return std::nullopt;
  std::sort(adopted.begin(), adopted.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return adopted;
}

bool mayHaveAdopted() {
  auto adopted = adoptedChildren();
  return !adopted || !adopted->empty();
}

void killProcessTree(int group, const std::vector<ProcessInfo>& tree) {
  if (group > 1) ::kill(-group, SIGKILL);
  for (const auto& p : tree) {
    if (p.pid <= 1) continue;
    auto st = readProcStat(p.pid);
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    bool in_group = group > 1 && st->pgrp == group;
    // Outside the group only a process proven to be the recorded one is killed.
    if (!in_group && (!startKnown(p) || !sameStart(p, *st))) continue;
    ::kill(p.pid, SIGKILL);
  }
}

namespace {

class SystemProcesses final : public ProcessTable {
 public:
  std::map<int, ProcStat> list() override { return readProcesses(); }
  std::optional<ProcStat> stat(int pid) override {
    if (auto st = readProcStat(pid)) return st;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    return ProcStat{'?', 0, 0, 0};
  }
  void signal(int target, int sig) override { ::kill(target, sig); }
  int self() override { return ::getpid(); }
};

// The same process as recorded, as the table shows it now.
Presence presenceIn(ProcessTable& table, const ProcessInfo& p) {
  if (!startKnown(p)) return Presence::kOther;
  auto st = table.stat(p.pid);
  if (!st) return Presence::kGone;
  if (st->state == 'Z' || st->state == 'X') return Presence::kGone;
  if (st->state == '?') return Presence::kSame;
  return sameStart(p, *st) ? Presence::kSame : Presence::kOther;
}

TreeCheck checkIn(ProcessTable& table, const std::vector<ProcessInfo>& tree) {
  TreeCheck check;
  for (const auto& p : tree) {
    if (p.pid <= 0) {
      check.remaining.push_back(p.pid);
    } else if (presenceIn(table, p) == Presence::kSame) {
      check.remaining.push_back(p.pid);
      check.left.push_back(p);
    }
  }
  check.verified = check.remaining.empty();
  return check;
}

// Whether the listing shows p alive and still the process recorded.
bool aliveAndSame(const Listing& listing, const ProcessInfo& p) {
  auto it = listing.stats.find(p.pid);
  if (p.pid <= 0 || !startKnown(p) || it == listing.stats.end()) return false;
  return it->second.state != 'Z' && it->second.state != 'X' && sameStart(p, it->second);
}

// A process by its pid and start, so a reused pid is another key.
using ProcessKey = std::pair<int, std::uint64_t>;
ProcessKey keyOf(const ProcessInfo& p) { return {p.pid, p.start_ticks}; }

// This program and its ancestors as the table shows them now: the one place
// that works them out. A cleanup never signals them nor counts them as
// leftovers, as they run it.
std::set<int> lineageIn(ProcessTable& table, const Listing* listing) {
  std::set<int> lineage;
  for (int pid = table.self(); pid > 0 && lineage.insert(pid).second;) {
    std::optional<ProcStat> st;
    if (listing != nullptr) {
      if (auto it = listing->stats.find(pid); it != listing->stats.end()) st = it->second;
    }
    if (!st) st = table.stat(pid);
    if (!st || st->state == '?') break;
    pid = st->ppid;
  }
  return lineage;
}

// Ends leftovers for endRecordedTrees: every process found is owned by the
// tree it was found through (or by extra), so each verdict holds all of it.
class LeftoverEnder {
 public:
  LeftoverEnder(const std::vector<RecordedTree>& trees, const ExtraProcesses& extra, ProcessTable& table)
      : trees_(trees), extra_(extra), table_(table), extra_owner_(trees.size()) {}

  EndedTrees run() {
    const Settings settings = currentSettings();
    auto found = look(true);
    if (!found.empty()) {
      signalAll(found, SIGINT);
      awaitGone(found, settings.interrupt_grace, settings.recheck_delay);
      // What ignored the interrupt may have started others meanwhile, and
      // may go on while it is killed: stop all of it first, listing again
      // until a listing finds nothing new, then kill what was stopped. A
      // process that survives its kill is not signalled again: that
      // changes nothing.
      std::set<ProcessKey> seen;
      for (int pass = 0; pass < kMaxStopPasses; ++pass) {
        std::vector<ProcessInfo> stopped;
        for (int round = 0; round < kMaxStopRounds; ++round) {
          std::vector<ProcessInfo> fresh;
          for (auto& p : look(false)) {
            if (seen.insert(keyOf(p)).second) fresh.push_back(std::move(p));
          }
          if (fresh.empty()) break;
          signalAll(fresh, SIGSTOP);
          stopped.insert(stopped.end(), fresh.begin(), fresh.end());
        }
        if (stopped.empty()) break;
        signalAll(stopped, SIGKILL);
        awaitGone(stopped, settings.kill_grace, settings.recheck_delay);
      }
    }
    return verdict();
  }

 private:
  struct Found {
    ProcessInfo info;
    size_t owner;
  };

  // Lists afresh and returns what is to be ended now: the proven recorded
  // processes (at the first listing), what was found before and is still
  // the same, the members of the trees' groups while a proven process is
  // in them, what each tree's extra and extra list, and the descendants of all of these; never
  // this program, its ancestors, nor what is reached only through this
  // program (what it started is its own), and no pid of 1 or less.
  std::vector<ProcessInfo> look(bool first) {
    listing_ = listingOf(table_.list());
    lineage_ = lineageIn(table_, &listing_);
    const int self = table_.self();
    std::map<int, size_t> owner;
    auto claim = [&](const ProcessInfo& p, size_t o) {
      if (p.pid > 1 && aliveAndSame(listing_, p)) owner.emplace(p.pid, o);
    };
    if (first) {
      for (size_t i = 0; i < trees_.size(); ++i) {
        const auto& tree = trees_[i];
        bool group_proven = false;
        for (const auto& p : tree.recorded) {
          if (p.pid <= 1 || !aliveAndSame(listing_, p)) continue;
          claim(p, i);
          // A group keeps its number while any member lives: a proven
          // leader, or a proven process of the tree still in the leader's
          // group, shows that the group is the tree's.
          group_proven = group_proven || p.pid == tree.leader || listing_.stats.at(p.pid).pgrp == tree.leader;
        }
        if (group_proven && tree.leader > 1) groups_.emplace_back(tree.leader, i);
      }
    }
    for (const auto& [key, f] : known_) claim(f.info, f.owner);
    // What this program started, and what that started, is its own.
    const auto own = treeOf({self}, listing_.all);
    std::set<int> own_pids;
    for (const auto& p : own) own_pids.insert(p.pid);
    for (const auto& [group, o] : groups_) {
      // Only while a process proven now is in it.
      bool proven = std::any_of(owner.begin(), owner.end(),
                                [&](const auto& c) { return listing_.stats.at(c.first).pgrp == group; });
      if (!proven) continue;
      for (int pid : marked(listing_, Marks{group, group, {}, 0, self})) {
        if (!own_pids.count(pid)) claim(listing_.all.at(pid), o);
      }
    }
    for (size_t i = 0; i < trees_.size(); ++i) {
      if (!trees_[i].extra) continue;
      for (const auto& p : trees_[i].extra()) claim(p, i);
    }
    if (extra_) {
      for (const auto& p : extra_()) claim(p, extra_owner_);
    }
    // Their descendants, never through this program.
    for (bool added = true; added;) {
      added = false;
      for (const auto& [pid, info] : listing_.all) {
        if (owner.count(pid) || info.ppid == self || pid <= 1) continue;
        auto parent = owner.find(info.ppid);
        if (parent == owner.end()) continue;
        owner.emplace(pid, parent->second);
        added = true;
      }
    }
    std::vector<ProcessInfo> now;
    for (const auto& [pid, o] : owner) {
      const ProcessInfo& info = listing_.all.at(pid);
      if (!aliveAndSame(listing_, info)) continue;
      known_.emplace(keyOf(info), Found{info, o});
      if (!lineage_.count(pid)) now.push_back(info);
    }
    return now;
  }

  // Whether a process found and proven (its start matches) is in the group
  // now: while one is, the group's number cannot name another group.
  bool groupProven(int group) {
    if (group <= 1) return false;
    for (const auto& [key, f] : known_) {
      auto st = table_.stat(f.info.pid);
      if (st && st->state != 'Z' && st->state != 'X' && st->state != '?' && st->pgrp == group &&
          sameStart(f.info, *st)) {
        return true;
      }
    }
    return false;
  }

  // Whether the group holds this program or one of its ancestors.
  bool groupHoldsLineage(int group) {
    for (int pid : lineage_) {
      auto st = table_.stat(pid);
      if (st && (st->state == '?' || st->pgrp == group)) return true;  // unreadable: it may
    }
    return false;
  }

  // The groups that are still the trees' and hold neither this program nor
  // an ancestor get the signal whole; every process found gets it while it
  // is the one found, except this program and its ancestors.
  void signalAll(const std::vector<ProcessInfo>& found, int sig) {
    for (const auto& [group, o] : groups_) {
      if (groupProven(group) && !groupHoldsLineage(group)) table_.signal(-group, sig);
    }
    for (const auto& p : found) {
      if (p.pid <= 1 || lineage_.count(p.pid) || !startKnown(p)) continue;
      auto st = table_.stat(p.pid);
      if (st && st->state != 'Z' && st->state != 'X' && st->state != '?' && sameStart(p, *st)) {
        table_.signal(p.pid, sig);
      }
    }
  }

  void awaitGone(const std::vector<ProcessInfo>& list, std::chrono::milliseconds limit,
                 std::chrono::milliseconds step) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!checkIn(table_, list).verified && std::chrono::steady_clock::now() < until) {
      sleepFor(Context::background(), step);
    }
  }

  // Each tree's recorded processes and what was found through it, and what
  // extra listed with what was found through that; never this program nor
  // its ancestors, which are no leftovers.
  EndedTrees verdict() {
    lineage_ = lineageIn(table_, nullptr);
    std::vector<std::vector<ProcessInfo>> lists(trees_.size() + 1);
    std::vector<std::set<int>> listed(trees_.size() + 1);
    for (const auto& [key, f] : known_) {
      if (lineage_.count(f.info.pid)) continue;
      lists[f.owner].push_back(f.info);
      listed[f.owner].insert(f.info.pid);
    }
    for (size_t i = 0; i < trees_.size(); ++i) {
      for (const auto& p : trees_[i].recorded) {
        if (!lineage_.count(p.pid) && listed[i].insert(p.pid).second) lists[i].push_back(p);
      }
    }
    EndedTrees ended;
    for (size_t i = 0; i < trees_.size(); ++i) ended.trees.push_back(checkIn(table_, lists[i]));
    ended.extra = checkIn(table_, lists[extra_owner_]);
    return ended;
  }

  const std::vector<RecordedTree>& trees_;
  const ExtraProcesses& extra_;
  ProcessTable& table_;
  const size_t extra_owner_;
  std::vector<std::pair<int, size_t>> groups_;  // a tree's group and the tree
  std::map<ProcessKey, Found> known_;          // every process found and proven
  Listing listing_;
  std::set<int> lineage_;
};

}  // namespace

ProcessTable& systemProcesses() {
  static SystemProcesses table;
  return table;
}

TreeCheck verifyProcessTreeTerminated(const std::vector<ProcessInfo>& tree) {
  return checkIn(systemProcesses(), tree);
}

TreeCheck recheckTree(const std::vector<ProcessInfo>& tree, Time) { return verifyProcessTreeTerminated(tree); }
TreeCheck verifyTreeTerminated(const std::vector<ProcessInfo>& tree, Time) {
  return verifyProcessTreeTerminated(tree);
}

TreeCheck awaitTreeGone(const std::vector<ProcessInfo>& tree, std::chrono::milliseconds limit,
                        std::chrono::milliseconds step) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto check = verifyProcessTreeTerminated(tree);
    if (check.verified || std::chrono::steady_clock::now() >= until) return check;
    sleepFor(Context::background(), step);
  }
}

EndedTrees endRecordedTrees(const std::vector<RecordedTree>& trees, const ExtraProcesses& extra, ProcessTable& table) {
  return LeftoverEnder(trees, extra, table).run();
}

bool signalGroup(int group, int sig) {
  if (group <= 1) return false;
  const auto lineage = lineageIn(systemProcesses(), nullptr);
  bool held = std::any_of(lineage.begin(), lineage.end(), [&](int pid) {
    auto st = systemProcesses().stat(pid);
    return st && (st->state == '?' || st->pgrp == group);
  });
  if (!held) return ::kill(-group, sig) == 0;
  const auto listing = listProcesses();
  std::set<int> own;
  for (const auto& p : treeOf({::getpid()}, listing.all)) own.insert(p.pid);
  bool signalled = false;
  for (const auto& [pid, st] : listing.stats) {
    if (st.pgrp != group || pid <= 1 || lineage.count(pid) || own.count(pid) || st.state == 'Z') continue;
    signalled = ::kill(pid, sig) == 0 || signalled;
  }
  return signalled;
}

std::vector<ProcessInfo> adoptedProcesses() {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0) return {};
  // A child this program started is tracked from its start until it is
  // reaped; any other live child was adopted.
  std::set<int> roots;
  auto listing = listProcesses();
  const int self = ::getpid();
  for (const auto& [pid, st] : listing.stats) {
    if (st.ppid != self || st.state == 'Z' || st.state == 'X' || isTrackedChild(pid)) continue;
    roots.insert(pid);
  }
  if (roots.empty()) return {};
  auto tree = treeOf(roots, listing.all);
  for (auto& p : tree) p.command = procCommand(p.pid);
  return tree;
}

std::vector<std::string> sessionMark(const std::string& session_id) {
  if (session_id.empty()) return {};
  return {std::string(kSessionMarkVariable) + "=" + session_id};
}

std::vector<std::string> jobMark(const std::string& session_id, const std::string& job_id) {
  auto entries = sessionMark(session_id);
  if (!job_id.empty()) entries.push_back(std::string(kJobMarkVariable) + "=" + job_id);
  return entries;
}

Mark claimMarkNow(const std::string& session_id) {
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // A process's start counts clock ticks of the boot-time clock.
  auto ticks = static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(kTicksPerSecond) +
               static_cast<std::uint64_t>(now.tv_nsec) * static_cast<std::uint64_t>(kTicksPerSecond) / 1000000000;
  return Mark{kSessionMarkVariable, session_id, ticks, bootId()};
}

namespace {

// The process's environment with a NUL before and after every entry, so
// that "\0NAME=value\0" finds an entry whole; nothing when it cannot be read.
std::optional<std::string> environOf(int pid) {
  try {
    std::string env(1, '\0');
    env += readFile("/proc/" + std::to_string(pid) + "/environ");
    if (env.back() != '\0') env.push_back('\0');
    return env;
  } catch (const std::exception&) {
    return std::nullopt;  // ended meanwhile, or another user's
  }
}

}  // namespace

std::vector<ProcessInfo> markedProcesses(const std::vector<Mark>& marks) {
  std::vector<ProcessInfo> found;
  if (marks.empty() || bootId().empty()) return found;
  // Each mark's entries whole, every one of which a process must carry.
  std::vector<std::pair<std::vector<std::string>, const Mark*>> entries;
  for (const auto& m : marks) {
    if (!m.variable.empty() && !m.value.empty() && m.boot_id == bootId()) {
      std::vector<std::string> all{std::string(1, '\0') + m.variable + "=" + m.value + '\0'};
      for (const auto& e : m.also) all.push_back(std::string(1, '\0') + e + '\0');
      entries.emplace_back(std::move(all), &m);
    }
  }
  if (entries.empty()) return found;
  const uid_t uid = ::getuid();
  const int self = ::getpid();
  for (int pid : listPids()) {
    if (pid <= 1 || pid == self) continue;
    struct stat owner {};
    // Only this user's processes: another's environment cannot be read anyway.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != uid) continue;
    auto env = environOf(pid);
    if (!env) continue;
    auto st = readProcStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    // The mark proves a process only with a start after what it marks
    // began: a copy of the variable in anything older names nothing of it.
    bool carries = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return st->start_ticks >= e.second->since_ticks &&
             std::all_of(e.first.begin(), e.first.end(),
                         [&](const std::string& entry) { return env->find(entry) != std::string::npos; });
    });
    if (!carries) continue;
    ProcessInfo p = identityOf(pid, *st);
    p.command = procCommand(pid);
    found.push_back(std::move(p));
  }
  return found;
}

std::string jobMarkOf(int pid) {
  auto env = environOf(pid);
  if (!env) return "";
  const std::string entry = std::string(1, '\0') + kJobMarkVariable + "=";
  auto at = env->find(entry);
  if (at == std::string::npos) return "";
  at += entry.size();
  return env->substr(at, env->find('\0', at) - at);
}

}  // namespace zorv::remoteexec
