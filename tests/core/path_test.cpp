#include "core/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace zorv {
namespace {

TEST(PathTest, CleanPathTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"a/b/", "a/b"},        {"/a//b/./c/..", "/a/b"},
      {"/../a", "/a"},     {"../../a", "../../a"}, {"a/../..", ".."},  {"./", "."},
      {"a//b/./c/", "a/b/c"}, {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, PartsAndJoinsOfCleanedPaths) {
  struct Case {
    std::string in, dir, base;
  } cases[] = {
      {"/x", "/", "x"},   {"x", ".", "x"},         {"/", "/", "/"},      {"", ".", "."},
      {"a/b/", "a", "b"}, {"/a/./b/../c", "/a", "c"}, {"../x", "..", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
  struct Join {
    std::string a, b, out;
  } joins[] = {
      {"/a", "b", "/a/b"}, {"/a/", "../b", "/b"}, {"", "b/", "b"}, {"a", "", "a"}, {"/a", "/b", "/a/b"},
  };
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.a, j.b), j.out) << j.a << " + " << j.b;
}

TEST(PathTest, AbsPathResolvesAgainstTheWorkingDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(absPath("x/../y/"), cleanPath(std::string(cwd) + "/y"));
  EXPECT_EQ(absPath("/a/./b"), "/a/b");
}

}  // namespace
}  // namespace zorv
