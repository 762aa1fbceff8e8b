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
  EXPECT_EQ(message_of(e), "apply snapshot: full snapshot required");
  EXPECT_TRUE(is<Sentinel>(e));
  EXPECT_FALSE(is<Canceled>(e));
  auto outer = std::make_exception_ptr(wrap("sync", e));
  EXPECT_EQ(message_of(outer), "sync: apply snapshot: full snapshot required");
  EXPECT_TRUE(is<Sentinel>(outer));
}

TEST(ErrorTest, JoinedCountsAsEachPart) {
  auto joined = join_errors({std::make_exception_ptr(Error("first")), nullptr,
                             std::make_exception_ptr(wrap("second", std::make_exception_ptr(DeadlineExceeded())))});
  EXPECT_EQ(message_of(joined), "first\nsecond: context deadline exceeded");
  EXPECT_TRUE(is<DeadlineExceeded>(joined));
  EXPECT_EQ(join_errors({nullptr}), nullptr);
}

TEST(ErrorTest, PathErrorNamesOperationAndPath) {
  try {
    read_file("/nonexistent/zorv-file");
    FAIL();
  } catch (const PathError& e) {
    EXPECT_STREQ(e.what(), "open /nonexistent/zorv-file: no such file or directory");
    EXPECT_TRUE(is_not_exist(std::make_exception_ptr(wrap("load", std::make_exception_ptr(e)))));
  }
}

}  // namespace
}  // namespace zorv
