#include "core/error.h"

#include <gtest/gtest.h>

#include "core/fs.h"

namespace zorv {
namespace {

class Sentinel : public Error {
 public:
  Sentinel() : Error("full snapshot required") {}
};

TEST(ErrorTest, WrapKeepsCauseReachable) {
  std::exception_ptr e;
  try {
    try {
      throw Sentinel();
    } catch (...) {
      throw wrap("apply snapshot", std::current_exception());
    }
  } catch (...) {
    e = std::current_exception();
  }
  EXPECT_EQ(messageOf(e), "apply snapshot: full snapshot required");
  EXPECT_TRUE(is<Sentinel>(e));
  EXPECT_FALSE(is<Canceled>(e));
  auto outer = std::make_exception_ptr(wrap("sync", e));
  EXPECT_EQ(messageOf(outer), "sync: apply snapshot: full snapshot required");
  EXPECT_TRUE(is<Sentinel>(outer));
}

TEST(ErrorTest, JoinedCountsAsEachPart) {
  auto joined = joinErrors({std::make_exception_ptr(Error("first")), nullptr,
                             std::make_exception_ptr(wrap("second", std::make_exception_ptr(DeadlineExceeded())))});
  EXPECT_EQ(messageOf(joined), "first\nsecond: context deadline exceeded");
  EXPECT_TRUE(is<DeadlineExceeded>(joined));
  EXPECT_EQ(joinErrors({nullptr}), nullptr);
}

TEST(ErrorTest, PathErrorNamesOperationAndPath) {
  try {
    readFile("/nonexistent/zorv-file");
    FAIL();
  } catch (const PathError& e) {
    EXPECT_STREQ(e.what(), "open /nonexistent/zorv-file: no such file or directory");
    EXPECT_TRUE(isNotExist(std::make_exception_ptr(wrap("load", std::make_exception_ptr(e)))));
  }
}

}  // namespace
}  // namespace zorv
