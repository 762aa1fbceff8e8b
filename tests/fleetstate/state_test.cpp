#include "fleetstate/state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "core/fs.h"
#include "fleetstate/fixture.h"
#include "fleetstate/profile.h"
#include "fleetstate/repos.h"
#include "fleetstate/runtime.h"

namespace zorv::fleetstate {
namespace {

TEST(KeyTest, FirstHalfOfSha256InLowerHex) {
  EXPECT_EQ(key("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(key(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(key(std::string("a\0b", 3)).size(), 32u);
  EXPECT_NE(key(std::string("a\0b", 3)), key("a"));
}

TEST(RandomIDTest, UnpaddedUrlSafeBase64OfTheRequestedLength) {
  EXPECT_EQ(randomId(0), "");
  std::set<std::string> seen;
  for (auto [bytes, chars] : {std::pair<size_t, size_t>{16, 22}, {32, 43}, {1, 2}, {3, 4}}) {
    std::string id = randomId(bytes);
    EXPECT_EQ(id.size(), chars);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
    seen.insert(id);
  }
  EXPECT_NE(randomId(16), randomId(16));
}

TEST_F(StateTest, RootAndMachineDirectories) {
  zorv::testing::ScopedEnv env("ZORV_CONFIG_DIR", "/tmp/x");
  EXPECT_EQ(root(), "/tmp/x/fleet-v12");
  EXPECT_EQ(machineDir("client"), "/tmp/x/fleet-v12/client");
  EXPECT_EQ(machineDir("parent"), "/tmp/x/fleet-v12/parent");
  EXPECT_EQ(legacyV11Path({"client", "profile.json"}), "/tmp/x/fleet-v11/client/profile.json");
  EXPECT_EQ(message([] { machineDir("Parent"); }), "invalid ZORV machine role \"Parent\"");
  EXPECT_EQ(message([] { machineDir("admin"); }), "invalid ZORV machine role \"admin\"");
  EXPECT_FALSE(std::filesystem::exists("/tmp/x/fleet-v12"));
}

TEST_F(StateTest, LegacyDetectionOnlyLooks) {
  EXPECT_FALSE(legacyV11Exists({"runtime-v11.json"}));
  std::filesystem::create_directories(config("fleet-v11"));
  { std::ofstream(config("fleet-v11/runtime-v11.json")) << "{}"; }
  EXPECT_TRUE(legacyV11Exists({"runtime-v11.json"}));
  zorv::testing::ScopedEnv env("ZORV_CONFIG_DIR", std::nullopt);
  zorv::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  zorv::testing::ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(legacyV11Exists({"runtime-v11.json"}));
}

// A FIFO (or any node that is not a file) where a state file belongs is
// refused at once: a reader that opened it would wait for a writer forever.
TEST_F(StateTest, StateFileThatIsAFifoIsRefusedAtOnce) {
  struct Case {
    std::string path;
    std::function<void()> load;
  } cases[] = {
      {config("fleet-v12/client/profile.json"), [] { loadProfile("client"); }},
      {config("fleet-v12/parent/repos.json"), [] { openRepos(); }},
      {runtimePath(), [] { loadRuntime(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    auto loading = std::async(std::launch::async, [&] { return message(c.load); });
    bool returned = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
      // Let the stuck reader go: a writer that opens and closes gives it EOF.
      int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    std::string got = loading.get();
    EXPECT_TRUE(returned);
    EXPECT_NE(got.find("open " + c.path + ": not a regular file"), std::string::npos) << got;
    std::filesystem::remove(c.path);
  }
}

}  // namespace
}  // namespace zorv::fleetstate
