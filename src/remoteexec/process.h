// The process runner: starts a command as the leader of its own process
// group, forwards its output, and on cancellation stops its whole tree and
// proves it gone.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remoteexec/command.h"
#include "remoteexec/settings.h"
#include "remoteexec/tree.h"

namespace zorv::remoteexec {

// Receives each non-empty output chunk ("stdout" or "stderr") as a fresh
// copy it may keep. Called from the process's own task, never after wait
// has returned the outcome of an exit; it owns what it touches, as a
// process that outlives its stop may still deliver output until its owner
// lets go of it.
using OutputFunc = std::function<void(std::string_view stream, std::string chunk)>;

struct Result {
  // 0 on success, the exit status, or -1 (ended by a signal, unknown, never started).
  int exit_code = -1;
  std::chrono::nanoseconds duration{0};
  bool cancelled = false;
  bool timed_out = false;
  // Null for an ordinary exit whatever its status; DeadlineExceeded when
  // TimedOut; otherwise a failure of waiting (or, from Run, of starting).
  std::exception_ptr err;
  std::string shell;
  std::string runtime;
  std::string executable;
  int pid = 0;
  // Recorded when the context ended. When the process ended by itself,
  // empty unless it left processes running: then the process and those.
  std::vector<ProcessInfo> process_tree;
  // Every recorded process was found gone; only ever set on the stopping path.
  bool termination_verified = false;
  // Recorded processes still present after the last check; when the
  // process ended by itself, those it left running.
  std::vector<int> remaining_pids;
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Writes to the command's standard input. Throws Error "command stdin is
  // not open" without a pipe, or the write's failure (also when CloseStdin
  // ends a write that waits for a reader).
  void writeStdin(std::string_view data);
  // Closes standard input; harmless when already closed. Never fails here.
  void closeStdin();
  // The started program's process id.
  int pid() const;

  // Waits for the process's exit (and, with await_output, for the end of
  // its output), or when ctx ends (or the time limit, when positive,
  // passes) stops its tree: SIGINT to the group, a grace period, SIGKILL to
  // the group and the recorded tree, then verification. The tree is the
  // process's descendants, its group and the holders of its output. Called
  // exactly once; never throws: failures are in the result.
  Result wait(const Context& ctx, std::chrono::nanoseconds limit);

  // The current tree of the process and of its group; empty once it has
  // been reaped. Callable from any task at any time.
  std::vector<ProcessInfo> inspectTree() const;

  const std::string& shell() const { return shell_; }
  const std::string& runtime() const { return runtime_; }
  const std::string& executable() const { return executable_; }

  struct State;

 private:
  friend std::shared_ptr<Process> start(const Options&, OutputFunc);
  Process() = default;

  // The tree and the holders of output pipes that were let go open; empty
  // once reaped.
  std::vector<ProcessInfo> leftTree() const;
  // Whether something still held the output pipes when they were let go.
  bool pipesHeld() const;
  // Records in r what of found, the leader aside, is still running.
  void noteLeft(Result& r, const std::vector<ProcessInfo>& found) const;

  std::shared_ptr<State> state_;
  // Forwards the output and watches for the exit; joined by wait once the
  // process has ended, else when the owner lets go.
  std::thread pump_;
  std::string shell_;
  std::string runtime_;
  std::string executable_;
  std::chrono::steady_clock::time_point startedAt_;
};

// A start that failed once the command's process existed: the process was
// killed at once, but it may have run some of the command meanwhile.
class StartedThenStopped : public Error {
 public:
  StartedThenStopped(const std::string& message, std::exception_ptr cause, std::chrono::nanoseconds ran)
      : Error(message, std::move(cause)), ran_(ran) {}
  // From the process's start until it was reaped.
  std::chrono::nanoseconds ran() const { return ran_; }

 private:
  std::chrono::nanoseconds ran_;
};

// Starts the command. Throws the construction and working-directory errors,
// "open command stdin: <cause>" or "start %s: <cause>", before any process
// of the command existed, or StartedThenStopped "start %s: <cause>; ...
// may have run ..." after; a failed start leaves nothing running and no
// pipe open.
std::shared_ptr<Process> start(const Options& opts, OutputFunc output = nullptr);

// Start, close standard input at once, and Wait with opts.Timeout. A start
// failure is returned in the result (ExitCode -1, Err set).
Result run(const Context& ctx, const Options& opts, OutputFunc output = nullptr);

}  // namespace zorv::remoteexec
