#include "platform/command.h"

#include <sys/wait.h>

#include "core/context.h"
#include "core/process.h"
#include "core/text.h"

namespace zorv::platform {

CommandResult runCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::string>& input, StandardError standard_error,
                         std::chrono::milliseconds time_limit) {
  CommandResult result;
  RunOptions opts;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.input = input;
  opts.merge_stderr = standard_error == StandardError::kMerged;
  opts.time_limit = time_limit;
  RunResult run;
  try {
    run = runProcess(Context::background(), opts);
  } catch (const std::exception&) {
    result.failure = std::current_exception();
    return result;
  }
  result.output = std::move(run.out);
  int status = run.status;
  if (run.timed_out) {
    result.failure = std::make_exception_ptr(Error(path + " did not end within " + formatDuration(time_limit)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.failure = std::make_exception_ptr(ExitError(describeExit(status), WEXITSTATUS(status)));
  } else if (!WIFEXITED(status)) {
    result.failure = std::make_exception_ptr(ExitError(describeExit(status), -1));
  }
  return result;
}

}  // namespace zorv::platform
