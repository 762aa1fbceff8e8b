#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/duration.h"
#include "core/error.h"
#include "core/process_threads.h"
#include "core/time.h"
#include "support/eventually.h"
#include "support/joined_thread.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  std::atomic<int> calls{0};
  auto reg = grandchild.onCancel([&] { ++calls; });
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(messageOf(grandchild.err()), "context canceled");
  // A child of an ended context is born ended.
  EXPECT_TRUE(child.child().done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  EXPECT_FALSE(Context().withTimeout(1h).done());
  Context ctx = Context().withTimeout(20ms);
  EXPECT_TRUE(ctx.waitFor(60s));
  EXPECT_TRUE(is<DeadlineExceeded>(ctx.err()));
  EXPECT_EQ(messageOf(ctx.err()), "context deadline exceeded");
  // A child inherits the earlier deadline.
  Context parent = Context().withTimeout(1h);
  EXPECT_EQ(parent.child().withTimeout(2h).deadline(), parent.deadline());
}

// A deadline far ahead must not outlive its context at the timer thread:
// one per message written would otherwise pile up for its whole duration.
TEST(ContextTest, EndedOrDroppedContextLeavesNoDeadlineEntry) {
  const std::size_t before = Context::pendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    Context ctx = Context().withTimeout(1h);
    EXPECT_FALSE(ctx.done());
  }
  EXPECT_EQ(Context::pendingDeadlines(), before);

  Context kept = Context().withTimeout(1h);
  Context kept_child = kept.withTimeout(2h);  // the parent's deadline is earlier: no entry of its own
  EXPECT_EQ(Context::pendingDeadlines(), before + 1);
  kept.cancel();
  EXPECT_EQ(Context::pendingDeadlines(), before);
  EXPECT_TRUE(kept_child.done());

  // One that fires is gone too, and a removed earlier one does not keep a
  // later one from firing.
  Context early = Context().withTimeout(1h);
  Context late = Context().withTimeout(20ms);
  early.cancel();
  EXPECT_TRUE(late.waitFor(60s));
  EXPECT_TRUE(is<DeadlineExceeded>(late.err()));
  EXPECT_EQ(Context::pendingDeadlines(), before);
}

// Durations from outside input saturate: beyond what the clock holds means
// no limit, never a wrapped value or a deadline in the past.
TEST(ContextTest, OutsideDurationsSaturate) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t ms;
    nanoseconds want;
  } cases[] = {
      {0, nanoseconds(0)},
      {1500, nanoseconds(1500000000)},
      {-20, nanoseconds(-20000000)},
      {kMax / 1000000, nanoseconds((kMax / 1000000) * 1000000)},
      {kMax / 1000000 + 1, nanoseconds::max()},
      {9300000000000, nanoseconds::max()},
      {kMax, nanoseconds::max()},
      {-(kMax / 1000000) - 1, nanoseconds::min()},
      {kMin, nanoseconds::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturatingMillis(c.ms), c.want) << c.ms;
  EXPECT_EQ(saturatingAdd(nanoseconds::max() - 1s, 30s), nanoseconds::max());
  EXPECT_EQ(saturatingAdd(nanoseconds::min() + 1s, -30s), nanoseconds::min());
  EXPECT_EQ(saturatingAdd(10s, -3s), 7s);
  // Limits of any unit: too large for the clock means no deadline at all.
  EXPECT_EQ(saturatingCast<nanoseconds>(std::chrono::hours::max()), nanoseconds::max());
  EXPECT_EQ(saturatingCast<nanoseconds>(std::chrono::hours::min()), nanoseconds::min());
  EXPECT_EQ(saturatingCast<nanoseconds>(std::chrono::duration<double>(1.5)), 1500ms);
  EXPECT_FALSE(Context().withTimeout(std::chrono::hours::max()).deadline());
  EXPECT_TRUE(Context().withTimeout(std::chrono::hours::min()).done());
  EXPECT_FALSE(sleepFor(Context().withTimeout(-1h), 1h));
  // Instants centuries apart.
  Time far = Time::parseRfc3339("9999-12-31T23:59:59Z");
  Time early = Time::parseRfc3339("0001-01-01T00:00:00Z");
  EXPECT_EQ(far - Time::now(), nanoseconds::max());
  EXPECT_EQ(early - Time::now(), nanoseconds::min());
  EXPECT_EQ(Time::fromUnix(10) - Time::fromUnix(4), 6s);

  // Timeouts just below and beyond what the clock holds: no deadline, not
  // one in the past.
  for (nanoseconds d : {nanoseconds::max(), nanoseconds::max() - 1ms, saturatingMillis(kMax / 1000000 + 1)}) {
    Context ctx = Context().withTimeout(d);
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_FALSE(ctx.waitFor(10ms));
  }
  // A wait with no limit still ends with its context.
  Context waited;
  std::thread canceller([&] { waited.cancel(); });
  EXPECT_TRUE(waited.waitFor(nanoseconds::max()));
  canceller.join();
  EXPECT_FALSE(sleepFor(Context().withTimeout(10ms), nanoseconds::max() - 1s));
}

TEST(ContextTest, WithoutCancelSurvivesParent) {
  Context parent;
  Context detached = parent.withoutCancel();
  parent.cancel();
  EXPECT_FALSE(detached.done());
}

TEST(ContextTest, RemovedCallbackIsNotCalled) {
  Context ctx;
  bool called = false;
  {
    auto reg = ctx.onCancel([&] { called = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(called);
  // Registering on an ended context runs at once.
  auto reg = ctx.onCancel([&] { called = true; });
  EXPECT_TRUE(called);
}

// What a callback uses may go as soon as its registration is undone: a
// callback already running on the cancelling thread is waited for.
TEST(ContextTest, UndoingARegistrationWaitsForItsRunningCallback) {
  Context ctx;
  std::atomic<bool> started = false, release = false, finished = false;
  auto reg = ctx.onCancel([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  testing::JoinedThread canceller([&] { ctx.cancel(); }, [&] { release = true; });
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  std::atomic<bool> undone = false, finished_when_undone = false;
  std::thread undoer([&] {
    reg.reset();
    finished_when_undone = finished.load();
    undone = true;
  });
  // Gives an undo that does not wait the time to return early.
  EXPECT_FALSE(testing::eventually([&] { return undone.load(); }, 200ms));
  release = true;
  undoer.join();
  canceller.join();
  EXPECT_TRUE(finished_when_undone);
}

// A callback may undo its own registration without waiting for itself.
TEST(ContextTest, ACallbackMayUndoItsOwnRegistration) {
  Context ctx;
  CancelRegistration reg;
  bool ran = false;
  reg = ctx.onCancel([&] {
    reg.reset();
    ran = true;
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, SleepWakesOnCancel) {
  Context ctx;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepFor(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(sleepFor(Context(), 1ms));
}

TEST(TaskGroupTest, WaitsForTasksAndKeepsFirstError) {
  std::atomic<int> finished{0};
  {
    TaskGroup group{Context()};
    group.go([&](const Context& ctx) {
      ctx.wait();
      ++finished;
    });
    group.go([&](const Context&) {
      ++finished;
      throw Error("task failed");
    });
    group.wait();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(messageOf(group.firstError()), "task failed");
  }
  // The destructor cancels and waits for tasks still running.
  {
    TaskGroup group{Context()};
    group.go([&](const Context& ctx) {
      ctx.wait();
      ++finished;
    });
  }
  EXPECT_EQ(finished.load(), 3);
}

// A task may wait for its own group, or hold the group's last owner so the
// group ends on that task's thread: neither may hang, nor leave the thread
// without someone who joins it.
TEST(TaskGroupTest, WaitedOrEndedFromItsOwnTask) {
  {
    TaskGroup group{Context()};
    std::atomic<bool> release{false};
    std::atomic<bool> waited{false};
    group.go([&](const Context&) { testing::eventually([&] { return release.load(); }); });
    group.go([&](const Context&) {
      group.wait();
      waited = true;
    });
    release = true;
    EXPECT_TRUE(testing::eventually([&] { return waited.load(); }));
    group.wait();
  }

  auto owner = std::make_shared<TaskGroup>(Context());
  std::weak_ptr<TaskGroup> weak = owner;
  TaskGroup* group = owner.get();
  std::atomic<bool> release{false};
  group->go([held = std::move(owner), &release](const Context&) {
    testing::eventually([&] { return release.load(); });
  });
  release = true;
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(testing::eventually([] { return threadsAwaitingJoin() == 0; }));
}

}  // namespace
}  // namespace zorv
