#include "snapshot/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/apply.h"
#include "snapshot/apply_fixture.h"
#include "snapshot/install.h"

namespace zorv::snapshot {
namespace {

using namespace zorv::snapshot::testing;
namespace fs = std::filesystem;

// The real file system in a process that ends with SIGKILL at a chosen
// move: before the first one with 0, else right after the n-th.
class DyingFileOps : public LocalFileOps {
 public:
  explicit DyingFileOps(int moves) : moves_(moves) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    if (moves_ == 0) die();
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (++done_ == moves_) die();
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  static void die() { ::kill(::getpid(), SIGKILL); }
  int moves_;
  int done_ = 0;
};

// Runs f in a child process; true when the child was killed, false when f
// ran to its end there.
bool killedInChild(const std::function<void()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      f();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

std::vector<std::string> backupFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (startsWith(e.path().filename().string(), kBackupPrefix)) out.push_back(e.path().string());
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  void apply(const std::string& archive, const std::string& dest, FileOps& ops) {
    std::istringstream in(archive);
    snapshot::apply(in, ApplyOptions{dest, statePath(dest), ""}, ops);
  }
  void apply(const std::string& archive, const std::string& dest) {
    LocalFileOps ops;
    apply(archive, dest, ops);
  }
  std::string statePath(const std::string& dest) const { return tmp_.path() + "/state/" + baseName(dest) + ".json"; }

  TempDir tmp_;
  std::string parent_ = tmp_.path() + "/work";
  std::string dest_ = parent_ + "/ws";
};

// A workspace with child-only paths beside and at the place of managed
// ones, and the delta that changes, removes and adds paths, turns a file
// into a folder and a folder into a file.
struct Swaps {
  Snapshot first, second;
};

Swaps makeSwaps() {
  Swaps s;
  s.first = makeSnapshot({{"a", "old a"},
                           {"d2f/sub/y", "y"},
                           {"d2f/x", "x"},
                           {"dir/b", "old b", true},
                           {"dir/c", "removed later"},
                           {"f2d", "a file that becomes a folder"},
                           {"keep", "unchanged"},
                           {"lnk", "a", false, true}});
  s.second = makeSnapshot({{"a", "new a"},
                            {"d2f", "a folder that became a file"},
                            {"dir/b", "new b"},
                            {"f2d/inner", "now inside a folder"},
                            {"fresh/deep/z", "z"},
                            {"keep", "unchanged"},
                            {"lnk", "a", false, true},
                            {"new", "from snapshot"}},
                           &s.first.manifest);
  return s;
}

// The first version with the child's own files.
void setUpFirst(const std::function<void(const std::string&)>& apply, const std::string& dest, const Swaps& s) {
  apply(s.first.archive);
  writeTreeFile(dest + "/child.txt", "child");
  writeTreeFile(dest + "/dir/child", "child in dir", 0600);
  writeTreeFile(dest + "/new", "child file where the snapshot puts one");
}

// Killed at every move of the install, the workspace comes back wholly old
// with its state file untouched, until the state is saved: then it is
// wholly new. Either way no backup folder stays, and the delta still
// applies exactly afterwards.
TEST_F(JournalTest, KillAtEveryMoveLeavesTheOldVersionOrTheNewOne) {
  const Swaps s = makeSwaps();
  setUpFirst([&](const std::string& a) { apply(a, dest_); }, dest_, s);
  // What a clean apply makes of the same workspace, elsewhere.
  const std::string twin = parent_ + "/twin";
  setUpFirst([&](const std::string& a) { apply(a, twin); }, twin, s);
  apply(s.second.archive, twin);
  const TreeImage after = captureTree(twin);
  fs::remove_all(twin);
  fs::remove(statePath(twin));
  const TreeImage before = captureTree(tmp_.path());
  const std::string state_before = readFile(statePath(dest_));

  int rolled_back = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(killedInChild([&] {
      DyingFileOps ops(n);
      apply(s.second.archive, dest_, ops);
    })) << "the apply ended without its last move";
    ASSERT_EQ(backupFolders(parent_).size(), 1u);
    Recovery r = recoverTransactions(parent_);
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_TRUE(r.unknown.empty());
    removeLeftoverStaging(parent_);
    EXPECT_TRUE(backupFolders(parent_).empty());
    if (readFile(statePath(dest_)) == state_before) {
      EXPECT_EQ(r.rolled_back.size(), 1u);
      ASSERT_EQ(captureTree(tmp_.path()), before);
      ++rolled_back;
      continue;
    }
    // Killed once the state was saved: only the folder was left to go.
    EXPECT_EQ(r.completed.size(), 1u);
    EXPECT_EQ(captureTree(dest_), after);
    break;
  }
  // Killed before the first move or after any of 7 backups and 6 installs
  // (a new folder moves whole).
  EXPECT_EQ(rolled_back, 14);

  // Back to the first version, and a kill before the state is saved: the
  // delta then applies as if nothing had happened.
  setUpFirst([&](const std::string& a) { apply(a, dest_); }, dest_, s);
  ASSERT_TRUE(killedInChild([&] {
    DyingFileOps ops(rolled_back - 1);
    apply(s.second.archive, dest_, ops);
  }));
  EXPECT_EQ(recoverTransactions(parent_, dest_).rolled_back.size(), 1u);
  apply(s.second.archive, dest_);
  EXPECT_EQ(captureTree(dest_), after);
}

TEST_F(JournalTest, RollbackThatCannotFinishKeepsItsFolderAndSaysWhere) {
  Snapshot first = makeSnapshot({{"a", "1"}, {"gone", "2"}});
  apply(first.archive, dest_);
  const TreeImage before = captureTree(tmp_.path());
  // Backups of gone and a, the install of a; killed before the state is saved.
  ASSERT_TRUE(killedInChild([&] {
    DyingFileOps ops(3);
    apply(makeSnapshot({{"a", "new"}}).archive, dest_, ops);
  }));
  ASSERT_EQ(backupFolders(parent_).size(), 1u);
  const std::string backup = backupFolders(parent_)[0];
  // Something of the child's now stands where a displaced path goes back.
  writeTreeFile(dest_ + "/gone/mine", "child");

  Recovery r = recoverTransactions(parent_, dest_);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(is<UnfinishedTransaction>(r.failures[0]));
  EXPECT_EQ(messageOf(r.failures[0]), "an interrupted sync of workspace " + quote(dest_) +
                                          " could not be rolled back: restore \"gone\": another path stands in its "
                                          "place; the files it displaced are kept in " +
                                          quote(backup) + "; clear the cause and run the command again to retry the "
                                          "rollback");
  EXPECT_TRUE(fs::exists(backup + "/" + std::string(kJournalName)));
  EXPECT_EQ(readFile(backup + "/paths/gone"), "2");
  // What could be undone was: the new a is gone, the old one back.
  EXPECT_EQ(readFile(dest_ + "/a"), "1");
  // It is tried again, and again refused, until the way is clear.
  EXPECT_EQ(recoverTransactions(parent_, dest_).failures.size(), 1u);
  fs::remove_all(dest_ + "/gone");
  r = recoverTransactions(parent_, dest_);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.rolled_back, std::vector<std::string>{backup});
  removeLeftoverStaging(parent_);
  EXPECT_EQ(captureTree(tmp_.path()), before);
}

TEST_F(JournalTest, FoldersWithoutAJournalAndOtherWorkspacesFolders) {
  const std::string other = parent_ + "/other";
  apply(makeSnapshot({{"a", "1"}}).archive, dest_);
  apply(makeSnapshot({{"o", "1"}}).archive, other);
  // An earlier version's backup, with displaced files and no journal.
  writeTreeFile(parent_ + "/.zorv-backup-old123/src/a.c", "old");
  // Transactions that died before their journal was in place.
  fs::create_directories(parent_ + "/.zorv-backup-empty1");
  writeTreeFile(parent_ + "/.zorv-backup-tmp123/.zorv-state-abc123", "{\"ver");
  // The other workspace's transaction, killed before its state was saved.
  ASSERT_TRUE(killedInChild([&] {
    DyingFileOps ops(2);
    apply(makeSnapshot({{"o", "2"}}).archive, other, ops);
  }));
  ASSERT_EQ(backupFolders(parent_).size(), 4u);

  // One workspace's recovery leaves the other's transaction and the old
  // folder alone, and does not report them.
  Recovery r = recoverTransactions(parent_, dest_);
  EXPECT_TRUE(r.rolled_back.empty() && r.unknown.empty() && r.failures.empty() && r.discarded.empty());
  EXPECT_EQ(backupFolders(parent_).size(), 2u);
  EXPECT_TRUE(fs::exists(parent_ + "/.zorv-backup-old123/src/a.c"));

  r = recoverTransactions(parent_);
  EXPECT_EQ(r.rolled_back.size(), 1u);
  EXPECT_EQ(r.unknown, std::vector<std::string>{parent_ + "/.zorv-backup-old123"});
  EXPECT_EQ(readFile(other + "/o"), "1");
  EXPECT_EQ(backupFolders(parent_), std::vector<std::string>{parent_ + "/.zorv-backup-old123"});
  EXPECT_EQ(readFile(parent_ + "/.zorv-backup-old123/src/a.c"), "old");
}

// The real file system, except that a recovery of the workspace runs in the
// middle of the transaction's moves, as an exec arriving then would.
class RecoveringFileOps : public LocalFileOps {
 public:
  RecoveringFileOps(std::string parent, std::string dest) : parent_(std::move(parent)), dest_(std::move(dest)) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (++moves_ == 2) during = recoverTransactions(parent_, dest_);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }
  std::optional<Recovery> during;

 private:
  std::string parent_, dest_;
  int moves_ = 0;
};

TEST_F(JournalTest, RunningTransactionIsNeverRolledBack) {
  Snapshot first = makeSnapshot({{"a", "1"}, {"b", "1"}});
  apply(first.archive, dest_);
  RecoveringFileOps ops(parent_, dest_);
  apply(makeSnapshot({{"a", "2"}, {"b", "2"}}).archive, dest_, ops);
  ASSERT_TRUE(ops.during);
  EXPECT_TRUE(ops.during->rolled_back.empty() && ops.during->discarded.empty() && ops.during->failures.empty());
  EXPECT_EQ(readFile(dest_ + "/a"), "2");
  EXPECT_EQ(readFile(dest_ + "/b"), "2");
  EXPECT_TRUE(backupFolders(parent_).empty());
}

}  // namespace
}  // namespace zorv::snapshot
