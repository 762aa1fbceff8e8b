// Process trees: listing a command's descendants, and checking that a
// recorded tree is really gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/time.h"

namespace zorv::remoteexec {

// Longest process-listing line that is read; the listing stops at a longer one.
inline constexpr size_t kPsLineLimit = 64 * 1024;

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string command;
  // Start instant in nanoseconds since the Unix epoch, from /proc; 0 when
  // unknown. Tells a recorded process apart from a later one with its pid.
  std::int64_t creation_time = 0;
  bool operator==(const ProcessInfo&) const = default;
};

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
// different process that reuses the pid. Returns the verified flag and the
// pids still present, in the order of the tree; a pid of 0 or less remains.
struct TreeCheck {
  bool verified = false;
  std::vector<int> remaining;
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

// A tree that an earlier run of this program left: its leader and what was
// recorded of it.
struct RecordedTree {
  int leader = 0;
  std::vector<ProcessInfo> recorded;
};

// Ends what an earlier run of this program left of recorded trees without
// ever hitting a process that merely reuses a recorded pid: the recorded
// processes that still have their recorded start time (one without a start
// time is never signalled), their descendants, and the group of a leader
// that is proven to be the recorded one. All trees are ended together: one
// SIGINT round, one interrupt grace, one SIGKILL round, so the time taken
// does not grow with their number. Returns, for each tree in order, the
// check of its recorded processes and those found.
std::vector<TreeCheck> endRecordedTrees(const std::vector<RecordedTree>& trees);

// What this program adopted as a child subreaper: every live child it did
// not start itself, which an ended command left behind, with its
// descendants, sorted by pid. Empty when this program is no subreaper.
std::vector<ProcessInfo> adoptedProcesses();

// What /proc tells of a process, from core.
using zorv::listPids;
using zorv::ProcStat;
using zorv::readProcStat;
// The start instant of a process in nanoseconds since the Unix epoch; 0 when unknown.
std::int64_t processCreationTime(int pid);

}  // namespace zorv::remoteexec
