#include "agent/evidence.h"

#include "agent/jobs.h"
#include "core/text.h"
#include "remoteexec/process.h"

namespace zorv::agent {

void TerminationEvidence::recordUnverified(const std::vector<int>& remaining) {
  std::lock_guard lock(mu_);
  state_.failed = true;
  state_.unverified_pids.insert(state_.unverified_pids.end(), remaining.begin(), remaining.end());
}

void TerminationEvidence::retainCommand(const remoteexec::Result& result, JobManager& jobs, const Logger& log) {
  bool unproven_stop = result.cancelled && !result.termination_verified;
  // A command that ended by itself but left processes running is kept too,
  // so the claim's cleanup checks them again and names them while they run.
  bool left_running = !result.cancelled && !result.remaining_pids.empty();
  if (!unproven_stop && !left_running) return;
  std::exception_ptr save_err;
  {
    std::lock_guard lock(mu_);
    state_.failed = true;
    state_.unverified_pids.insert(state_.unverified_pids.end(), result.remaining_pids.begin(),
                                  result.remaining_pids.end());
    CommandCleanupEvidence evidence;
    evidence.pid = result.pid;
    evidence.duration = result.duration;
    evidence.timed_out = result.timed_out;
    evidence.process_tree = result.process_tree;
    evidence.remaining_pids = result.remaining_pids;
    auto [id, err] = jobs.retainCommandCleanup(evidence);
    if (!id.empty()) {
      state_.command_cleanup_ids.push_back(id);
    } else {
      state_.identity_missing = true;
    }
    save_err = err;
  }
  if (save_err) log.error("command cleanup evidence could not be saved", {{"error", save_err}});
}

bool TerminationEvidence::reconciled(JobManager& jobs) const {
  std::lock_guard lock(mu_);
  if (!state_.failed) return true;
  if (state_.identity_missing || state_.command_cleanup_ids.empty()) return false;
  return jobs.allVerified(state_.command_cleanup_ids);
}

void TerminationEvidence::report(protocol::CleanupResult& result) const {
  std::lock_guard lock(mu_);
  result.termination_verified = !state_.failed;
  if (state_.failed) {
    result.error = state_.unverified_pids.empty()
                       ? "command process-tree termination could not be verified"
                       : "remaining command process IDs: " + formatIntList(state_.unverified_pids);
  }
}

TerminationEvidence::State TerminationEvidence::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace zorv::agent
