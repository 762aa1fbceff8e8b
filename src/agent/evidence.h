// What a claim cleanup must know of the process trees a session stopped but
// could not prove gone.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "protocol/sync.h"

namespace zorv::remoteexec {
struct Result;
}

namespace zorv::agent {

class JobManager;

class TerminationEvidence {
 public:
  struct State {
    bool failed = false;
    std::vector<std::int64_t> unverified_pids;
    // Command-cleanup job records that later cleanups check again.
    std::vector<std::string> command_cleanup_ids;
    bool identity_missing = false;  // a record could not be made
  };

  // Records an npm process tree that could not be proven gone.
  void recordUnverified(const std::vector<int>& remaining);
  // After a command stop whose process tree was not proven gone, or a
  // command that ended leaving processes running: records it and retains
  // the tree as a command-cleanup job record; nothing for any other result.
  // A record that cannot be saved is logged.
  void retainCommand(const remoteexec::Result& result, JobManager& jobs, const Logger& log);
  // Whether every tree recorded was since verified gone.
  bool reconciled(JobManager& jobs) const;
  // Sets the result's verdict and, when unverified, its error.
  void report(protocol::CleanupResult& result) const;
  State state() const;

 private:
  // Taken before the job manager's lock, as the claim cleanup does.
  mutable std::mutex mu_;
  State state_;
};

}  // namespace zorv::agent
