// Starting child programs without leaking descriptors, the record of the
// children this program started, and the reaping of orphans adopted as a
// child subreaper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorv::remoteexec::detail {

struct SpawnRequest {
  // argv[0] is the program path that is executed.
  std::vector<std::string> argv;
  // Working directory; empty keeps the current one.
  std::string dir;
  // Descriptors for the child's standard streams; -1 means the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program as the leader of a new process group with the
// environment of this program. Only the three standard descriptors reach it.
// The pid is recorded as a tracked child until untrack_child.
// Throws Error "chdir <dir>: <reason>" or "fork/exec <path>: <reason>".
pid_t spawn(const SpawnRequest& req);

// Children that their starter reaps itself; the orphan reaper leaves them alone.
void untrack_child(pid_t pid);
bool is_tracked_child(pid_t pid);

// Runs a short program to its end and returns its standard output, or nothing
// when it cannot be started, fails, or outlives the time limit (its group is
// then killed).
std::optional<std::string> capture_stdout(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// One pass of the orphan reaper: reaps zombie children that nobody tracks and
// that were already zombies on the previous pass. Returns how many it reaped.
int reap_orphans_once();

}  // namespace zorv::remoteexec::detail
