#include "cli/errors.h"

#include <fmt/format.h>

namespace zorv::cli {

RemoteExitError::RemoteExitError(std::int64_t c)
    : Error(fmt::format("remote command exited with code {}", c)), code(c) {}

ReportedError::ReportedError(std::exception_ptr err) : Error(messageOf(err), err) {}

std::optional<int> exitCode(const std::exception_ptr& err) {
  const auto* remote = as<RemoteExitError>(err);
  if (!remote) return std::nullopt;
  if (remote->code >= 1 && remote->code <= 255) return static_cast<int>(remote->code);
  return 1;
}

}  // namespace zorv::cli
