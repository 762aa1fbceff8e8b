#include "cli/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_env.h"

namespace zorv::cli {
namespace {

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LocalFileTarget, DirectoriesTakeTheClientsNameOnlyAsOneEntry) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "existing");
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string destination, remote_name, target, error;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"existing", "notes.txt", d + "/existing/notes.txt", ""},
      {"existing/", "sub/notes.txt", d + "/existing/notes.txt", ""},
      {"new/", "notes.txt", d + "/new/notes.txt", ""},
      {"new\\", "notes.txt", d + "/new\\/notes.txt", ""},
      {"exact.bin", "notes.txt", d + "/exact.bin", ""},
      {"exact.bin", "..", d + "/exact.bin", ""},
      {"existing", "..", "", "client reported an unusable file name \"..\""},
      {"existing", ".", "", "client reported an unusable file name \".\""},
      {"existing", "", "", "client reported an unusable file name \"\""},
      {"new/", "a/..", "", "client reported an unusable file name \"a/..\""},
      {"new/", "a/", "", "client reported an unusable file name \"a/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + " " + c.remote_name);
    std::string got;
    EXPECT_EQ(messageOf([&] { got = localFileTarget(c.destination, c.remote_name); }), c.error);
    EXPECT_EQ(got, c.target);
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace zorv::cli
