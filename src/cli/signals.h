// A cancellation context ended by SIGINT or SIGTERM, for the commands that
// run a daemon until they are told to stop.
#pragma once

#include <memory>

#include "core/context.h"

namespace zorv::cli {

// While it lives, SIGINT and SIGTERM are caught and cancel context(); later
// signals have no further effect. Destroying it restores their default action.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }
  // The first signal caught (SIGINT or SIGTERM), 0 before any.
  int signal() const;

 private:
  struct Impl;
  Context ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::cli
