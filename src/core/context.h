// A cancellation tree with optional deadlines, shared by every blocking task:
// ending a context ends all contexts derived from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/duration.h"

namespace zorv {

class Context;

// Undoes an onCancel registration when destroyed (or on reset()). When the
// callback is running on another thread at that moment, this waits until it
// has returned, so what the callback uses may go right after; never undo one
// while holding a lock its callback takes.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends on its own.
  Context();
  static Context background() { return Context(); }

  // A child that ends when this one ends or when it is cancelled itself.
  Context child() const;
  // Takes a duration of any unit; one beyond what the clock holds means no
  // deadline.
  Context withTimeout(Clock::duration d) const;
  template <typename Rep, typename Period>
  Context withTimeout(std::chrono::duration<Rep, Period> d) const {
    return withTimeout(saturatingCast<Clock::duration>(d));
  }
  Context withDeadline(Clock::time_point t) const;
  // A new root that does not end when this one does.
  Context withoutCancel() const { return Context(); }

  // Ends this context and its children with "context canceled". Idempotent.
  void cancel() const;

  bool done() const;
  // Null while the context lives, else Canceled or DeadlineExceeded.
  std::exception_ptr err() const;
  // Throws err() when the context has ended.
  void throwIfDone() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs cb once when the context ends; at once (on this thread) when it has
  // already ended. cb runs on the thread that ends the context and must not block.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> cb) const;

  // Blocks until the context ends or d passes; returns whether it ended.
  bool waitFor(Clock::duration d) const;
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitFor(saturatingCast<Clock::duration>(d));
  }
  void wait() const;

  // Deadlines the timer thread still watches, of every context of the
  // process: a context that ended or went away no longer counts.
  static std::size_t pendingDeadlines();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static Context makeChild(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

// Sleeps for d unless ctx ends first; returns true when the whole time passed.
bool sleepFor(const Context& ctx, Context::Clock::duration d);
template <typename Rep, typename Period>
bool sleepFor(const Context& ctx, std::chrono::duration<Rep, Period> d) {
  return sleepFor(ctx, saturatingCast<Context::Clock::duration>(d));
}

// Runs tasks on threads under a child context and waits for all of them.
// The destructor cancels the tasks and waits.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return ctx_; }

  // Starts fn(ctx) on a thread of its own. An exception escaping fn is kept
  // (the first one) and cancels the group.
  void go(std::function<void(const Context&)> fn);
  void cancel() { ctx_.cancel(); }
  // Waits for every task started so far, including ones they start.
  void wait();
  std::exception_ptr firstError() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapFinishedLocked();

  Context ctx_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
  std::exception_ptr first_error_;
};

}  // namespace zorv
