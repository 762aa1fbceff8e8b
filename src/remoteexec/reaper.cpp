#include "remoteexec/reaper.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "core/process.h"
#include "remoteexec/tree.h"

namespace zorv::remoteexec::detail {

int reapOrphansOnce() {
  static auto* mu = new std::mutex();
  static auto* seen = new std::set<pid_t>();  // zombies found on the previous pass
  std::lock_guard lock(*mu);
  std::set<pid_t> now;
  int reaped = 0;
  // Without a zombie child there is nothing to reap: the walk of every
  // process on the machine is left out, which is the common case.
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) {
    seen->clear();
    return 0;
  }
  pid_t self = ::getpid();
  for (int pid : listPids()) {
    auto st = readProcStat(pid);
    if (!st || st->ppid != self || st->state != 'Z') continue;
    if (isTrackedChild(static_cast<pid_t>(pid))) continue;
    // A zombie gets one pass of grace, so code that started it with its
    // own fork can still collect it first.
    if (seen->count(static_cast<pid_t>(pid)) == 0) {
      now.insert(static_cast<pid_t>(pid));
      continue;
    }
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) > 0) ++reaped;
  }
  *seen = std::move(now);
  return reaped;
}

}  // namespace zorv::remoteexec::detail
