// A thread beside a test's body that is joined however the body ends.
#pragma once

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace zorv::testing {

// A failed ASSERT_* returns from the test's body at once, and a std::thread
// still joinable then ends the whole test program, hiding the results of
// every other test in it. This one is joined when it goes; if the body has
// not joined it by then, `unblock` runs first to end what the thread may
// still wait for (cancel a context, stop a daemon, close a socket).
class JoinedThread {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JoinedThread>)
  explicit JoinedThread(F&& fn, std::function<void()> unblock = nullptr)
      : unblock_(std::move(unblock)), thread_(std::forward<F>(fn)) {}
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&&) = delete;
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    if (unblock_) unblock_();
    thread_.join();
  }

  void join() { thread_.join(); }

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

}  // namespace zorv::testing
