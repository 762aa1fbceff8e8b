#include "remoteexec/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "core/fs.h"
#include "remoteexec/command.h"
#include "remoteexec/settings.h"
#include "core/process.h"

namespace zorv::remoteexec {

namespace {

bool parse_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f')) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Boot time in nanoseconds since the epoch, read once: the kernel moves
// btime when the wall clock is set, and creation times taken in one run
// must stay comparable.
std::int64_t boot_time_ns() {
  static const std::int64_t value = [] {
    try {
      std::string stat = read_file("/proc/stat");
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
  return value;
}

// Same process as recorded: it exists, is no zombie, and (when the record
// has a start time) started at that instant.
enum class Presence { Gone, Same, Other };
std::int64_t creation_time_of(const ProcStat& st) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0 || boot_time_ns() == 0) return 0;
  return boot_time_ns() + static_cast<std::int64_t>(st.start_ticks) * (1000000000 / ticks_per_second);
}

Presence presence(const ProcessInfo& p) {
  auto st = read_proc_stat(p.PID);
  if (!st) return ::kill(p.PID, 0) != 0 && errno == ESRCH ? Presence::Gone : Presence::Same;
  if (st->state == 'Z' || st->state == 'X') return Presence::Gone;
  if (p.CreationTime != 0 && creation_time_of(*st) != p.CreationTime) return Presence::Other;
  return Presence::Same;
}

// Root and every process whose parent chain leads to it, sorted by pid.
std::vector<ProcessInfo> treeOf(int root, const std::map<int, ProcessInfo>& all) {
  std::set<int> members{root};
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, info] : all) {
      if (members.count(info.PPID) && members.insert(pid).second) added = true;
    }
  }
  std::vector<ProcessInfo> tree;
  for (int pid : members) {
    auto it = all.find(pid);
    tree.push_back(it != all.end() ? it->second : ProcessInfo{pid, 0, "", 0});
  }
  return tree;  // std::set keeps them sorted by pid
}

// The command line as ps shows it: arguments joined by blanks, or the name
// in brackets for a process without one (kernel threads, zombies).
std::string proc_command(int pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string cmd;
  try {
    cmd = read_file(base + "/cmdline");
  } catch (const std::exception&) {
  }
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  if (!cmd.empty()) return cmd;
  try {
    std::string comm = read_file(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "[" + comm + "]";
  } catch (const std::exception&) {
    return "";
  }
}

// The tree of root read from /proc, creation times included; commands are
// read only for the tree's members.
std::vector<ProcessInfo> proc_tree(int root) {
  std::map<int, ProcessInfo> all;
  for (int pid : list_pids()) {
    auto st = read_proc_stat(pid);
    if (!st) continue;  // ended while listing
    all[pid] = ProcessInfo{pid, st->ppid, "", creation_time_of(*st)};
  }
  auto tree = treeOf(root, all);
  for (auto& p : tree) {
    if (all.count(p.PID)) {
      p.Command = proc_command(p.PID);
    } else {
      p.CreationTime = process_creation_time(p.PID);
    }
  }
  return tree;
}

}  // namespace

std::vector<int> list_pids() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    int pid = 0;
    if (parse_int(e->d_name, pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

std::optional<ProcStat> read_proc_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  try {
    text = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name in parentheses may hold blanks and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = split_fields(std::string_view(text).substr(close + 1));
  // fields[0] is field 3 of the file (state); start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcStat st;
  st.state = fields[0][0];
  if (!parse_int(fields[1], st.ppid) || !parse_int(fields[2], st.pgrp)) return std::nullopt;
  auto f = fields[19];
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), st.start_ticks);
  if (ec != std::errc()) return std::nullopt;
  return st;
}

std::int64_t process_creation_time(int pid) {
  auto st = read_proc_stat(pid);
  return st ? creation_time_of(*st) : 0;
}

std::vector<ProcessInfo> parseProcessTree(int root, std::string_view listing) {
  std::map<int, ProcessInfo> all;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    size_t end = nl == std::string_view::npos ? listing.size() : nl;
    if (end - pos >= kPsLineLimit) break;
    auto fields = split_fields(listing.substr(pos, end - pos));
    pos = end + 1;
    ProcessInfo info;
    if (fields.size() < 2 || !parse_int(fields[0], info.PID) || !parse_int(fields[1], info.PPID)) continue;
    for (size_t i = 2; i < fields.size(); ++i) {
      if (i > 2) info.Command += ' ';
      info.Command += fields[i];
    }
    all[info.PID] = std::move(info);
  }

  return treeOf(root, all);
}

std::vector<ProcessInfo> inspectProcessTree(int root) {
  if (root <= 0) return {};
  std::string ps = CurrentSettings().ps_program;
  if (ps.empty()) return proc_tree(root);
  std::vector<ProcessInfo> tree;
  std::optional<std::string> listing;
  try {
    RunOptions lister;
    lister.argv = {lookPath(ps), "-axo", "pid=,ppid=,command="};
    lister.time_limit = kPsTimeout;
    auto r = runProcess(Context::background(), lister);
    if (r.succeeded()) listing = std::move(r.out);
  } catch (const std::exception&) {
    // no lister: the root alone
  }
  tree = listing ? parseProcessTree(root, *listing) : std::vector<ProcessInfo>{ProcessInfo{root, 0, "", 0}};
  for (auto& p : tree) p.CreationTime = process_creation_time(p.PID);
  return tree;
}

TreeCheck verifyProcessTreeTerminated(const std::vector<ProcessInfo>& tree) {
  TreeCheck check;
  for (const auto& p : tree) {
    if (p.PID <= 0) {
      check.remaining.push_back(p.PID);
      continue;
    }
    if (presence(p) == Presence::Same) check.remaining.push_back(p.PID);
  }
  check.verified = check.remaining.empty();
  return check;
}

TreeCheck RecheckTree(const std::vector<ProcessInfo>& tree, Time) { return verifyProcessTreeTerminated(tree); }
TreeCheck VerifyTreeTerminated(const std::vector<ProcessInfo>& tree, Time) {
  return verifyProcessTreeTerminated(tree);
}

void killProcessTree(int group, const std::vector<ProcessInfo>& tree) {
  if (group > 0) ::kill(-group, SIGKILL);
  for (const auto& p : tree) {
    if (p.PID <= 0) continue;
    auto st = read_proc_stat(p.PID);
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    bool in_group = group > 0 && st->pgrp == group;
    // Outside the group only a process proven to be the recorded one is killed.
    if (!in_group && (p.CreationTime == 0 || creation_time_of(*st) != p.CreationTime)) continue;
    ::kill(p.PID, SIGKILL);
  }
}

}  // namespace zorv::remoteexec
