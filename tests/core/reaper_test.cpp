#include "core/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/eventually.h"

namespace zorv {
namespace {

bool isZombie(pid_t pid) {
  auto st = readProcStat(pid);
  return st && st->state == 'Z';
}

// The orphan pass: an untracked zombie child is reaped after one pass of
// grace, a tracked one is left to its starter, and a pass without any
// zombie child reaps nothing.
TEST(ReaperTest, ReapsUntrackedZombiesAfterGraceAndLeavesTrackedOnes) {
  EXPECT_EQ(detail::reapOrphansOnce(), 0) << "no zombie child yet";

  SpawnOptions options;
  options.argv = {"true"};
  pid_t tracked = spawnProcess(options);
  pid_t orphan = ::fork();
  ASSERT_GE(orphan, 0);
  if (orphan == 0) ::_exit(0);
  ASSERT_TRUE(testing::eventually([&] { return isZombie(orphan) && isZombie(tracked); }));

  EXPECT_EQ(detail::reapOrphansOnce(), 0) << "first sight: grace";
  EXPECT_EQ(detail::reapOrphansOnce(), 1);
  int status = 0;
  EXPECT_EQ(::waitpid(orphan, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(detail::reapOrphansOnce(), 0);
  EXPECT_TRUE(isZombie(tracked)) << "its starter reaps it";
  EXPECT_EQ(waitProcess(tracked), 0);
  EXPECT_EQ(detail::reapOrphansOnce(), 0);
}

// A program nobody waits for leaves no zombie behind, whether it ends at
// once or later.
TEST(ReaperTest, SpawnDetachedLeavesNoZombie) {
  struct Case {
    const char* script;
    bool ends_by_itself;  // else it runs until the test ends it
  };
  for (auto c : {Case{"exit 3", true}, Case{"exec sleep infinity", false}}) {
    SCOPED_TRACE(c.script);
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", c.script};
    pid_t pid = spawnDetached(options);
    if (!c.ends_by_itself) {
      auto st = readProcStat(pid);
      EXPECT_TRUE(st && st->state != 'Z') << "runs until ended";
      ::kill(pid, SIGTERM);
    }
    EXPECT_TRUE(testing::eventually([&] { return !readProcStat(pid).has_value(); })) << "not reaped";
    EXPECT_FALSE(isTrackedChild(pid));
  }
}

}  // namespace
}  // namespace zorv
