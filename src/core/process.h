// Starting external programs: one way to fork and exec, and a runner that
// collects a short program's output under a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace zorv {

// A bare name is searched on the PATH (relative PATH entries are skipped); a
// name with a slash is checked as given. Returns the path; throws Error
// saying why it is not an executable file.
std::string lookPath(const std::string& name);

struct SpawnOptions {
  // argv[0] is the program; a bare name is searched on the PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; absent means this program's own environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps the current one.
  std::string dir;
  // Descriptors for the child's standard streams; -1 means the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Leader of a new process group, so the whole group can be stopped.
  bool own_group = true;
  // Leader of a new session instead (which is a group of its own too):
  // detached from this program's terminal and from signals sent to its group,
  // so it outlives its starter.
  bool new_session = false;
  // SIGTERM to the program when the thread that started it ends, so a
  // helper started by a test never outlives it.
  bool die_with_parent = false;
};

// Starts the program. Only the three standard descriptors reach it, and
// signals this program ignores or handles start at their defaults. Throws
// PathError "chdir <dir>: <reason>" or "fork/exec <program>: <reason>";
// a failed start leaves no child behind.
pid_t spawnProcess(const SpawnOptions& opts);

// waitpid(pid, 0) across interruptions, then untrackChild; returns the wait
// status, or -1 when the child cannot be waited for.
int waitProcess(pid_t pid);

// Waits up to limit for the program to end and reaps it (see waitProcess);
// returns the wait status, or nullopt while it still runs.
std::optional<int> waitProcessFor(pid_t pid, std::chrono::milliseconds limit);

// Waits until the program has ended but leaves it unreaped while
// before_reap runs, so its pid and process group cannot be reused while
// someone may still signal them (before_reap is where that stops); then
// reaps it (see waitProcess). Returns the wait status, or -1 when the child
// cannot be waited for.
int waitExitThenReap(pid_t pid, const std::function<void()>& before_reap);

// SIGTERM, and SIGKILL when the program has not ended within grace; returns
// the wait status once reaped.
int terminateProcess(pid_t pid, std::chrono::milliseconds grace);

// Children started by spawnProcess are reaped by their starter: an orphan
// reaper leaves them alone until their starter calls untrackChild.
void untrackChild(pid_t pid);
bool isTrackedChild(pid_t pid);

// The fields of /proc/<pid>/stat that this program reads.
struct ProcStat {
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};
// Nothing when the process does not exist or the file cannot be read.
std::optional<ProcStat> readProcStat(int pid);
// The pids /proc lists now; empty when it cannot be read.
std::vector<int> listPids();

// "exit status 1", "signal: killed" for a wait status.
std::string describeExit(int status);

struct RunOptions {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  // Fed on standard input; absent means the null device.
  std::optional<std::string> input;
  // Standard error goes into `out` too, in the order written.
  bool merge_stderr = false;
  // Zero means none; past it the program's group is killed.
  std::chrono::milliseconds time_limit{0};
  // After the program ends (or is killed), how long pipes kept open by its
  // own children are still read; absent waits for their end.
  std::optional<std::chrono::milliseconds> pipe_grace;
};

struct RunResult {
  std::string out;
  std::string err;
  // The wait status (see describeExit).
  int status = 0;
  bool timed_out = false;
  // ctx ended and the program was killed.
  bool canceled = false;
  bool succeeded() const;
};

// Runs a program to its end, or kills its process group when ctx ends or
// the time limit passes. Throws the start failures of spawnProcess and
// PathError "pipe <program>: <reason>"; the program's own failure is in the
// result.
RunResult runProcess(const Context& ctx, const RunOptions& opts);

}  // namespace zorv
