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

// Ends what an earlier run of this program left of a recorded tree without
// ever hitting a process that merely reuses a recorded pid: the recorded
// processes that still have their recorded start time (one without a start
// time is never signalled), their descendants, and the group of the leader
// when the leader itself is proven to be the recorded one. They get SIGINT,
// then SIGKILL after the interrupt grace; returns the check of the recorded
// processes and those found, once they are gone or the kill grace passed.
TreeCheck endRecordedTree(int leader, const std::vector<ProcessInfo>& recorded);

// What /proc tells of a process, from core.
using zorv::listPids;
using zorv::ProcStat;
using zorv::readProcStat;
// The start instant of a process in nanoseconds since the Unix epoch; 0 when unknown.
std::int64_t processCreationTime(int pid);

}  // namespace zorv::remoteexec
