#include "cli/daemon_check.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "core/error.h"
#include "core/fs.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"

namespace zorv::cli {

namespace {

// A daemon that was killed leaves its runtime file behind.
bool processGone(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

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
