#include "core/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorv {
namespace {

constexpr std::size_t kFall = 16 << 20;

// A connection that held `held` bytes at its peak, took and gave back in
// pieces of `piece`.
void connection(ByteBudget& budget, std::size_t held, std::size_t piece) {
  for (std::size_t n = 0; n < held; n += piece) ASSERT_TRUE(budget.take(piece));
  for (std::size_t n = 0; n < held; n += piece) budget.give(piece);
}

TEST(ByteBudgetTest, FallsOnlyOnceWhatWasHeldMuchIsGivenBack) {
  ByteBudget budget(256u << 20);
  // Thousands of small connections, one after another and never past the
  // bound: no fall worth an answer, however many end.
  for (int i = 0; i < 5000; ++i) {
    connection(budget, 64 << 10, 32 << 10);
    EXPECT_FALSE(budget.fellBy(kFall)) << "small connection " << i;
  }

  // A big one: true once when it has given back, then counted anew.
  connection(budget, 100u << 20, 32 << 10);
  EXPECT_TRUE(budget.fellBy(kFall));
  EXPECT_FALSE(budget.fellBy(kFall));

  // Held steady by a big connection, small ones beside it never answer true;
  // the fall of the big one does, also while others still hold little.
  ASSERT_TRUE(budget.take(100u << 20));
  for (int i = 0; i < 100; ++i) {
    connection(budget, 1 << 20, 32 << 10);
    EXPECT_FALSE(budget.fellBy(kFall));
  }
  ASSERT_TRUE(budget.take(1 << 20));
  budget.give(100u << 20);
  EXPECT_TRUE(budget.fellBy(kFall));
  budget.give(1 << 20);
  EXPECT_FALSE(budget.fellBy(kFall));

  // Several smaller connections together held much: their ends count as one fall.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(budget.take(8 << 20));
  for (int i = 0; i < 4; ++i) budget.give(8 << 20);
  EXPECT_TRUE(budget.fellBy(kFall));
}

TEST(ByteBudgetTest, OneOfTheCallersAtOnceGetsTheFall) {
  for (int round = 0; round < 50; ++round) {
    ByteBudget budget(256u << 20);
    connection(budget, 64u << 20, 1 << 20);
    std::atomic<int> answers{0};
    std::vector<std::thread> ends;
    for (int i = 0; i < 8; ++i) ends.emplace_back([&] { answers += budget.fellBy(kFall); });
    for (auto& t : ends) t.join();
    EXPECT_EQ(answers.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace zorv
