#include "core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/temp_env.h"

namespace zorv {
namespace {

// Bytes that show a piece written at the wrong offset.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// The writer leaves exactly the bytes given, whatever their pieces and
// however they meet its blocks and alignment, from ordinary or aligned
// memory, on a disk file system and on one that may refuse direct
// transfers, with and without syncing behind; the descriptor's flags come
// back as they were.
TEST(DirectWriterTest, WritesEveryByteInPlace) {
  constexpr std::size_t kBlock = 2 * kDirectAlign;
  struct Case {
    std::size_t size;
    std::size_t piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kDirectAlign - 1, 1000},
      {kDirectAlign, kDirectAlign},
      {kBlock - 1, 3000},
      {kBlock, kBlock},
      {kBlock + 1, kBlock},
      {3 * kBlock + 123, 5000},
      {5 * kBlock, 7 * kBlock},  // pieces larger than a block
  };
  testing::TempDir disk;
  std::vector<std::string> dirs{disk.path()};
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) dirs.push_back("/dev/shm");
  for (const auto& dir : dirs) {
    for (const auto& c : cases) {
      for (int variant = 0; variant < 4; ++variant) {
        const bool behind = variant & 1, aligned = variant & 2;
        const std::string path = dir + "/zorv-direct-" + std::to_string(::getpid()) + "-" + std::to_string(c.size);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd) << path;
        const int flags = ::fcntl(fd.get(), F_GETFL);
        const std::string want = pattern(c.size);
        DirectBuffer copy(want.size());
        std::copy(want.begin(), want.end(), copy.data());
        const std::string_view from = aligned ? std::string_view(copy.data(), want.size()) : std::string_view(want);
        {
          DirectWriter w(fd.get(), path, kBlock);
          if (behind) w.syncBehind();
          for (std::size_t at = 0; at < from.size(); at += c.piece) w.write(from.substr(at, c.piece));
          w.finish();
        }
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL), flags) << path;
        fd.close(path);
        EXPECT_TRUE(readFile(path) == want) << path << " size " << c.size << " piece " << c.piece << " variant "
                                            << variant;
        ::unlink(path.c_str());
      }
    }
  }
}

TEST(ReadFileTest, ReadsPastTheSizeTheFileSystemGives) {
  // Files of /proc say they are empty and are not.
  const std::string status = readFile("/proc/self/status");
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
}

// A writer given up halfway (a failed transfer) stops its background sync
// rather than leave it running on a descriptor about to close.
TEST(DirectWriterTest, AbandonedWriterStopsSyncing) {
  constexpr std::size_t kBlock = 2 * kDirectAlign;
  testing::TempDir disk;
  const std::string path = disk.path() + "/abandoned";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string want = pattern(5 * kBlock);
  {
    DirectWriter w(fd.get(), path, kBlock);
    w.syncBehind();
    w.write(want);
  }
  fd.close(path);
  EXPECT_TRUE(readFile(path).starts_with(want.substr(0, 4 * kBlock)));
}

TEST(DirectWriterTest, FailureNamesTheFile) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  DirectWriter w(fd.get(), "/dev/null", kDirectAlign);
  EXPECT_EQ(testing::message([&] {
              w.write(std::string(kDirectAlign, 'x'));
              w.finish();
            }),
            "write /dev/null: bad file descriptor");
}

}  // namespace
}  // namespace zorv
