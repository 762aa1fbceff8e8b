// Runs a short external tool to its end with its output captured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zorv::platform {

// The tool ended with a non-zero status or by a signal ("exit status 1",
// "signal: killed").
class ExitError : public Error {
 public:
  ExitError(std::string message, int status) : Error(std::move(message)), status_(status) {}
  // The exit status, or -1 when a signal ended the tool.
  int status() const { return status_; }

 private:
  int status_;
};

// Where the tool's standard error goes.
enum class StandardError {
  kMerged,     // into CommandResult::output, with standard output
  kDiscarded,  // to /dev/null, so output holds standard output alone
};

// Long enough for a person to answer a tool's unlock prompt; a tool that
// hangs does not hold its caller for ever.
inline constexpr std::chrono::milliseconds kCommandTimeLimit = std::chrono::minutes(2);

struct CommandResult {
  // Standard output and, when merged, standard error, in the order written.
  std::string output;
  // Null on a zero exit; otherwise an ExitError, Error "<path> did not end
  // within <limit>" (its process group was killed), or the failure to start
  // the program (a PathError).
  std::exception_ptr failure;
};

// Runs path with args (argv[0] is path), the program's own environment and
// `input` on standard input (/dev/null when absent), killing its process
// group once time_limit passes. Never throws for the tool's own failure:
// see CommandResult.
CommandResult runCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::string>& input,
                         StandardError standard_error = StandardError::kMerged,
                         std::chrono::milliseconds time_limit = kCommandTimeLimit);

}  // namespace zorv::platform
