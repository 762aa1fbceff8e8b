#include "menubar/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "platform/command.h"
#include "remoteexec/spawn.h"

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
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = -1;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
    remoteexec::detail::untrack_child(pid_);
    reaped_ = true;
    return status;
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
  std::string text = to_valid_utf8(bytes);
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
  auto result = platform::RunCommand(program, args, std::nullopt);
  if (!result.failure) return CommandOutput{0, commandText(result.output)};
  try {
    std::rethrow_exception(result.failure);
  } catch (const platform::ExitError& e) {
    return CommandOutput{e.status(), commandText(result.output)};
  } catch (const std::exception& e) {
    return CommandOutput{-1, e.what()};
  }
}

std::shared_ptr<LaunchedProcess> ChildProcessLauncher::launch(const LaunchRequest& request,
                                                              std::function<void(int)> on_exit) {
  remoteexec::detail::SpawnRequest spawn;
  spawn.argv.push_back(request.program);
  spawn.argv.insert(spawn.argv.end(), request.args.begin(), request.args.end());
  int output = -1;
  if (!request.append_output_to.empty()) {
    output = ::open(request.append_output_to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    // A log file that cannot be opened leaves the output where ours goes.
    spawn.stdout_fd = output >= 0 ? output : STDOUT_FILENO;
    spawn.stderr_fd = output >= 0 ? output : STDERR_FILENO;
  }
  pid_t pid = -1;
  try {
    pid = remoteexec::detail::spawn(spawn);
  } catch (...) {
    if (output >= 0) ::close(output);
    throw;
  }
  if (output >= 0) ::close(output);
  auto process = std::make_shared<ChildProcess>(pid);
  // The waiter holds the process, not the other way round: nothing is kept
  // alive once the handler has run.
  std::thread([process, on_exit = std::move(on_exit)] {
    int status = process->wait();
    if (on_exit) on_exit(terminationStatus(status));
  }).detach();
  return process;
}

}  // namespace zorv::menubar
