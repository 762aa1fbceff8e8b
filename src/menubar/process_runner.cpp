#include "menubar/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <mutex>
#include <thread>

#include "core/context.h"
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

std::string commandText(std::string_view bytes) {
  std::string text = toValidUtf8(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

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
  // The waiter holds the process, not the other way round: nothing is kept
  // alive once the handler has run.
  std::thread([process, on_exit = std::move(on_exit)] {
    int status = process->wait();
    if (on_exit) on_exit(terminationStatus(status));
  }).detach();
  return process;
}

}  // namespace zorv::menubar
