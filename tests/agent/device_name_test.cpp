#include "agent/device_name.h"

#include <gtest/gtest.h>

namespace zorv::agent {
namespace {

TEST(DefaultDeviceNameTest, Table) {
  std::string long_valid(70, 'a');
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"Build-Box.local", "Build-Box.local"},
      {"  build01 \t", "build01"},
      {"Mac Mini", "Mac-Mini"},
      {"My Mac (2)", "My-Mac--2-"},
      {"_build", "build"},
      {long_valid, std::string(64, 'a')},
      {"..." + std::string(67, 'b'), std::string(61, 'b')},
      {"caf\xc3\xa9-box", "caf--box"},
      {"bad\xff\xfe", "bad--"},
      {"trail-", "trail-"},
      {"-._-", "zorv-linux"},
      {"\xe2\x98\x83\xe2\x98\x83", "zorv-linux"},
      {"", "zorv-linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultDeviceNameFor(c.host), c.want) << c.host;
  EXPECT_FALSE(defaultDeviceName().empty());
}

}  // namespace
}  // namespace zorv::agent
