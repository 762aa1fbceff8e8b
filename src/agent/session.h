// The state of the one parent claim a client connection is bound to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "protocol/desktop.h"
#include "protocol/envelope.h"
#include "protocol/exec.h"
#include "protocol/peer.h"
#include "protocol/sync.h"

namespace zorv::net {
class TcpConnection;
}

namespace zorv::remoteexec {
class Process;
struct Result;
}

namespace zorv::agent {

// "exec.stdin" data that may wait for one command that reads slowly.
inline constexpr std::size_t kMaxQueuedCommandInput = 16u << 20;

class Agent;
class CommandInput;

class ForwardBudget;

// One forwarded loopback connection as the session sees it.
class ForwardConnection {
 public:
  virtual ~ForwardConnection() = default;
  // Queues bytes for the local service without waiting; throws when they
  // cannot be taken.
  virtual void enqueue(std::string_view data) = 0;
  // Closes; bytes still waiting are dropped and the connection reset.
  virtual void close() noexcept = 0;
  // close, after a write under way has ended and kept its failure.
  virtual void closeAfterFailure() noexcept = 0;
  // Drops what waits and resets the connection, for reason.
  virtual void abort(const std::string& reason) noexcept = 0;
  // Closes once what waits has been delivered.
  virtual void finish() noexcept = 0;
  // Why bytes were dropped; empty when none were.
  virtual std::string abortReason() const = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Builds the session under a child of conn_ctx and subscribes it to the
  // job manager, which replays every finished job as "job.update".
  static std::shared_ptr<Session> newSession(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer,
                                             const Context& conn_ctx);
  ~Session();

  // A request context for a long request; nothing when the id is running.
  std::optional<Context> register_(const std::string& request_id);
  void unregister(const std::string& request_id);
  // Cancels a registered request; silent when there is none.
  void cancel(const std::string& target_request_id);
  // Writes "error" for the request under the session's context; a failed
  // write is ignored.
  void sendError(const std::string& request_id, const std::string& message);
  void sendError(const std::string& request_id, const std::exception_ptr& err);
  // Writes a reply of the type for the request under the session's context;
  // a failed write is ignored.
  void reply(const std::string& type, const std::string& request_id, const Json& payload);

  // Runs fn on a task counted in the session's group.
  void go(std::function<void()> fn);

  // Ends the session: subscription, contexts, requests, forwards, control
  // sessions, then waits for its tasks and removes push directories.
  void close();
  // Removes the push directories; true when none is left.
  bool cleanupPushDirectories();

  // The session stage of a claim cleanup: counts, close, command verdict.
  protocol::CleanupResult cleanup(const std::string& reason);
  bool commandCleanupReconciled();

  // Records a command or npm process tree that could not be proven gone.
  void recordUnverifiedTermination(const std::vector<int>& remaining);

  // Remote commands (exec.cpp).
  // "exec.start" on the read loop: retains the outcome, takes a slot,
  // registers, starts the process and writes "exec.ready"; a task of the
  // session then waits for it. Every answer is an envelope.
  void startExec(const std::string& request_id, const protocol::ExecStart& req);
  // "exec.stdin": queues the input for the command's own writer and returns
  // at once. Answers only on failure ("stdin target is not running",
  // "write command stdin: <cause>", "close command stdin: <cause>"), the last two
  // once the writer got to it.
  void writeExecStdin(const std::string& request_id, const protocol::ExecStdin& req);
  // After a stop whose process tree was not proven gone: sets the evidence
  // and retains the tree as a command-cleanup job record for later cleanups.
  void retainCommandEvidence(const remoteexec::Result& result);
  // Completes the retained outcome and writes "exec.result".
  void sendExecResult(const std::string& request_id, const protocol::ExecStart& req,
                      const remoteexec::Result& result);
  // The workspace directory and its managed state file ("" for the home
  // directory). Throws the destination and state path errors unchanged.
  std::pair<std::string, std::string> workspacePaths(const protocol::WorkspaceRef& ws);
  // The directory of a workspace that was synced here (the home directory
  // needs no sync). Throws workspacePaths' errors, "workspace <quoted name> has not been
  // synced on this child; run `zorv sync` first" or "inspect workspace sync
  // state: <cause>".
  std::string syncedWorkspace(const protocol::WorkspaceRef& ws);

  // Port forwards (forward.cpp), on the read loop.
  // "forward.open": checks the endpoint, dials it (up to 10 s), enters the
  // forward and answers "forward.opened", or "error".
  void openForward(const std::string& request_id, const protocol::ForwardOpen& req);
  // "forward.data": queues the bytes for the local service; an unknown
  // connection is answered with "error", a refused packet closes the forward.
  void writeForward(const std::string& request_id, const protocol::ForwardData& req);
  // "forward.close": takes the forward out of the table and closes it once
  // what waits for the local service is delivered; an unknown identifier is
  // ignored. Writes nothing.
  void closeForward(const std::string& connection_id);

  // Desktop control (control.cpp). The start, inspect and stop handlers and
  // the grant checks run on the read loop; captures, input and UI requests
  // run on tasks of the session's group.
  void startControlSession(const std::string& request_id, const protocol::ControlSessionStart& req);
  void inspectControlSession(const std::string& request_id, const protocol::ControlSessionRequest& req);
  void stopControlSession(const std::string& request_id, const protocol::ControlSessionRequest& req);
  // The gate of every desktop request: the active record that grants
  // capability (any capability when empty). Throws "control session <quoted name> was
  // not found", "control session <quoted name> is inactive (%s)" or "control session
  // <quoted name> does not grant %s".
  protocol::ControlSessionRecord controlSession(const protocol::WorkspaceRef& ws, const std::string& id,
                                                const std::string& capability);
  // The gate as a desktop request's handler meets it: every capability must
  // be granted and more_checks (when given) must pass, or the error answers
  // the request and this returns false.
  bool controlGranted(const std::string& request_id, const protocol::WorkspaceRef& ws, const std::string& id,
                      const std::vector<std::string>& capabilities, const std::function<void()>& more_checks = {});
  // The record, active or not, after applying a due expiry (whose record is
  // sent first). Throws "control session <quoted name> was not found".
  protocol::ControlSessionRecord controlSessionRecord(const protocol::WorkspaceRef& ws, const std::string& id);
  // A request context filed under the control session; nothing when the
  // request id is already running in this session.
  std::optional<Context> registerControlRequest(const std::string& request_id, const std::string& control_id);
  void unregisterControlRequest(const std::string& request_id, const std::string& control_id);
  // Cancels the registered requests of a control session; returns how many.
  int cancelControlRequests(const std::string& control_id);
  // Expires the record when it is active and due at `now`; returns whether
  // it did, and the record.
  std::pair<bool, protocol::ControlSessionRecord> expireControlSession(const std::string& id, const Time& now);

  void screenInfo(const std::string& request_id, const protocol::ScreenInfo& req);
  void captureControlledScreen(const std::string& request_id, const protocol::ScreenCapture& req);
  void performInput(const std::string& request_id, const protocol::InputPerform& req);
  void accessClipboard(const std::string& request_id, const protocol::ClipboardRequest& req);
  void performUI(const std::string& request_id, const protocol::UIRequest& req);

  const Context& ctx() const { return ctx_; }
  protocol::MessageWriter& peer() { return *peer_; }
  Agent& agent() { return agent_; }

  protocol::Envelope outcome_route;

  // Tables of later handlers; each guarded by its own lock.
  std::mutex push_mu;
  std::vector<std::string> push_dirs;
  std::mutex exec_mu;
  std::map<std::string, std::shared_ptr<CommandInput>> exec_processes;  // running commands
  std::mutex forward_mu;
  std::map<std::string, std::shared_ptr<ForwardConnection>> forwards;
  std::shared_ptr<ForwardBudget> forward_budget;  // made with the first forward
  std::mutex control_mu;
  std::map<std::string, protocol::ControlSessionRecord> control_sessions;
  std::mutex control_request_mu;
  std::map<std::string, std::map<std::string, Context>> control_requests;
  std::mutex input_mu;
  // One sync at a time: taken on the read loop, given back by the sync's task.
  std::binary_semaphore sync_slot{1};

  // Cleanup evidence.
  std::mutex termination_mu;
  bool termination_failed = false;
  std::vector<std::string> command_cleanup_ids;
  bool cleanup_identity_missing = false;
  std::vector<std::int64_t> unverified_pids;

 private:
  void waitExec(const std::string& request_id, const protocol::ExecStart& req,
                const std::shared_ptr<remoteexec::Process>& proc, const std::shared_ptr<CommandInput>& input,
                const Context& rctx, std::chrono::nanoseconds timeout);

  void scheduleControlSessionExpiry(const std::string& id, const Time& expires_at);
  void notifyControlSessionExpired(const protocol::ControlSessionRecord& record);

  Session(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer, const Context& conn_ctx);

  // Takes the forward out of the table, but only when the table still holds
  // `only` (when given); nothing when it is not there.
  std::shared_ptr<ForwardConnection> takeForward(const std::string& connection_id, const ForwardConnection* only);
  // The reader task of one forward: local bytes out as "forward.data", then
  // one "forward.close".
  void pumpForward(const std::string& request_id, const std::string& id,
                   const std::shared_ptr<net::TcpConnection>& conn, const std::shared_ptr<ForwardConnection>& writer);

  Agent& agent_;
  std::shared_ptr<protocol::MessageWriter> peer_;
  Context ctx_;
  std::mutex jobsMu_;
  std::map<std::string, Context> jobs_;
  std::unique_ptr<TaskGroup> group_;
  std::function<void()> unsubscribeJobs_;
};

// "ctrl_" and 32 lower-case hexadecimal digits. Throws "generate control
// session ID: <cause>".
std::string controlSessionID();

// Stops every active control session record; returns how many it stopped.
int stopAllControlSessions(std::map<std::string, protocol::ControlSessionRecord>& sessions,
                           const std::string& reason);

}  // namespace zorv::agent
