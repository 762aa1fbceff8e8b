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
// A process listing that takes longer is given up (the tree is the root alone).
inline constexpr std::chrono::milliseconds kPsTimeout{10000};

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
// the pipes named by inode, each with its descendants; sorted by pid. The
// group must be pinned by its unreaped leader, so that it names only the
// command's processes. From /proc; with a listing program set, root's tree
// alone. Never throws.
std::vector<ProcessInfo> inspectCommandTree(int root, int group, const std::vector<std::uint64_t>& pipes = {});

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
