// The real runner and launcher of the menu-bar model: `zorv` as a child
// process of this program.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "menubar/services.h"

namespace zorv::menubar {

// Runs a command to its end with standard output and standard error in one
// pipe, read to its end before the command is waited for.
class ProcessCommandRunner : public CommandRunner {
 public:
  // env: "NAME=value" entries for the commands; absent passes this
  // program's own environment.
  explicit ProcessCommandRunner(std::optional<std::vector<std::string>> env = std::nullopt) : env_(std::move(env)) {}
  CommandOutput execute(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::optional<std::vector<std::string>> env_;
};

// Starts processes and waits for each on a thread of its own. Destroying
// the launcher sends SIGTERM to the processes still running and waits for
// them to end.
class ChildProcessLauncher : public ProcessLauncher {
 public:
  explicit ChildProcessLauncher(std::optional<std::vector<std::string>> env = std::nullopt) : env_(std::move(env)) {}
  ~ChildProcessLauncher() override;
  std::shared_ptr<LaunchedProcess> launch(const LaunchRequest& request, std::function<void(int)> on_exit) override;

 private:
  std::optional<std::vector<std::string>> env_;
  std::mutex mu_;
  std::vector<std::weak_ptr<LaunchedProcess>> launched_;
  TaskGroup waiters_{Context()};
};

// The termination status of a wait status: the exit code, or the number of
// the signal that ended the process.
int terminationStatus(int wait_status);

// Output as the model reads it: invalid UTF-8 replaced with U+FFFD, white
// space and line breaks trimmed from both ends.
std::string commandText(std::string_view bytes);

}  // namespace zorv::menubar
