#include "core/reaper.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "core/process_threads.h"

namespace zorv {

namespace {

// Reaps pid if it has ended; true when it is no longer ours to wait for.
bool reapIfEnded(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  untrackChild(pid);
  return true;
}

// One task for the whole program, started on first use; it is stopped and
// joined when the program exits.
class Reaper {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mu_);
    children_.insert(pid);
    startLocked();
  }
  void adoptOrphans() {
    std::lock_guard lock(mu_);
    orphans_ = true;
    startLocked();
  }

  int reapOrphans() {
    std::lock_guard lock(orphans_mu_);
    // Without a zombie child there is nothing to reap: the walk of every
    // process on the machine is left out, which is the common case.
    siginfo_t any{};
    if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) {
      seen_.clear();
      return 0;
    }
    std::set<pid_t> now;
    int reaped = 0;
    pid_t self = ::getpid();
    for (int pid : listPids()) {
      auto st = readProcStat(pid);
      if (!st || st->ppid != self || st->state != 'Z') continue;
      if (isTrackedChild(static_cast<pid_t>(pid))) continue;
      if (seen_.count(static_cast<pid_t>(pid)) == 0) {
        now.insert(static_cast<pid_t>(pid));
        continue;
      }
      int status = 0;
      if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) > 0) ++reaped;
    }
    seen_ = std::move(now);
    return reaped;
  }

 private:
  void startLocked() {
    if (!started_) {
      started_ = true;
      joinAtExit(std::thread([this] { run(); }), [this] {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
      });
    }
    cv_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (children_.empty() && !orphans_) {
        cv_.wait(lock, [&] { return stopping_ || !children_.empty() || orphans_; });
        continue;
      }
      std::set<pid_t> children = children_;
      bool orphans = orphans_;
      lock.unlock();
      std::set<pid_t> ended;
      for (pid_t pid : children) {
        if (reapIfEnded(pid)) ended.insert(pid);
      }
      if (orphans) reapOrphans();
      lock.lock();
      for (pid_t pid : ended) children_.erase(pid);
      cv_.wait_for(lock, kReapInterval, [&] { return stopping_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<pid_t> children_;
  bool orphans_ = false;
  std::mutex orphans_mu_;
  std::set<pid_t> seen_;  // untracked zombies found on the previous pass
  bool started_ = false;
  bool stopping_ = false;
};

Reaper& reaper() {
  // Never destroyed: its task may still run while statics go at exit.
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

pid_t spawnDetached(const SpawnOptions& opts) {
  pid_t pid = spawnProcess(opts);
  reaper().add(pid);
  return pid;
}

void reapWhenEnded(pid_t pid) { reaper().add(pid); }

void becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    throw wrap("become child subreaper", std::make_exception_ptr(errnoError("prctl", "PR_SET_CHILD_SUBREAPER")));
  }
  reaper().adoptOrphans();
}

namespace detail {

int reapOrphansOnce() { return reaper().reapOrphans(); }

}  // namespace detail

}  // namespace zorv
