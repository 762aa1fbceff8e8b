// The orphan reaper's pass: an untracked zombie child is reaped after one
// pass of grace, a tracked one is left to its starter, and a pass without
// any zombie child reaps nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/process.h"
#include "remoteexec/reaper.h"
#include "remoteexec/tree.h"
#include "support/eventually.h"

namespace zorv::remoteexec {
namespace {

using zorv::testing::eventually;

bool isZombie(pid_t pid) {
  auto st = readProcStat(pid);
  return st && st->state == 'Z';
}

TEST(ReaperTest, ReapsUntrackedZombiesAfterGraceAndLeavesTrackedOnes) {
  EXPECT_EQ(detail::reapOrphansOnce(), 0) << "no zombie child yet";

  SpawnOptions options;
  options.argv = {"true"};
  pid_t tracked = spawnProcess(options);
  pid_t orphan = ::fork();
  ASSERT_GE(orphan, 0);
  if (orphan == 0) ::_exit(0);
  ASSERT_TRUE(eventually([&] { return isZombie(orphan) && isZombie(tracked); }));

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

}  // namespace
}  // namespace zorv::remoteexec
