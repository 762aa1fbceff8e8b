// A process that even SIGKILL does not end while it is frozen: a frozen task
// of the first cgroup freezer takes the signal only once thawed. Stands in
// for what a cleanup cannot end.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/eventually.h"
#include "support/child_process.h"

namespace zorv::testing {

class FrozenProcess {
 public:
  static constexpr const char* kFreezer = "/sys/fs/cgroup/freezer";

  static bool available() { return ::geteuid() == 0 && ::access(kFreezer, W_OK) == 0; }

  // Starts argv and freezes it; the test reaps it.
  explicit FrozenProcess(std::vector<std::string> argv) : group_(newGroup()) {
    SpawnOptions opts;
    opts.argv = std::move(argv);
    pid_ = spawnProcess(opts);
    spawned_ = true;
    freeze();
  }
  // Freezes a process that something else started and reaps.
  explicit FrozenProcess(int pid) : group_(newGroup()), pid_(pid) { freeze(); }
  ~FrozenProcess() { end(); }
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;

  int pid() const { return pid_; }
  bool frozen() const {
    std::ifstream in(group_ + "/freezer.state");
    std::string state;
    in >> state;
    return state == "FROZEN";
  }
  // Thaws it, so that a SIGKILL sent meanwhile ends it, and waits for its end.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    std::ofstream(group_ + "/freezer.state") << "THAWED\n";
    if (spawned_) {
      waitProcess(pid_);
    } else {
      eventually([&] { return !processAlive(pid_); });
    }
    pid_ = -1;
    std::error_code ignored;
    std::filesystem::remove(group_, ignored);
  }

 private:
  static std::string newGroup() {
    static std::atomic<int> made{0};
    std::string group =
        std::string(kFreezer) + "/zorv-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    std::filesystem::create_directory(group);
    return group;
  }
  void freeze() {
    std::ofstream(group_ + "/cgroup.procs") << pid_ << "\n";
    std::ofstream(group_ + "/freezer.state") << "FROZEN\n";
  }

  std::string group_;
  int pid_ = -1;
  bool spawned_ = false;
};

}  // namespace zorv::testing
