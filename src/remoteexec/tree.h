// Process trees: listing a command's descendants, and checking that a
// recorded tree is really gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/time.h"

namespace zorv::remoteexec {

// Longest process-listing line that is read; the listing stops at a longer one.
inline constexpr size_t kPsLineLimit = 64 * 1024;
// Ending leftovers: listings that stop what they find before the kill, and
// kill passes, at most. Stopped processes start nothing, so a pass needs one
// listing more than the processes that were starting others while listed.
inline constexpr int kMaxStopRounds = 16;
inline constexpr int kMaxStopPasses = 3;

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string command;
  // Start instant in nanoseconds since the Unix epoch, from /proc; 0 when
  // unknown. Tells a recorded process apart from a later one with its pid.
  std::int64_t creation_time = 0;
  // The start in clock ticks after boot and the boot's id: what a step of
  // the wall clock between two runs of this program cannot move, where the
  // creation time (counted from the boot time the clock gives) moves with
  // it. 0 and empty when unknown.
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  bool operator==(const ProcessInfo&) const = default;
};

// This machine's boot id, read once; empty when unknown.
const std::string& bootId();

// The process as it is now: pid, ppid and its start (creation time, start
// ticks, boot id); only the pid when it does not exist.
ProcessInfo processIdentity(int pid);

// Whether a started before b, as far as their starts are known; false when
// they cannot be compared.
bool startedBefore(const ProcessInfo& a, const ProcessInfo& b);

// The descendants of root (root included), sorted by pid: from /proc when
// the listing program setting is empty (the Linux form), else from one run of
// `<program> -axo pid=,ppid=,command=`. Falls back to root alone when the
// listing cannot be had; never throws.
std::vector<ProcessInfo> inspectProcessTree(int root);

// A command's processes that its leader's descendants may miss: root's
// tree, the members of process group `group` (0 for none) and the holders of
// the pipes named by inode, each with its descendants; sorted by pid. A
// member or holder counts only when it was created at or after `since` (the
// leader's creation time; 0 for no bound) and is not another child this
// program started. The group must be pinned by its unreaped leader, so that
// it names only the command's processes. From /proc; with a listing program
// set, root's tree alone. Never throws.
std::vector<ProcessInfo> inspectCommandTree(int root, int group, const std::vector<std::uint64_t>& pipes = {},
                                            std::int64_t since = 0);

// The live members of a group whose leader has been reaped, created at or
// after since, with their descendants; the members keep the group's number
// theirs. Empty with a listing program set. Never throws.
std::vector<ProcessInfo> inspectGroup(int group, std::int64_t since);

// Whether any process is in the group (a zombie leader included); true when
// the kernel will not tell.
bool groupExists(int group);

// Whether this program may have adopted a live process as a child
// subreaper: read from its own children lists, without a walk of every
// process. True when it is no subreaper (orphans then go elsewhere and only
// a walk finds them) or the lists cannot be read.
bool mayHaveAdopted();

// The tree of root from a listing in the form above (CreationTime left 0).
std::vector<ProcessInfo> parseProcessTree(int root, std::string_view listing);

// Whether every recorded process is gone: no such process, a zombie, or a
// different process that reuses the pid. A process is the recorded one only
// when its start ticks and boot id match the record: an entry without them
// proves nothing and is not counted. Returns the verified flag and the pids
// still present, in the order of the tree; a pid of 0 or less remains.
struct TreeCheck {
  bool verified = false;
  std::vector<int> remaining;
  // The processes still present, each with its start (none for a pid of 0
  // or less).
  std::vector<ProcessInfo> left;
};
TreeCheck verifyProcessTreeTerminated(const std::vector<ProcessInfo>& tree);
// The same check for callers that recheck a tree recorded earlier; the time
// of recording is not needed on this platform.
TreeCheck recheckTree(const std::vector<ProcessInfo>& tree, Time recorded_at);
TreeCheck verifyTreeTerminated(const std::vector<ProcessInfo>& tree, Time recorded_at);

// SIGKILL to the group and to every recorded process that is still the one
// recorded: a pid outside the group is killed only when its start time
// matches the record, so a reused pid is never hit. Failures are ignored.
void killProcessTree(int group, const std::vector<ProcessInfo>& tree);

// Checks the tree every step until every process of it is gone or limit
// passes; returns the last check.
TreeCheck awaitTreeGone(const std::vector<ProcessInfo>& tree, std::chrono::milliseconds limit,
                        std::chrono::milliseconds step);

// Processes to end besides the recorded ones, listed afresh at each round
// (what this program adopted, what carries a mark); none when empty.
using ExtraProcesses = std::function<std::vector<ProcessInfo>()>;

// A tree that an earlier run of this program left: its leader, what was
// recorded of it, and what else is its own (what carries its mark).
struct RecordedTree {
  int leader = 0;
  std::vector<ProcessInfo> recorded;
  ExtraProcesses extra{};
};

// What ending leftovers reads and does: the processes as they are now, and
// the signals. The system's own by default; tests replay a made-up listing.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process now, by pid.
  virtual std::map<int, ProcStat> list() = 0;
  // One process now; nothing when it is gone. A process that exists but
  // cannot be read has the state '?' and no start.
  virtual std::optional<ProcStat> stat(int pid) = 0;
  // As kill(2): a negative target names a group.
  virtual void signal(int target, int sig) = 0;
  // This program's pid.
  virtual int self() = 0;
};
// The system's processes, read from /proc.
ProcessTable& systemProcesses();

// The verdict of endRecordedTrees, the one a cleanup gives: never this
// program nor its ancestors.
struct EndedTrees {
  // For each tree in order: its recorded processes and those found through
  // it (its extra included).
  std::vector<TreeCheck> trees;
  // What extra listed, and its descendants.
  TreeCheck extra;
};

// Ends what an earlier run of this program left of recorded trees without
// ever hitting a process that merely reuses a recorded pid: the recorded
// processes that still have their recorded start (one without a known start
// is never signalled), their descendants, the group of a leader when the
// leader or a recorded member still in it is proven to be the recorded one,
// and what each tree's extra and extra find. All trees are ended together, so the time taken
// does not grow with their number: SIGINT and the interrupt grace; then
// rounds of SIGSTOP to what a fresh listing finds, until a listing finds
// nothing new, so that nothing can start another process; then SIGKILL and
// the kill grace; again from the stopping while a listing finds processes
// not yet killed, within kMaxStopPasses.
EndedTrees endRecordedTrees(const std::vector<RecordedTree>& trees, const ExtraProcesses& extra = {},
                            ProcessTable& table = systemProcesses());

// Sends sig to a command's process group; a group that holds this program
// or one of its ancestors is never signalled whole: its other members get
// the signal one by one, what this program started left out. A group of 1
// or less is never signalled. Returns whether anything was signalled.
bool signalGroup(int group, int sig);

// What this program adopted as a child subreaper: every live child it did
// not start itself, which an ended command left behind, with its
// descendants, sorted by pid. Empty when this program is no subreaper.
std::vector<ProcessInfo> adoptedProcesses();

// The live children this program adopted, each with its start, read from its
// own children lists without a walk of every process; nothing when it is no
// subreaper or the lists cannot be read.
std::optional<std::vector<ProcessInfo>> adoptedChildren();

// The variables that name, in the environment of every process started for
// a claim, the claim's session, and in a job's also the job; what those
// start inherit them.
inline constexpr const char* kSessionMarkVariable = "ZORV_SESSION_ID";
inline constexpr const char* kJobMarkVariable = "ZORV_JOB_ID";
// The environment entries that mark a process started for the claim of
// session_id (Options::env); none without a session.
std::vector<std::string> sessionMark(const std::string& session_id);
// The entries that mark a job's processes: its claim's mark and its own.
std::vector<std::string> jobMark(const std::string& session_id, const std::string& job_id);

// A mark that processes carry in their environment (the variable's value),
// and the instant what they were started for began, as the start of a
// process reads (clock ticks after boot, and the boot's id).
struct Mark {
  std::string variable;
  std::string value;
  std::uint64_t since_ticks = 0;
  std::string boot_id;
  // Entries ("NAME=value") the process must carry as well: a job's own mark
  // names its process only beside its claim's, as a copy of one variable
  // may be anyone's.
  std::vector<std::string> also = {};
  bool operator==(const Mark&) const = default;
};
// The mark of a claim that begins now.
Mark claimMarkNow(const std::string& session_id);

// The processes of this program's user whose environment carries one of
// the marks (with all its other entries) and that started in that boot at or after what they mark
// began, sorted by pid; never this program. Reads every such process's
// environment: for a cleanup, not for a hot path. Never throws.
std::vector<ProcessInfo> markedProcesses(const std::vector<Mark>& marks);

// The job whose mark the process carries; "" when none, or when its
// environment cannot be read. Never throws.
std::string jobMarkOf(int pid);

// What /proc tells of a process, from core.
using zorv::listPids;
using zorv::ProcStat;
using zorv::readProcStat;
// The start instant of a process in nanoseconds since the Unix epoch; 0 when unknown.
std::int64_t processCreationTime(int pid);

}  // namespace zorv::remoteexec
