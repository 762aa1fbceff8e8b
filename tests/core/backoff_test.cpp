#include "core/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"
#include "support/temp_env.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffTest, DoublesToTheCeilingAndStartsAgainAfterALastingConnection) {
  struct Step {
    nanoseconds connected_for;
    double random;
    nanoseconds want;
  } steps[] = {
      {0s, 0, 1s},  {5s, 0, 2s},   {0s, 0, 4s},    {59s, 0, 8s}, {0s, 0, 16s},
      {0s, 0, 30s}, {0s, 0, 30s},  {60s, 0, 1s},   {0s, 0, 2s},
  };
  Backoff plain(BackoffPolicy{});
  for (const auto& s : steps) EXPECT_EQ(plain.next(s.connected_for, s.random), s.want);

  // The random extra adds up to half the wait and never moves the schedule.
  Backoff jittered(BackoffPolicy{1s, 30s, 60s, 0.5});
  EXPECT_EQ(jittered.next(0s, 0.5), 1250ms);
  EXPECT_EQ(jittered.next(0s, 0.75), 2750ms);
  EXPECT_EQ(jittered.next(0s, 0), 4s);
}

TEST(ReconnectLoopTest, WaitsBetweenAttemptsAndEndsWithTheContextOrALostFailure) {
  Context ctx;
  std::vector<nanoseconds> waits;
  int attempts = 0;
  ReconnectHooks hooks;
  hooks.attempt = [&](const Context&) {
    if (++attempts == 4) ctx.cancel();
    return attempts == 2 ? nanoseconds(90s) : nanoseconds(0);
  };
  hooks.sleep = [&](const Context&, nanoseconds d) {
    waits.push_back(d);
    return true;
  };
  reconnectLoop(ctx, BackoffPolicy{}, hooks);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(waits, (std::vector<nanoseconds>{1s, 1s, 2s}));

  // A sleep cut short ends the loop; lost may end it with a failure.
  attempts = 0;
  hooks.attempt = [&](const Context&) { return nanoseconds(++attempts); };
  hooks.sleep = [](const Context&, nanoseconds) { return false; };
  reconnectLoop(Context(), BackoffPolicy{}, hooks);
  EXPECT_EQ(attempts, 1);
  hooks.sleep = [](const Context&, nanoseconds) { return true; };
  hooks.lost = [&](nanoseconds, nanoseconds) {
    if (attempts == 3) throw Error("fatal");
  };
  EXPECT_EQ(testing::message([&] { reconnectLoop(Context(), BackoffPolicy{}, hooks); }), "fatal");
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace zorv
