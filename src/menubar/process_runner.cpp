#include "menubar/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "core/fd.h"
#include "core/process.h"
#include "core/text.h"

namespace zorv::menubar {

namespace {

inline constexpr mode_t kLogFileMode = 0644;

class ChildProcess : public LaunchedProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  void terminate() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGTERM);
  }
  // Waits for the end without reaping, so terminate never signals a pid
  // that has been handed to another process; then reaps.
  int wait() {
    return waitExitThenReap(pid_, [this] {
      std::lock_guard lock(mu_);
      reaped_ = true;
    });
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace

int terminationStatus(int wait_status) {
  if (wait_status < 0) return -1;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return WTERMSIG(wait_status);
  return -1;
}

std::string commandText(std::string_view bytes) { return trimUnicodeSpace(toValidUtf8(bytes)); }

CommandOutput ProcessCommandRunner::execute(const std::string& program, const std::vector<std::string>& args) {
  RunOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env_;
  opts.merge_stderr = true;
  try {
    auto result = runProcess(Context::background(), opts);
    return CommandOutput{terminationStatus(result.status), commandText(result.out)};
  } catch (const std::exception& e) {
    return CommandOutput{-1, e.what()};
  }
}

std::shared_ptr<LaunchedProcess> ChildProcessLauncher::launch(const LaunchRequest& request,
                                                              std::function<void(int)> on_exit) {
  SpawnOptions opts;
  opts.argv.push_back(request.program);
  opts.argv.insert(opts.argv.end(), request.args.begin(), request.args.end());
  opts.env = env_;
  // Signals from this program's terminal reach the child as they reach us.
  opts.own_group = false;
  UniqueFd output;
  if (!request.append_output_to.empty()) {
    output.reset(::open(request.append_output_to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode));
    // A log file that cannot be opened leaves the output where ours goes.
    opts.stdout_fd = output ? output.get() : STDOUT_FILENO;
    opts.stderr_fd = output ? output.get() : STDERR_FILENO;
  }
  auto process = std::make_shared<ChildProcess>(spawnProcess(opts));
  {
    std::lock_guard lock(mu_);
    std::erase_if(launched_, [](const auto& p) { return p.expired(); });
    launched_.push_back(process);
  }
  // The waiter holds the process, not the other way round: nothing is kept
  // alive once the handler has run.
  waiters_.go([process, on_exit = std::move(on_exit)](const Context&) {
    int status = process->wait();
    if (on_exit) on_exit(terminationStatus(status));
  });
  return process;
}

ChildProcessLauncher::~ChildProcessLauncher() {
  std::vector<std::weak_ptr<LaunchedProcess>> launched;
  {
    std::lock_guard lock(mu_);
    launched.swap(launched_);
  }
  for (auto& weak : launched) {
    if (auto p = weak.lock()) p->terminate();
  }
  waiters_.wait();
}

}  // namespace zorv::menubar
