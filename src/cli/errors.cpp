#include "cli/errors.h"

#include <fmt/format.h>

namespace zorv::cli {

remoteExitError::remoteExitError(std::int64_t c)
    : Error(fmt::format("remote command exited with code {}", c)), code(c) {}

reportedError::reportedError(std::exception_ptr err) : Error(message_of(err), err) {}

std::optional<int> ExitCode(const std::exception_ptr& err) {
  const auto* remote = as<remoteExitError>(err);
  if (!remote) return std::nullopt;
  if (remote->code >= 1 && remote->code <= 255) return static_cast<int>(remote->code);
  return 1;
}

}  // namespace zorv::cli
