#include "cli/daemon_check.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "core/error.h"
#include "core/fs.h"
#include "core/process.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"

namespace zorv::cli {

namespace {

// A daemon that was killed leaves its runtime file behind. Until its parent
// reaps it, a killed daemon is a zombie that still answers kill(pid, 0).
bool processGone(std::int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  auto st = readProcStat(static_cast<int>(pid));
  return st && st->state == 'Z';
}

}  // namespace

bool parentDaemonRunning() {
  try {
    return !processGone(fleetstate::loadRuntime().pid);
  } catch (...) {
    return false;
  }
}

void requireParentDaemon() {
  fleetstate::Runtime runtime;
  try {
    runtime = fleetstate::loadRuntime();
  } catch (...) {
    if (!isNotExist(std::current_exception())) throw;
    fleetstate::loadProfile(fleetstate::kRoleParent);
    throw Error(std::string(kParentDaemonNotRunning));
  }
  if (processGone(runtime.pid)) throw Error(std::string(kParentDaemonNotRunning));
}

}  // namespace zorv::cli
