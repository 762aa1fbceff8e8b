// Remote commands and retained jobs of a session: "exec.start" is admitted
// on the read loop (durable outcome, slot, registration, workspace, process
// start, "exec.ready") and a task of the session waits for the command and
// reports "exec.result"; job requests go to the agent's job manager.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "protocol/envelope.h"
#include "protocol/exec.h"

namespace zorv::remoteexec {
class Process;
struct Result;
}  // namespace zorv::remoteexec

namespace zorv::agent {

// "exec.stdin" data that may wait for one command that reads slowly.
inline constexpr std::size_t kMaxQueuedCommandInput = 16u << 20;

class CommandInput;
class SessionLink;

class ExecHandler {
 public:
  explicit ExecHandler(SessionLink& session) : session_(session) {}
  ExecHandler(const ExecHandler&) = delete;
  ExecHandler& operator=(const ExecHandler&) = delete;

  // The claim's route, under which command outcomes are retained.
  protocol::Envelope outcome_route;

  // "exec.start" on the read loop: retains the outcome, takes a slot and
  // registers; a task of the session then starts the process in its
  // workspace, writes "exec.ready" and waits for it. Every answer is an
  // envelope.
  void startExec(const std::string& request_id, const protocol::ExecStart& req);
  // "exec.stdin": queues the input for the command's own writer and returns
  // at once. Answers only on failure ("stdin target is not running",
  // "write command stdin: <cause>", "close command stdin: <cause>"), the last two
  // once the writer got to it.
  void writeExecStdin(const std::string& request_id, const protocol::ExecStdin& req);

  // "job.start" (on a task of the session) and "job.inspect" answer
  // "job.record" at once; "job.stop" ("job.record") and "job.logs"
  // ("job.log" chunks, then "job.logs_done") run as registered requests on
  // tasks of the session. Failures answer "error".
  void startJob(const std::string& request_id, const protocol::JobStart& req);
  void inspectJob(const std::string& request_id, const protocol::JobRequest& req);
  void stopJob(const std::string& request_id, const protocol::JobRequest& req);
  void logsJob(const std::string& request_id, const protocol::JobLogs& req);

 private:
  void runExec(const std::string& request_id, const protocol::ExecStart& req, const Context& rctx,
               Context::Clock::time_point arrived);
  void runJobStart(const std::string& request_id, const protocol::JobStart& req);
  void waitExec(const std::string& request_id, const protocol::ExecStart& req,
                const std::shared_ptr<remoteexec::Process>& proc, const std::shared_ptr<CommandInput>& input,
                const Context& rctx, std::chrono::nanoseconds timeout);
  // Completes the retained outcome with out and writes "exec.result"; ran
  // is the process's own result, for the log, when there was a process.
  void sendExecResult(const std::string& request_id, const protocol::ExecStart& req, const protocol::ExecResult& out,
                      const remoteexec::Result* ran = nullptr);
  // Runs body as a registered request on a task of the session; its failure
  // answers "error".
  void runRegistered(const std::string& request_id, std::function<void(const Context&)> body);

  SessionLink& session_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CommandInput>> running_;
};

}  // namespace zorv::agent
