// The two failure wrappers every command shares, and the exit status they
// carry.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "core/error.h"

namespace zorv::cli {

// A remote command ended with a non-zero exit code.
// Message: "remote command exited with code %d".
class RemoteExitError : public Error {
 public:
  explicit RemoteExitError(std::int64_t code);
  std::int64_t code;
};

// A failure that has already been shown to the user: same message, and the
// wrapped failure stays reachable (so an exit code inside it is still found).
class ReportedError : public Error {
 public:
  explicit ReportedError(std::exception_ptr err);
  const std::exception_ptr& err() const { return cause(); }
};

// The exit status a failure carries: the code of a remoteExitError found in
// its chain when it lies in 1..255, 1 for any other code; nullopt when the
// chain holds no remoteExitError.
std::optional<int> exitCode(const std::exception_ptr& err);

}  // namespace zorv::cli
