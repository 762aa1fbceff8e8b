// The client agent: the long-running process on a controlled machine that
// holds one relay connection, binds it to one parent claim at a time and
// carries out that claim's operations.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/artifacts.h"
#include "agent/forward_writer.h"
#include "agent/jobs.h"
#include "agent/outcomes.h"
#include "agent/slots.h"
#include "core/backoff.h"
#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/log.h"
#include "fleetstate/profile.h"
#include "protocol/envelope.h"
#include "protocol/inventory.h"
#include "snapshot/extract.h"
#include "snapshot/workdirs.h"
#include "state/agent_profile.h"

namespace zorv::agent {

inline constexpr int kDefaultMaxJobs = 4;
inline constexpr size_t kMaxTagBytes = 64;
inline constexpr size_t kMaxTags = 32;
inline constexpr auto kOutcomeFlushPeriod = std::chrono::seconds(1);
inline constexpr std::size_t kResponseErrorBodyLimit = 65536;
// The error of a command whose agent stopped before it ended.
inline constexpr const char* kAgentRestartedMessage =
    "client agent restarted before the command ended; the command may have run; outcome remains unknown, never "
    "replay automatically";

// What `zorv client run` hands to NewFleet.
struct FleetOptions {
  std::string name;
  int max_jobs = 0;
  // Content bytes one synced snapshot may expand to; 0 means the default.
  int64_t max_snapshot_bytes = 0;
  std::vector<std::string> tags;
  bool disable_screen = false;
  bool disable_input = false;
  bool disable_clipboard = false;
  bool disable_ui = false;
  // Cap of each retained job log; 0 keeps kJobLogLimit.
  std::int64_t job_log_limit = 0;
  // Bytes that may wait for one forwarded service; 0 keeps kForwardQueueBytes.
  std::int64_t forward_queue_bytes = 0;
  // How long one write to a forwarded service may take; 0 keeps kForwardWriteTimeout.
  std::chrono::nanoseconds forward_write_timeout{0};
  // While this file exists, a downloaded snapshot waits before it is
  // applied: tests widen the window of an apply.
  std::string sync_apply_hold;
  std::optional<Logger> logger;  // absent: the process-wide default
};

// The settled options of a built agent.
struct Options {
  std::string server_url;
  std::string name;
  int max_jobs = 0;
  int64_t max_snapshot_bytes = snapshot::kDefaultMaxSnapshotBytes;
  std::vector<std::string> tags;
  bool allow_screen = false;
  bool allow_input = false;
  bool allow_clipboard = false;
  bool allow_ui = false;
  std::int64_t forward_queue_bytes = 0;  // 0: kForwardQueueBytes
  std::chrono::nanoseconds forward_write_timeout = kForwardWriteTimeout;
  std::string sync_apply_hold;
};

// A failure that ends the agent instead of a reconnect. Its message is the
// cause's and the cause stays reachable.
class FatalError : public Error {
 public:
  explicit FatalError(std::exception_ptr err) : Error(messageOf(err), err) {}
};

// Timing and randomness of the connection loops and waits; tests shrink them.
struct Timing {
  std::chrono::nanoseconds backoff_initial = kReconnectBackoffStart;
  std::chrono::nanoseconds backoff_max = kReconnectBackoffMax;
  std::chrono::nanoseconds backoff_reset_after = kReconnectBackoffReset;
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds keep_alive_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds flush_period = kOutcomeFlushPeriod;
  // How long a command waits to start in a workspace being installed or
  // rolled back.
  std::chrono::nanoseconds tree_wait = snapshot::kTreeWaitBound;
  // A uniformly random fraction in [0, 1).
  std::function<double()> jitter;
  // Sleeps unless ctx ends first; returns whether the whole time passed.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Loads the client enrollment, takes the configuration's agent lock and
  // opens the stores. Throws the profile loader's errors, lockClientAgent's,
  // "invalid feature tag <quoted name>", "a client can advertise at
  // most 32 feature tags", "find client home directory: <cause>", "open v12
  // retained jobs: <cause>", "open v12 command outcomes: <cause>", "open v12 artifact
  // store: <cause>".
  static std::shared_ptr<Agent> newFleet(FleetOptions options);
  ~Agent();

  // Runs until ctx ends (returns) or a fatal failure (throws fatalError).
  void run(const Context& ctx);

  state::AgentProfile profileSnapshot() const;
  std::vector<protocol::Display> displayInventory() const;
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  const Options& options() const { return options_; }
  const fleetstate::MachineProfile& fleetProfile() const { return fleetProfile_; }
  const std::string& fleetHome() const { return fleetHome_; }
  const std::string& fleetSecret() const { return fleetSecret_; }
  const Logger& logger() const { return logger_; }
  JobManager& jobs() { return *jobs_; }
  std::shared_ptr<CommandSlots> commandSlots() const { return commandSlots_; }
  CommandOutcomeStore* outcomes() const { return outcomes_.get(); }
  ArtifactStore& artifacts() { return *artifacts_; }

  // POSTs <relay>/<path>?ack=1 with no body. Throws "fleet snapshot path is
  // not a session-bound v12 artifact", "acknowledge snapshot artifact: <cause>"
  // or the relay's refusal (responseError).
  void ackFleetArtifact(const Context& ctx, const std::string& path) const;

  // Runs fn on a task of the agent's own, which goes on after the request
  // that started it has been answered (the rollback of an interrupted sync
  // that a command found). The agent waits for it before it goes.
  void runOwnTask(std::function<void()> fn);

  Timing timing;

  // Test seam: builds an agent around an already loaded profile.
  static std::shared_ptr<Agent> newForTest(const fleetstate::MachineProfile& profile, const std::string& secret,
                                           const std::string& home, const std::string& data_dir, FleetOptions options);

 private:
  Agent() = default;
  static std::shared_ptr<Agent> build(fleetstate::MachineProfile profile, std::string secret, std::string home,
                                      const std::string& data_dir, FleetOptions options);
  // Finishes every command outcome admitted by an earlier run of the agent
  // that never ended, stopping its process group where it is still the
  // command's; the results go out as receipts.
  void finishAbandonedCommands();

  // Held for the agent's life, and let go last (see lockClientAgent).
  UniqueFd lock_;
  Options options_;
  Logger logger_ = Logger::discard();
  mutable std::shared_mutex profileMu_;
  state::AgentProfile profile_;
  std::shared_ptr<CommandSlots> commandSlots_;
  std::shared_ptr<JobManager> jobs_;
  std::vector<std::string> capabilities_;
  fleetstate::MachineProfile fleetProfile_;
  std::string fleetSecret_;
  std::string fleetHome_;
  std::shared_ptr<CommandOutcomeStore> outcomes_;
  std::unique_ptr<ArtifactStore> artifacts_;
  // Last, so that it ends first: its tasks may use the agent.
  std::unique_ptr<TaskGroup> own_tasks_ = std::make_unique<TaskGroup>(Context());
};

// Trims, checks and lower-cases feature tags, dropping repeats. Throws
// "invalid feature tag <quoted name>" or "a client can advertise at most 32 feature tags".
std::vector<std::string> stateNormalizeTags(const std::vector<std::string>& tags);

// The desktop capability words enabled and supported on this platform.
std::vector<std::string> enabledDesktopCapabilities(const Options& options);

// The error of a relay reply outside 2xx: "%s: %s" with the reply's string
// "error" member, else "%s: server returned %s" with the status text.
Error responseError(const std::string& action, int status, const std::string& status_line, std::string_view body);

// Resolves a snapshot reference against the relay base URL. Throws the URL
// parser's error or "snapshot URL points to a different origin".
std::string resolveSnapshotURL(const std::string& base, const std::string& ref);

}  // namespace zorv::agent
