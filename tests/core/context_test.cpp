#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/error.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  std::atomic<int> calls{0};
  auto reg = grandchild.on_cancel([&] { ++calls; });
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(message_of(grandchild.err()), "context canceled");
  // A child of an ended context is born ended.
  EXPECT_TRUE(child.child().done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context().with_timeout(20ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.wait_for(2s));
  EXPECT_TRUE(is<DeadlineExceeded>(ctx.err()));
  EXPECT_EQ(message_of(ctx.err()), "context deadline exceeded");
  // A child inherits the earlier deadline.
  Context parent = Context().with_timeout(1h);
  EXPECT_EQ(parent.child().with_timeout(2h).deadline(), parent.deadline());
}

TEST(ContextTest, WithoutCancelSurvivesParent) {
  Context parent;
  Context detached = parent.without_cancel();
  parent.cancel();
  EXPECT_FALSE(detached.done());
}

TEST(ContextTest, RemovedCallbackIsNotCalled) {
  Context ctx;
  bool called = false;
  {
    auto reg = ctx.on_cancel([&] { called = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(called);
  // Registering on an ended context runs at once.
  auto reg = ctx.on_cancel([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(ContextTest, SleepWakesOnCancel) {
  Context ctx;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_for(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(sleep_for(Context(), 1ms));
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
    EXPECT_EQ(message_of(group.first_error()), "task failed");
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

}  // namespace
}  // namespace zorv
