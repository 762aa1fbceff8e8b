// Retained jobs: commands that outlive the request and the relay connection
// that started them, with a persisted record and two capped logs each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/slots.h"
#include "core/context.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/time.h"
#include "protocol/exec.h"
#include "remoteexec/process.h"
#include "remoteexec/tree.h"

namespace zorv::agent {

inline constexpr std::int64_t kJobLogLimit = 67108864;  // 64 MiB per stream
inline constexpr auto kTreeObservePeriod = std::chrono::milliseconds(250);
inline constexpr size_t kJobLogReadChunk = 65536;
inline constexpr auto kJobLogFollowPeriod = std::chrono::milliseconds(150);
// How soon what the agent adopted is on disk.
inline constexpr auto kAdoptedWatchPeriod = std::chrono::milliseconds(500);
// Beside the job directories: when each claim not yet cleaned up began.
inline constexpr const char* kClaimsFileName = "claims.json";

// One stream of a running job, written to a file up to a byte cap.
class CappedLog {
 public:
  // Creates or truncates path (mode 0600). Throws the open error.
  static std::unique_ptr<CappedLog> open(const std::string& path, std::int64_t limit);
  ~CappedLog();
  // Stores what fits under the cap; always reports the whole chunk consumed
  // unless the file write fails (then 0 and the error is thrown).
  size_t write(std::string_view data);
  std::pair<std::int64_t, bool> stats() const;
  void close();

 private:
  CappedLog(int fd, std::int64_t limit) : fd_(fd), limit_(limit) {}
  mutable std::mutex mu_;
  UniqueFd fd_;
  std::int64_t limit_;
  std::int64_t written_ = 0;
  bool truncated_ = false;
};

// What a remote command leaves behind when its process tree could not be
// proven gone.
struct CommandCleanupEvidence {
  int pid = 0;  // the command's own process, the root of the tree
  std::chrono::nanoseconds duration{0};
  bool timed_out = false;
  std::vector<remoteexec::ProcessInfo> process_tree;
  std::vector<int> remaining_pids;
};

// A process that a cleanup could not end, and the job it belongs to: the
// job whose record names it or whose mark it carries; "" for what a command
// left.
struct Leftover {
  std::int64_t pid = 0;
  std::string job_id;
  bool operator==(const Leftover&) const = default;
};

// Whether a record a subscriber gets ended before it subscribed (a replay)
// rather than just now.
enum class Recovered { kNo, kYes };

class JobManager {
 public:
  using Notify = std::function<void(const protocol::JobRecord&, Recovered)>;

  // Opens the manager on dir and loads the stored records. Throws "read
  // retained job records: <cause>".
  static std::shared_ptr<JobManager> newJobManagerAt(const std::string& dir, std::shared_ptr<CommandSlots> slots,
                                                     Logger logger);
  ~JobManager();

  // Starts a job. Throws "job command is required", "maximum of %d
  // concurrent commands reached", "job manager is reconnecting", "create job
  // state: <cause>", the log open error, the runner's start error or the save error.
  protocol::JobRecord start(const std::string& root, const protocol::JobStart& request);
  // The stored record, or the live view of a running job. Throws "job <quoted name> was not found".
  protocol::JobRecord inspect(const std::string& id) const;
  std::pair<protocol::JobRecord, bool> inspectByPID(int pid) const;
  // Cancels a running job and waits for its final record. Throws "job <quoted name> was
  // not found" or the caller's context error.
  protocol::JobRecord stop(const Context& ctx, const std::string& id);
  std::vector<protocol::JobSummary> summaries() const;
  // Installs the one subscriber and replays every finished record to it.
  std::function<void()> subscribe(Notify notify);
  // Cancels every running job and waits for each. Idempotent.
  void close();
  void resume();
  bool paused() const;
  // Sends every chunk of the job's two logs to emit; with follow, until the
  // job has ended. Throws "job <quoted name> was not found", file errors, emit's error
  // or the context's error.
  void streamLogs(const Context& ctx, const std::string& id, bool follow,
                  const std::function<void(const protocol::JobLog&)>& emit) const;

  // Keeps a command whose tree could not be proven gone as a record that
  // later cleanups re-check. Returns the new job id ("" when none could be
  // made) and the save error (null when saved).
  std::pair<std::string, std::exception_ptr> retainCommandCleanup(const CommandCleanupEvidence& evidence);

  // Keeps what the agent adopted from ended commands and jobs, each process
  // with its start, in a command-cleanup record of its own on disk, so that
  // a later run of the agent ends it too: called before a command's end is
  // answered, when a job ends, by each cleanup and by watchAdopted. Writes
  // only when it found a process the record does not hold yet; a failed
  // save is logged.
  void retainAdopted(const std::string& session_id);
  // Calls retainAdopted within a period of each adoption until ctx ends;
  // between adoptions it reads only this program's own children lists.
  void watchAdopted(const Context& ctx);

  // Notes when a claim began, on disk, unless it is noted already: the
  // processes that carry its mark and started since are its own, also for
  // a later run of the agent. A failed save is logged.
  void noteClaim(const std::string& session_id);
  // After a verified cleanup: no process of a noted claim is left.
  void forgetClaims();

  struct CleanupOutcome {
    int cancelled = 0;
    bool verified = true;
    std::vector<std::int64_t> remaining;
    // Each remaining process and whose it is.
    std::vector<Leftover> left;
  };
  // Pauses, cancels and awaits every running job, ends what ended commands
  // and jobs left running (the processes of every record whose termination
  // is not yet verified that are still the ones recorded, what the agent
  // adopted, and the processes that carry the mark of a noted claim), and
  // judges every such record by what the ending found. Once verified, the
  // noted claims are forgotten.
  CleanupOutcome cleanupSession();
  // Whether every id names a record whose termination is verified.
  bool allVerified(const std::vector<std::string>& ids) const;

  // Writes record.json of the record's job directory. Throws the writer's error.
  void save(const protocol::JobRecord& record) const;

  // What the agent adopted from ended commands; tests replace it.
  std::function<std::vector<remoteexec::ProcessInfo>()> adopted;
  // Ends what ended commands and jobs left running; tests replace it to
  // spare a process, as if it could not be ended.
  std::function<remoteexec::EndedTrees(const std::vector<remoteexec::RecordedTree>&, const remoteexec::ExtraProcesses&)>
      endTrees;
  // The cap of each log of jobs started from now on; tests lower it.
  void setLogLimit(std::int64_t limit);

 private:
  struct ActiveJob;
  JobManager(std::string dir, std::shared_ptr<CommandSlots> slots, Logger logger);
  void load();
  void endLeftovers(const std::vector<std::string>& ids);
  void loadClaims();
  void saveClaimsLocked() const;
  // Adds the processes, each with its start, to the record of what no other
  // record names; writes only when one is new.
  void retainFound(const std::vector<remoteexec::ProcessInfo>& found, const std::string& session_id);
  void wait(Context job_ctx, protocol::JobStart request, std::shared_ptr<ActiveJob> job);
  protocol::JobRecord liveView(const protocol::JobRecord& stored, ActiveJob& job) const;

  Logger logger_;
  std::string dir_;
  std::shared_ptr<CommandSlots> slots_;
  mutable std::shared_mutex mu_;
  std::map<std::string, protocol::JobRecord> records_;
  std::map<std::string, std::shared_ptr<ActiveJob>> active_;
  bool closed_ = false;
  bool paused_ = false;
  std::int64_t log_limit_ = kJobLogLimit;
  // The record of what the agent adopted that retainAdopted keeps adding
  // to until a cleanup verifies it; held while it writes.
  std::mutex adopted_mu_;
  std::string adopted_id_;
  // The claims whose marked processes a cleanup takes: every claim noted
  // since the last verified cleanup.
  mutable std::mutex claims_mu_;
  std::vector<remoteexec::Mark> claims_;
  std::shared_mutex notify_mu_;
  Notify notify_;
  TaskGroup tasks_{Context()};
};

// What to do about processes that ended commands or jobs left and that a
// cleanup could not end: whose each is ("17166: left by a command; 17170:
// of job <id>") and how to end them on the client, a stopped or frozen one
// included; "inspect the client's processes and its log" when no pid can
// be named.
std::string leftoverAdvice(const std::vector<Leftover>& left);

// "job_" and 16 URL-safe characters of 12 random bytes.
std::string randomJobID();

}  // namespace zorv::agent
