// Clean-up that runs however a scope ends.
#pragma once

#include <utility>

namespace zorv {

// Runs fn when it goes out of scope, unless dismissed; fn must not throw.
//   ScopeExit remove_temp([&] { ::unlink(path.c_str()); });
template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The clean-up is no longer wanted (its work was handed on).
  void dismiss() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace zorv
