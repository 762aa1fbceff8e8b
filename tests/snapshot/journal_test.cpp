#include "snapshot/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/process.h"
#include "core/text.h"
#include "snapshot/apply.h"
#include "snapshot/apply_fixture.h"
#include "snapshot/install.h"
#include "support/small_file_system.h"

namespace zorv::snapshot {
namespace {

using namespace zorv::snapshot::testing;
using zorv::testing::SmallFileSystem;
namespace fs = std::filesystem;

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
  std::string statePath(const std::string& dest) const { return state_dir_ + "/" + baseName(dest) + ".json"; }
  // Each workspace's own state file, as the callers of a recovery know it.
  StatePathOf states() const {
    return [this](const TransactionJournal& j) { return std::optional<std::string>(statePath(j.destination)); };
  }

  TempDir tmp_;
  std::string parent_ = tmp_.path() + "/work";
  std::string dest_ = parent_ + "/ws";
  std::string state_dir_ = tmp_.path() + "/state";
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
    Recovery r = recoverTransactions(parent_, states());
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
  EXPECT_EQ(recoverWorkspace(dest_, states()).rolled_back.size(), 1u);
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

  Recovery r = recoverWorkspace(dest_, states());
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(is<UnfinishedTransaction>(r.failures[0]));
  EXPECT_EQ(messageOf(r.failures[0]), "an interrupted sync of workspace " + quote(dest_) +
                                          " could not be rolled back: restore \"gone\": another path stands in its "
                                          "place; the files it displaced are kept in " +
                                          quote(backup + "/paths") + "; clear the cause and run the command again to "
                                          "retry the rollback");
  EXPECT_TRUE(fs::exists(backup + "/" + std::string(kJournalName)));
  EXPECT_EQ(readFile(backup + "/paths/gone"), "2");
  // What could be undone was: the new a is gone, the old one back.
  EXPECT_EQ(readFile(dest_ + "/a"), "1");
  // It is tried again, and again refused, until the way is clear.
  EXPECT_EQ(recoverWorkspace(dest_, states()).failures.size(), 1u);
  fs::remove_all(dest_ + "/gone");
  r = recoverWorkspace(dest_, states());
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

  // One workspace's recovery leaves the other's transaction and the
  // folders that name no workspace alone, and does not report them.
  Recovery r = recoverWorkspace(dest_, states());
  EXPECT_TRUE(r.rolled_back.empty() && r.unknown.empty() && r.failures.empty() && r.discarded.empty());
  EXPECT_EQ(backupFolders(parent_).size(), 4u);
  EXPECT_TRUE(fs::exists(parent_ + "/.zorv-backup-old123/src/a.c"));

  r = recoverTransactions(parent_, states());
  EXPECT_EQ(r.rolled_back.size(), 1u);
  EXPECT_EQ(r.discarded.size(), 2u);
  EXPECT_EQ(r.unknown, std::vector<std::string>{parent_ + "/.zorv-backup-old123"});
  EXPECT_EQ(readFile(other + "/o"), "1");
  EXPECT_EQ(backupFolders(parent_), std::vector<std::string>{parent_ + "/.zorv-backup-old123"});
  EXPECT_EQ(readFile(parent_ + "/.zorv-backup-old123/src/a.c"), "old");
}

// The real file system, except that a recovery of the workspace runs in the
// middle of the transaction's moves, as an exec arriving then would.
class RecoveringFileOps : public LocalFileOps {
 public:
  RecoveringFileOps(std::string parent, std::string dest, StatePathOf states)
      : parent_(std::move(parent)), dest_(std::move(dest)), states_(std::move(states)) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (++moves_ != 2) return;
    during = recoverWorkspace(dest_, states_);
    during_all = recoverTransactions(parent_, states_);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }
  std::optional<Recovery> during, during_all;

 private:
  std::string parent_, dest_;
  StatePathOf states_;
  int moves_ = 0;
};

TEST_F(JournalTest, RunningTransactionIsNeverRolledBack) {
  Snapshot first = makeSnapshot({{"a", "1"}, {"b", "1"}});
  apply(first.archive, dest_);
  RecoveringFileOps ops(parent_, dest_, states());
  apply(makeSnapshot({{"a", "2"}, {"b", "2"}}).archive, dest_, ops);
  ASSERT_TRUE(ops.during && ops.during_all);
  for (const Recovery* r : {&*ops.during, &*ops.during_all}) {
    EXPECT_TRUE(r->rolled_back.empty() && r->discarded.empty() && r->failures.empty());
  }
  EXPECT_EQ(readFile(dest_ + "/a"), "2");
  EXPECT_EQ(readFile(dest_ + "/b"), "2");
  EXPECT_TRUE(backupFolders(parent_).empty());
}

// A workspace of the first version, an apply of the second killed in a
// child after a number of moves, and what the workspace was before.
class KilledApplyTest : public JournalTest {
 protected:
  // prepare, when given, changes the first version's workspace before it
  // is taken as what the rollback must give back.
  void killAfter(int moves, const Snapshot& first, const Snapshot& second,
                 const std::function<void()>& prepare = nullptr) {
    apply(first.archive, dest_);
    if (prepare) prepare();
    before_ = captureTree(dest_);
    ASSERT_TRUE(killedInChild([&] {
      DyingFileOps ops(moves);
      std::istringstream in(second.archive);
      ApplyOptions options{dest_, statePath(dest_), ""};
      // The clock's tick moves on between staging and install, as it does
      // for most files of a large sync.
      options.staged = [&] {
        for (int64_t staged = ops.changeStampNow(parent_); ops.changeStampNow(parent_) == staged;) {
        }
      };
      snapshot::apply(in, options, ops);
    }));
    ASSERT_EQ(backupFolders(parent_).size(), 1u);
    backup_ = backupFolders(parent_)[0];
  }
  // Recovers the workspace and expects it refused over path.
  void expectRefusedOver(const std::string& path) {
    Recovery r = recoverWorkspace(dest_, states());
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_TRUE(is<UnfinishedTransaction>(r.failures[0]));
    EXPECT_THAT(messageOf(r.failures[0]),
                ::testing::HasSubstr("could not be rolled back: " + quote(path) +
                                     " holds a file the sync did not write, which was kept; the files it displaced "
                                     "are kept in " +
                                     quote(backup_ + "/paths") + "; once " + quote(path) +
                                     " is moved out of the workspace, the next command finishes the rollback"));
    EXPECT_TRUE(fs::exists(backup_ + "/" + std::string(kJournalName)));
  }

  TreeImage before_;
  std::string backup_;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Writes content over the file at path in place, then puts its own
// modification time back, as `rsync -t --inplace` or an editor that keeps
// the date does.
void editInPlaceKeepingTime(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  fd.close(path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whatever the user writes in the workspace while the agent is down is kept:
// the rollback refuses, naming the path, and keeps the old version's file
// in the backup folder until the user's file is out of the way; or it
// leaves the user's file where the old version's never moved. A file that
// holds exactly the bytes the sync installed holds nothing of the user's,
// however it was written: it is taken back.
TEST_F(KilledApplyTest, UserWritesAfterTheKillAreKeptOrRefusedNeverLost) {
  const Snapshot first = makeSnapshot({{"d00/f000.bin", "old f"}, {"d00/keep", "keep"}});
  const Snapshot second = makeSnapshot(
      {{"d00/f000.bin", "new f"}, {"d00/keep", "keep"}, {"d00/n000.bin", "new n"}, {"d25/n000.bin", "new 25"}},
      &first.manifest);
  enum class Write {
    kNew,              // "mine!" written at the path
    kInPlaceSameTime,  // "mine!" written into the file, its time put back
    kCopyOfSibling,    // `cp -p d00/f000.bin` onto the path: bytes and times of an installed file
    kSameBytesAnew,    // the installed bytes saved by a rename, as an editor or `sed -i` does: a new inode and time
  };
  struct Case {
    const char* name;
    int moves;  // 1: d00/f000.bin backed up; 3: it and d00/n000.bin installed
    const char* path;
    bool refused;
    Write write = Write::kNew;
  } cases[] = {
      {"an added file edited once installed", 3, "d00/n000.bin", true},
      {"a changed file edited once installed", 3, "d00/f000.bin", true},
      {"a file made where an added one had not come yet", 3, "d25/n000.bin", true},
      {"a file made where the changed one was moved out", 1, "d00/f000.bin", true},
      {"the old version's file edited before it moved out", 0, "d00/f000.bin", false},
      {"an added file edited in place with its own time put back", 3, "d00/n000.bin", true, Write::kInPlaceSameTime},
      {"a changed file edited in place with its own time put back", 3, "d00/f000.bin", true, Write::kInPlaceSameTime},
      {"an installed sibling copied with its times onto an added file", 3, "d00/n000.bin", true,
       Write::kCopyOfSibling},
      {"an added file saved anew unchanged", 3, "d00/n000.bin", false, Write::kSameBytesAnew},
      {"a changed file saved anew unchanged", 3, "d00/f000.bin", false, Write::kSameBytesAnew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent_);
    fs::remove_all(tmp_.path() + "/state");
    killAfter(c.moves, first, second);
    const std::string file = dest_ + "/" + c.path;
    // As long as what the sync installed, so only what it holds tells them apart.
    std::string mine = "mine!";
    switch (c.write) {
      case Write::kNew:
        writeTreeFile(file, mine);
        break;
      case Write::kInPlaceSameTime:
        editInPlaceKeepingTime(file, mine);
        break;
      case Write::kCopyOfSibling:
        mine = readFile(dest_ + "/d00/f000.bin");
        fs::copy_file(dest_ + "/d00/f000.bin", file, fs::copy_options::overwrite_existing);
        {
          struct stat st {};
          ASSERT_EQ(::stat((dest_ + "/d00/f000.bin").c_str(), &st), 0);
          const struct timespec times[2] = {st.st_atim, st.st_mtim};
          ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        break;
      case Write::kSameBytesAnew: {
        mine = readFile(file);
        const struct stat installed = statOf(file);
        writeTreeFile(file + ".tmp", mine);
        fs::rename(file + ".tmp", file);
        ASSERT_NE(statOf(file).st_ino, installed.st_ino);
        break;
      }
    }
    if (!c.refused) {
      Recovery r = recoverWorkspace(dest_, states());
      for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
      EXPECT_EQ(r.rolled_back.size(), 1u);
      if (c.write == Write::kSameBytesAnew) {
        EXPECT_EQ(captureTree(dest_), before_);
      } else {
        EXPECT_EQ(readFile(file), mine);
      }
      continue;
    }
    expectRefusedOver(c.path);
    EXPECT_EQ(readFile(file), mine);
    EXPECT_EQ(readFile(backup_ + "/paths/d00/f000.bin"), "old f");
    // Asked again, the same; once the user's file is out of the way the
    // workspace is the old version again.
    expectRefusedOver(c.path);
    fs::rename(file, tmp_.path() + "/mine");
    Recovery r = recoverWorkspace(dest_, states());
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_EQ(captureTree(dest_), before_);
    EXPECT_TRUE(backupFolders(parent_).empty());
    EXPECT_EQ(readFile(tmp_.path() + "/mine"), mine);
  }
}

// The real file system, except that a file is saved onto path by a rename
// (as an editor saves) just before the first removal or move of the node at
// path, or the first move onto it: between the rollback's look and its
// removal, or its restore.
class SavingBeforeRemovalOps : public LocalFileOps {
 public:
  SavingBeforeRemovalOps(std::string dest, std::string path, std::string saved)
      : dest_(std::move(dest)), path_(std::move(path)), saved_(std::move(saved)) {}
  void unlink(const std::string& root, const std::string& rel) override {
    save(root, rel);
    LocalFileOps::unlink(root, rel);
  }
  void renameNoReplace(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                       const std::string& to_rel) override {
    save(from_root, from_rel);
    save(to_root, to_rel);
    LocalFileOps::renameNoReplace(from_root, from_rel, to_root, to_rel);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }
  bool saved() const { return done_; }

 private:
  void save(const std::string& root, const std::string& rel) {
    if (done_ || root != dest_ || rel != path_) return;
    done_ = true;
    ASSERT_EQ(::rename(saved_.c_str(), joinPath(dest_, path_).c_str()), 0);
  }
  std::string dest_, path_, saved_;
  bool done_ = false;
};

// A file saved at an installed path after the rollback looked at it and
// before it removed the sync's file there is kept: the rollback refuses over
// it, and finishes once it is moved away.
TEST_F(KilledApplyTest, AFileSavedBetweenTheLookAndTheRemovalIsKept) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"b", "b"}});
  const Snapshot second = makeSnapshot({{"a", "new a"}, {"b", "b"}, {"n", "new n"}}, &first.manifest);
  // a backed up, a and n installed.
  killAfter(3, first, second);
  ASSERT_EQ(readFile(dest_ + "/n"), "new n");
  const std::string saved = tmp_.path() + "/editor-save";
  writeTreeFile(saved, "mine!");

  std::optional<WorkspaceLock> lock = tryLockWorkspace(dest_, LockHolder::kRecovery);
  ASSERT_TRUE(lock);
  SavingBeforeRemovalOps ops(dest_, "n", saved);
  Recovery r = recoverWorkspace(dest_, *lock, ops, states());
  EXPECT_TRUE(ops.saved());
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_THAT(messageOf(r.failures[0]), ::testing::HasSubstr("\"n\" holds a file the sync did not write"));
  EXPECT_EQ(readFile(dest_ + "/n"), "mine!");
  lock.reset();
  fs::rename(dest_ + "/n", tmp_.path() + "/mine");
  r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(captureTree(dest_), before_);
  EXPECT_TRUE(backupFolders(parent_).empty());
  EXPECT_EQ(readFile(tmp_.path() + "/mine"), "mine!");
}

// A file saved where a displaced one is about to come back is kept: the
// restore never replaces it, and the old file stays in the backup folder.
TEST_F(KilledApplyTest, AFileSavedBetweenTheLookAndTheRestoreIsKept) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"b", "b"}});
  const Snapshot second = makeSnapshot({{"a", "new a"}, {"b", "b"}}, &first.manifest);
  killAfter(1, first, second);  // a backed up, nothing installed
  ASSERT_FALSE(fs::exists(dest_ + "/a"));
  const std::string saved = tmp_.path() + "/editor-save";
  writeTreeFile(saved, "mine!");

  std::optional<WorkspaceLock> lock = tryLockWorkspace(dest_, LockHolder::kRecovery);
  ASSERT_TRUE(lock);
  SavingBeforeRemovalOps ops(dest_, "a", saved);
  Recovery r = recoverWorkspace(dest_, *lock, ops, states());
  EXPECT_TRUE(ops.saved());
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_THAT(messageOf(r.failures[0]), ::testing::HasSubstr("another path stands in its place"));
  EXPECT_EQ(readFile(dest_ + "/a"), "mine!");
  lock.reset();
  fs::rename(dest_ + "/a", tmp_.path() + "/mine");
  r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(captureTree(dest_), before_);
  EXPECT_EQ(readFile(tmp_.path() + "/mine"), "mine!");
}

// The real file system in a process that, as the rollback moves the node
// at path out of the workspace, first puts the user's folder from aside
// there in place of the sync's file, then dies right after the move.
class FolderSwappedInThenDeathOps : public LocalFileOps {
 public:
  FolderSwappedInThenDeathOps(std::string dest, std::string path, std::string aside)
      : dest_(std::move(dest)), path_(std::move(path)), aside_(std::move(aside)) {}
  void renameNoReplace(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                       const std::string& to_rel) override {
    const bool swapped = from_root == dest_ && from_rel == path_;
    if (swapped) {
      const std::string at = joinPath(dest_, path_);
      if (::unlink(at.c_str()) != 0 || ::rename(aside_.c_str(), at.c_str()) != 0) ::_exit(3);
    }
    LocalFileOps::renameNoReplace(from_root, from_rel, to_root, to_rel);
    if (swapped) ::kill(::getpid(), SIGKILL);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  std::string dest_, path_, aside_;
};

// A rollback killed while the user's folder it took out for a look is out
// of the workspace (or an earlier build's, which took it into a folder at
// its path): the next one puts the folder back whole, with its empty
// folders and modes, and finishes around it.
TEST_F(KilledApplyTest, AKilledRollbackPutsBackWholeWhatItTookOut) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"b", "b"}});
  const Snapshot second = makeSnapshot({{"a", "new a"}, {"b", "b"}, {"n", "new n"}}, &first.manifest);
  for (bool earlier_build : {false, true}) {
    SCOPED_TRACE(earlier_build ? "taken by an earlier build" : "taken by this one");
    for (const std::string& dir : {parent_, state_dir_}) fs::remove_all(dir);
    killAfter(3, first, second);  // a backed up, a and n installed
    const std::string folder = tmp_.path() + "/users-folder";
    writeTreeFile(folder + "/notes/todo", "mine", 0600);
    fs::create_directories(folder + "/empty/deeper");
    ::chmod((folder + "/empty/deeper").c_str(), 0700);
    ::chmod((folder + "/empty").c_str(), 0750);
    ::chmod(folder.c_str(), 0710);
    TreeImage expected = before_;
    for (const auto& [path, node] : captureTree(folder)) expected["n/" + path] = node;
    expected["n"] = "d 0710";

    if (earlier_build) {
      fs::remove(dest_ + "/n");
      fs::create_directories(backup_ + "/" + std::string(kTakenFolder));
      fs::rename(folder, backup_ + "/" + std::string(kTakenFolder) + "/n");
    } else {
      ASSERT_TRUE(killedInChild([&] {
        std::optional<WorkspaceLock> lock = tryLockWorkspace(dest_, LockHolder::kRecovery);
        FolderSwappedInThenDeathOps ops(dest_, "n", folder);
        recoverWorkspace(dest_, *lock, ops, states());
      }));
    }
    ASSERT_FALSE(fs::exists(dest_ + "/n"));
    Recovery r = recoverWorkspace(dest_, states());
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_EQ(r.rolled_back.size(), 1u);
    EXPECT_EQ(captureTree(dest_), expected);
    EXPECT_TRUE(backupFolders(parent_).empty());
  }
}

// In the backup folder, only the names that a rollback gives what it takes
// out are the rollback's own: any other entry is refused by name and left as
// it is, even one that holds what the sync installed.
TEST_F(KilledApplyTest, OnlyTheRollbacksOwnNamesInTheBackupFolderAreSettled) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"b", "b"}});
  // The journal installs a, then n.
  const Snapshot second = makeSnapshot({{"a", "new a"}, {"b", "b"}, {"n", "new n"}}, &first.manifest);
  struct Case {
    std::string name;
    const char* taken_from;  // the sync's node that a killed rollback took there, or null for a foreign entry
  } cases[] = {
      {"taken-0", "a"},      {"taken-1", "n"},      {"taken-00", nullptr}, {"taken-01", nullptr},
      {"taken-+1", nullptr}, {"taken- 1", nullptr}, {"taken-2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {parent_, state_dir_}) fs::remove_all(dir);
    killAfter(3, first, second);  // a backed up, a and n installed
    const std::string entry = backup_ + "/" + c.name;
    if (c.taken_from) {
      fs::rename(dest_ + "/" + c.taken_from, entry);
      Recovery r = recoverWorkspace(dest_, states());
      for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
      EXPECT_EQ(r.rolled_back.size(), 1u);
      EXPECT_EQ(captureTree(dest_), before_);
      continue;
    }
    writeTreeFile(entry, "new n", 0600);
    const TreeImage mixed = captureTree(dest_);
    Recovery r = recoverWorkspace(dest_, states());
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_THAT(messageOf(r.failures[0]),
                ::testing::HasSubstr("could not be rolled back: the backup folder holds " + quote(c.name) +
                                     ", which its journal does not name"));
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(readFile(entry), "new n");
    EXPECT_EQ(captureTree(dest_), mixed);
  }
}

// The folders that a sync empties and removes come back from its rollback
// with their own modes at every depth, whether the sync was killed (at any
// move) and rolled back by the next start, or rolled back at once when a
// step inside it failed.
TEST_F(KilledApplyTest, RolledBackFoldersKeepTheirModesAtEveryDepth) {
  struct Case {
    const char* name;
    // Outermost first, each with a file that the next version removes.
    std::vector<std::pair<std::string, int>> folders;
    // What the next version adds, each in a folder of its own that the
    // sync empties, removes and makes anew.
    std::vector<Node> added = {};
  } cases[] = {
      {"private above group-readable", {{"priv", 0700}, {"priv/deep", 0750}}},
      {"search-only above group-readable", {{"pub", 0711}, {"pub/in", 0750}}},
      {"group-writable, without its owner's read (a root agent's), private",
       {{"x", 0770}, {"x/y", 0311}, {"x/y/z", 0700}}},
      {"private, made anew by the sync for a new file", {{"priv", 0700}, {"priv/deep", 0750}}, {{"priv/new", "n"}}},
      {"private, made anew with its subfolder", {{"priv", 0700}, {"priv/deep", 0750}}, {{"priv/deep/g", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> old_tree = {{"a", "old a"}};
    for (const auto& [folder, mode] : c.folders) old_tree.push_back({folder + "/f", folder});
    std::vector<Node> new_tree = {{"a", "new a"}};
    new_tree.insert(new_tree.end(), c.added.begin(), c.added.end());
    const Snapshot first = makeSnapshot(old_tree);
    const Snapshot second = makeSnapshot(new_tree, &first.manifest);
    auto set_modes = [&] {
      for (const auto& [folder, mode] : c.folders) ASSERT_EQ(::chmod((dest_ + "/" + folder).c_str(), mode), 0);
    };
    // Each folder's file backed up, then a; a installed, then each added
    // file's folder, whole.
    const int moves = static_cast<int>(c.folders.size() + 2 + c.added.size());
    for (int n = 1; n <= moves; ++n) {
      SCOPED_TRACE(n);
      for (const std::string& dir : {parent_, state_dir_}) fs::remove_all(dir);
      killAfter(n, first, second, set_modes);
      Recovery r = recoverWorkspace(dest_, states());
      for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
      EXPECT_EQ(r.rolled_back.size(), 1u);
      EXPECT_EQ(captureTree(dest_), before_);
    }
    FailingFileOps unsaved(state_dir_, "ws.json");
    EXPECT_EQ(zorv::testing::message([&] { apply(second.archive, dest_, unsaved); }),
              "replace managed workspace state: rename ws.json: input/output error");
    EXPECT_EQ(captureTree(dest_), before_);
    EXPECT_TRUE(backupFolders(parent_).empty());
  }
}

// The backup of an earlier build made its copies of folders 0755, and its
// journal does not say otherwise: its rollback gives no folder that mode.
TEST_F(KilledApplyTest, AnEarlierBuildsRollbackNeverWidensAFolder) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"priv/f", "f"}, {"priv/keep", "k"}});
  const Snapshot second = makeSnapshot({{"a", "new a"}, {"priv/keep", "k"}}, &first.manifest);
  // priv/f and a backed up, a installed; priv stays for keep.
  killAfter(3, first, second, [&] { ASSERT_EQ(::chmod((dest_ + "/priv").c_str(), 0700), 0); });
  const std::string journal = backup_ + "/" + std::string(kJournalName);
  Json j = parseJson(readFile(journal));
  ASSERT_EQ(j.value("folder_modes", false), true);
  j.erase("folder_modes");
  writeTreeFile(journal, dumpJson(j));
  ASSERT_EQ(::chmod((backup_ + "/paths/priv").c_str(), 0755), 0);
  Recovery r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(r.rolled_back.size(), 1u);
  EXPECT_EQ(captureTree(dest_), before_);
}

// Workspaces, their states and backup folders on a small file system.
class FullDiskTest : public KilledApplyTest {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "needs root, loop devices and mkfs.ext4 to mount a small file system";
    parent_ = disk_.root() + "/work";
    dest_ = parent_ + "/ws";
    state_dir_ = disk_.root() + "/state";
  }
  SmallFileSystem disk_{tmp_.path()};
};

// The real file system, whose disk fills up just before the state is saved.
class FillingBeforeSaveOps : public LocalFileOps {
 public:
  explicit FillingBeforeSaveOps(SmallFileSystem& disk) : disk_(disk) {}
  int64_t changeStampNow(const std::string& root) override {
    disk_.fill();
    return LocalFileOps::changeStampNow(root);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  SmallFileSystem& disk_;
};

// A sync whose state cannot be saved on a full disk is rolled back there and
// says why it failed; a sync killed before its save is rolled back on a full
// disk by the next recovery. The rollback needs no block of its own: the
// folders that the sync's removal emptied come back whole, though the one
// file it installed frees far fewer blocks than they take.
TEST_F(FullDiskTest, TheRollbackFinishesOnAFullDisk) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"gone/1/2/3/4/5/6/g", "g"}, {"keep", "k"}});
  const Snapshot second = makeSnapshot({{"a", "new a"}, {"keep", "k"}}, &first.manifest);
  apply(first.archive, dest_);
  const TreeImage before = captureTree(dest_);
  const std::string state = readFile(statePath(dest_));
  FillingBeforeSaveOps filling(disk_);
  const std::string failure = zorv::testing::message([&] { apply(second.archive, dest_, filling); });
  // The save's own failure, and nothing after it: the rollback finished.
  EXPECT_THAT(failure, ::testing::StartsWith("write " + state_dir_ + "/.managed-"));
  EXPECT_THAT(failure, ::testing::EndsWith(": no space left on device"));
  EXPECT_EQ(captureTree(dest_), before);
  EXPECT_EQ(readFile(statePath(dest_)), state);
  EXPECT_TRUE(backupFolders(parent_).empty());
  disk_.drain();

  // gone/.../g and a backed up, a installed: all but the state.
  killAfter(3, first, second);
  disk_.fill();
  Recovery r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(r.rolled_back.size(), 1u);
  EXPECT_EQ(captureTree(dest_), before_);
  EXPECT_TRUE(backupFolders(parent_).empty());
}

// The real file system, except that nothing inside a backup folder's
// displaced paths can be removed (as an immutable file there would be).
class UnremovableBackupOps : public LocalFileOps {
 public:
  void unlink(const std::string& root, const std::string& rel) override {
    if (joinPath(root, rel).find("/" + std::string(kDisplacedFolder) + "/") != std::string::npos &&
        baseName(root).starts_with(kBackupPrefix)) {
      throw PathError("remove", joinPath(root, rel), std::error_code(EPERM, std::generic_category()));
    }
    LocalFileOps::unlink(root, rel);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }
};

// The real file system as an unprivileged owner meets it, for tests that
// run as root: a folder is listed only with its owner's read bit, and loses
// an entry only with its owner's write and search bits.
class OwnerPermissionOps : public LocalFileOps {
 public:
  std::vector<std::string> list(const std::string& root, const std::string& rel) override {
    require(root, rel, S_IRUSR);
    return LocalFileOps::list(root, rel);
  }
  void unlink(const std::string& root, const std::string& rel) override {
    require(root, splitParent(rel).first, S_IWUSR | S_IXUSR);
    LocalFileOps::unlink(root, rel);
  }
  void rmdir(const std::string& root, const std::string& rel) override {
    require(root, splitParent(rel).first, S_IWUSR | S_IXUSR);
    LocalFileOps::rmdir(root, rel);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  void require(const std::string& root, const std::string& dir, uint32_t bits) {
    if ((lstat(root, dir).mode & bits) != bits) {
      throw PathError("open", joinPath(root, dir), std::error_code(EACCES, std::generic_category()));
    }
  }
};

// An ended sync's folder is removed whatever modes the folders in it took
// from the workspace, those its owner may not list or change included.
TEST_F(JournalTest, AnEndedSyncsFolderGoesWhateverTheModesOfItsFolders) {
  const std::string backup = parent_ + "/.zorv-backup-ws-Abc123";
  for (int mode : {0000, 0300, 0500}) {
    SCOPED_TRACE(mode);
    writeTreeFile(backup + "/" + std::string(kRetiredName), "{}", 0600);
    writeTreeFile(backup + "/paths/out/in/f", "f");
    for (const char* folder : {"/paths/out/in", "/paths/out"}) ASSERT_EQ(::chmod((backup + folder).c_str(), mode), 0);
    OwnerPermissionOps ops;
    EXPECT_EQ(zorv::testing::message([&] { removeRetired(ops, backup); }), "<no error>");
    EXPECT_FALSE(fs::exists(backup));
    fs::remove_all(backup);
  }
}

// The real file system in a process that ends with SIGKILL right after the
// state file is replaced: a sync finished but for its folder.
class DyingOnceSavedOps : public LocalFileOps {
 public:
  explicit DyingOnceSavedOps(std::string state) : state_(std::move(state)) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (joinPath(to_root, to_rel) == state_) ::kill(::getpid(), SIGKILL);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  std::string state_;
};

// A sync that finished but whose folder stayed is never rolled back, even
// once a later sync has moved the state on while the folder still could not
// be removed.
TEST_F(JournalTest, AFinishedSyncWhoseFolderStaysIsNeverRolledBack) {
  const Snapshot first = makeSnapshot({{"a", "a0"}, {"gone", "g"}});
  const Snapshot second = makeSnapshot({{"a", "a1"}, {"b", "b1"}}, &first.manifest);
  const Snapshot third = makeSnapshot({{"a", "a1"}, {"b", "b1"}, {"c", "c2"}}, &second.manifest);
  const std::string twin = parent_ + "/twin";
  apply(first.archive, twin);
  apply(second.archive, twin);
  apply(third.archive, twin);
  const TreeImage after = captureTree(twin);

  apply(first.archive, dest_);
  ASSERT_TRUE(killedInChild([&] {
    DyingOnceSavedOps ops(statePath(dest_));
    apply(second.archive, dest_, ops);
  }));
  ASSERT_EQ(backupFolders(parent_).size(), 1u);
  const std::string finished = backupFolders(parent_)[0];
  ASSERT_TRUE(fs::exists(finished + "/paths/gone"));
  // The next sync's recovery cannot remove the folder; the sync goes on.
  UnremovableBackupOps blocked;
  apply(third.archive, dest_, blocked);
  EXPECT_EQ(loadManagedState(statePath(dest_))->snapshot_id, third.manifest.snapshot_id);
  ASSERT_EQ(backupFolders(parent_), std::vector<std::string>{finished});
  EXPECT_FALSE(fs::exists(finished + "/" + std::string(kJournalName)));
  {
    std::optional<WorkspaceLock> lock = tryLockWorkspace(dest_, LockHolder::kRecovery);
    ASSERT_TRUE(lock);
    Recovery r = recoverWorkspace(dest_, *lock, blocked, states());
    EXPECT_TRUE(r.rolled_back.empty() && r.completed.empty() && r.failures.empty());
    ASSERT_EQ(r.leftovers.size(), 1u);
    EXPECT_THAT(messageOf(r.leftovers[0]),
                ::testing::HasSubstr("remove backup folder " + quote(finished) + " of an ended sync: "));
  }
  EXPECT_EQ(captureTree(dest_), after);
  // Once the cause is gone, the next recovery removes the folder, and
  // nothing else changes.
  for (const Recovery& r : {recoverTransactions(parent_, states()), recoverWorkspace(dest_, states())}) {
    EXPECT_TRUE(r.rolled_back.empty() && r.completed.empty() && r.failures.empty() && r.leftovers.empty());
  }
  EXPECT_TRUE(backupFolders(parent_).empty());
  EXPECT_EQ(captureTree(dest_), after);
  EXPECT_EQ(loadManagedState(statePath(dest_))->snapshot_id, third.manifest.snapshot_id);
}

// A journal is believed only about its own workspace's state file: one that
// names another (which claims the new snapshot) refuses the workspace, and
// nothing changes.
TEST_F(KilledApplyTest, AJournalNamingAnotherStateFileIsRefused) {
  const Snapshot first = makeSnapshot({{"a", "1"}, {"gone", "2"}});
  const Snapshot second = makeSnapshot({{"a", "new"}}, &first.manifest);
  killAfter(3, first, second);
  const std::string journal = backup_ + "/" + std::string(kJournalName);
  const std::string good = readFile(journal);
  const std::string forged_state = tmp_.path() + "/forged.json";
  writeTreeFile(forged_state,
                "{\"version\":2,\"snapshot_id\":\"" + second.manifest.snapshot_id + "\",\"entries\":[]}\n", 0600);
  Json forged = parseJson(good);
  forged["state_path"] = forged_state;
  writeTreeFile(journal, forged.dump(), 0600);
  const TreeImage mixed = captureTree(dest_);

  for (const Recovery& r : {recoverWorkspace(dest_, states()), recoverTransactions(parent_, states())}) {
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_TRUE(is<UnfinishedTransaction>(r.failures[0]));
    EXPECT_THAT(messageOf(r.failures[0]),
                ::testing::HasSubstr("could not be rolled back: its journal names the state file " +
                                     quote(forged_state) + ", which is not this workspace's"));
    EXPECT_TRUE(r.completed.empty() && r.rolled_back.empty());
  }
  std::istringstream in(second.archive);
  EXPECT_THROW(snapshot::apply(in, ApplyOptions{dest_, statePath(dest_), ""}), UnfinishedTransaction);
  EXPECT_EQ(captureTree(dest_), mixed);
  EXPECT_EQ(readFile(backup_ + "/paths/gone"), "2");
  // A caller that cannot tell the workspace's state leaves the folder alone.
  Recovery r = recoverTransactions(parent_, [](const TransactionJournal&) { return std::nullopt; });
  EXPECT_EQ(r.unverified, std::vector<std::string>{backup_});
  EXPECT_TRUE(r.failures.empty() && r.rolled_back.empty());
  EXPECT_EQ(captureTree(dest_), mixed);

  writeTreeFile(journal, good, 0600);
  r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(captureTree(dest_), before_);
}

// A journal of the earlier format names only paths: what stands where its
// sync put something leaves the workspace for a folder beside it, nothing
// is removed, and the displaced files come back.
TEST_F(JournalTest, AJournalOfTheEarlierFormatRollsBack) {
  const Snapshot first = makeSnapshot({{"a", "old a"}, {"keep", "k"}});
  apply(first.archive, dest_);
  writeTreeFile(dest_ + "/mine.txt", "child");
  const TreeImage before = captureTree(dest_);
  // What that format's sync left when killed after its installs: a moved
  // out, the new a and the new n in place.
  const std::string backup = parent_ + "/.zorv-backup-ws-Abc123";
  fs::create_directories(backup + "/paths");
  fs::rename(dest_ + "/a", backup + "/paths/a");
  writeTreeFile(dest_ + "/a", "new a");
  writeTreeFile(dest_ + "/sub/n", "new n");
  Json j = {{"version", 1},
            {"destination", dest_},
            {"state_path", statePath(dest_)},
            {"base_snapshot_id", first.manifest.snapshot_id},
            {"snapshot_id", "next"},
            {"backup", {"a"}},
            {"install", {"a", "sub/n"}},
            {"absent", {"sub/n"}}};
  writeTreeFile(backup + "/journal.json", j.dump(), 0600);

  Recovery r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(r.rolled_back, std::vector<std::string>{backup});
  ASSERT_EQ(r.kept_aside.size(), 1u);
  EXPECT_EQ(dirName(r.kept_aside[0]), parent_);
  EXPECT_TRUE(baseName(r.kept_aside[0]).starts_with(".zorv-kept-ws-"));
  EXPECT_EQ(readFile(r.kept_aside[0] + "/a"), "new a");
  EXPECT_EQ(readFile(r.kept_aside[0] + "/sub/n"), "new n");
  EXPECT_EQ(captureTree(dest_), before);
  EXPECT_TRUE(backupFolders(parent_).empty());
}

// A folder that the sync made and that is empty again is the sync's own:
// the rollback removes it, and the file it displaced comes back there.
TEST_F(KilledApplyTest, TheSyncsOwnEmptyFolderIsRemovedByTheRetry) {
  const Snapshot first = makeSnapshot({{"a", "a"}, {"victim", "a file that becomes a folder"}});
  const Snapshot second = makeSnapshot({{"a", "a"}, {"victim/inner", "inside"}}, &first.manifest);
  // victim moved out, the staged folder moved in.
  killAfter(2, first, second);
  writeTreeFile(dest_ + "/victim/inner", "mine!");
  expectRefusedOver("victim/inner");
  fs::rename(dest_ + "/victim/inner", tmp_.path() + "/mine");
  Recovery r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(r.rolled_back.size(), 1u);
  EXPECT_EQ(captureTree(dest_), before_);
}

// A managed link that the new version turns into a folder, cut before the
// link moved out: nothing of the sync stands beneath the link.
TEST_F(KilledApplyTest, AManagedLinkTurnedIntoAFolderCutBeforeItMovedOut) {
  const Snapshot first = makeSnapshot({{"README", "r"}, {"docs", "README", false, true}});
  const Snapshot second = makeSnapshot({{"README", "r"}, {"docs/index.md", "i"}}, &first.manifest);
  killAfter(0, first, second);
  Recovery r = recoverWorkspace(dest_, states());
  for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
  EXPECT_EQ(r.rolled_back.size(), 1u);
  EXPECT_EQ(captureTree(dest_), before_);
  EXPECT_TRUE(backupFolders(parent_).empty());
}

// Completed means only that the state names the new snapshot; a state that
// is missing or names another is rolled back to a whole old tree, and left
// as it is.
TEST_F(KilledApplyTest, AStateThatDoesNotNameTheNewSnapshotIsRolledBack) {
  const Snapshot first = makeSnapshot({{"a", "1"}, {"gone", "2"}});
  const Snapshot second = makeSnapshot({{"a", "new"}}, &first.manifest);
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "names another snapshot");
    fs::remove_all(parent_);
    fs::remove_all(tmp_.path() + "/state");
    // Backups of gone and a, the install of a; killed before the state is saved.
    killAfter(3, first, second);
    const std::string state = missing ? "" : "{\"version\":2,\"snapshot_id\":\"another\",\"entries\":[]}\n";
    if (missing) {
      fs::remove(statePath(dest_));
    } else {
      writeTreeFile(statePath(dest_), state, 0600);
    }
    Recovery r = recoverWorkspace(dest_, states());
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_EQ(r.rolled_back.size(), 1u);
    EXPECT_TRUE(r.completed.empty());
    EXPECT_EQ(captureTree(dest_), before_);
    EXPECT_EQ(fs::exists(statePath(dest_)), !missing);
    if (!missing) {
      EXPECT_EQ(readFile(statePath(dest_)), state);
    }
  }
}

// A journal of an earlier version, with the paths it lists and the
// workspace it names.
std::string earlierJournal(const std::string& dest, const std::string& state_path, const std::string& base,
                           const std::string& path) {
  Json j = {{"version", 1},          {"destination", dest},         {"state_path", state_path},
            {"base_snapshot_id", base}, {"snapshot_id", "next"},      {"backup", Json::array()},
            {"install", {path}},     {"absent", {path}}};
  return j.dump();
}

// A journal is believed only about the workspace beside it and paths inside
// that workspace; otherwise its folder is reported and left alone.
TEST_F(JournalTest, AJournalIsBelievedOnlyAboutItsOwnWorkspace) {
  const Snapshot first = makeSnapshot({{"a", "1"}});
  apply(first.archive, dest_);
  const std::string victim = parent_ + "/victim.txt";
  writeTreeFile(victim, "not the workspace's");
  const std::string elsewhere = tmp_.path() + "/elsewhere/ws";
  writeTreeFile(elsewhere + "/a", "another folder's");
  const std::string up = parent_ + "/.zorv-backup-up1234";
  writeTreeFile(up + "/journal.json",
                earlierJournal(dest_, statePath(dest_), first.manifest.snapshot_id, "../victim.txt"));
  const std::string away = parent_ + "/.zorv-backup-away12";
  writeTreeFile(away + "/journal.json", earlierJournal(elsewhere, statePath(dest_), first.manifest.snapshot_id, "a"));

  Recovery r = recoverWorkspace(dest_, states());
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_THAT(messageOf(r.failures[0]),
              ::testing::HasSubstr("could not be rolled back: its journal names a path outside the workspace: path "
                                   "\"../victim.txt\" is not normalized and relative"));
  r = recoverTransactions(parent_, states());
  EXPECT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.unknown, std::vector<std::string>{away});
  EXPECT_TRUE(r.rolled_back.empty() && r.completed.empty());
  EXPECT_EQ(readFile(victim), "not the workspace's");
  EXPECT_EQ(readFile(elsewhere + "/a"), "another folder's");
  EXPECT_EQ(backupFolders(parent_), (std::vector<std::string>{away, up}));
}

// A journal that cannot be read leaves its workspace refused, its folder
// as it is, until it can be.
TEST_F(KilledApplyTest, AnUnreadableJournalRefusesTheWorkspace) {
  const Snapshot first = makeSnapshot({{"a", "1"}, {"gone", "2"}});
  const Snapshot second = makeSnapshot({{"a", "new"}}, &first.manifest);
  struct Case {
    const char* name;
    std::function<void(const std::string& journal)> spoil;
    const char* says;
  } cases[] = {
      {"not a journal", [](const std::string& j) { writeTreeFile(j, "{\"version\": 2, \"destin"); },
       "parse"},
      {"a newer format",
       [](const std::string& j) {
         Json newer = parseJson(readFile(j));
         newer["version"] = 3;
         writeTreeFile(j, newer.dump());
       },
       "journal version 3 is not one this program reads; it was written by another version of zorv"},
      {"unreadable",
       [](const std::string& j) {
         fs::remove(j);
         fs::create_directory(j);
       },
       "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent_);
    fs::remove_all(tmp_.path() + "/state");
    killAfter(3, first, second);
    const std::string journal = backup_ + "/" + std::string(kJournalName);
    const std::string good = readFile(journal);
    c.spoil(journal);
    const TreeImage mixed = captureTree(dest_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Recovery r = recoverWorkspace(dest_, states());
      ASSERT_EQ(r.failures.size(), 1u);
      EXPECT_TRUE(is<UnfinishedTransaction>(r.failures[0]));
      EXPECT_THAT(messageOf(r.failures[0]),
                  ::testing::HasSubstr("could not be rolled back: read transaction journal " + quote(journal) + ": "));
      EXPECT_THAT(messageOf(r.failures[0]), ::testing::HasSubstr(c.says));
      EXPECT_EQ(captureTree(dest_), mixed);
      EXPECT_EQ(readFile(backup_ + "/paths/gone"), "2");
    }
    // So is a sync.
    std::istringstream in(second.archive);
    EXPECT_THROW(snapshot::apply(in, ApplyOptions{dest_, statePath(dest_), ""}), UnfinishedTransaction);
    fs::remove_all(journal);
    writeTreeFile(journal, good, 0600);
    Recovery r = recoverWorkspace(dest_, states());
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_EQ(captureTree(dest_), before_);
  }
}

// What the refusal of a journal no zorv can read says to do works, whichever
// version the user then syncs: with the backup folder and the workspace
// moved aside, a full sync makes the workspace whole, and both keep what
// they held.
TEST_F(KilledApplyTest, TheWayOutOfAnUnreadableJournalWorks) {
  const std::vector<Node> older = {{"a", "1"}, {"gone", "2"}, {"keep", "k"}};
  const std::vector<Node> newer = {{"a", "new"}, {"keep", "k"}, {"n", "n"}, {"sub/deep/m", "m"}};
  const Snapshot first = makeSnapshot(older);
  const Snapshot second = makeSnapshot(newer, &first.manifest);
  for (const auto* version : {&older, &newer}) {
    SCOPED_TRACE(version == &older ? "the older version" : "the newer version");
    for (const std::string& dir : {parent_, state_dir_, tmp_.path() + "/aside"}) fs::remove_all(dir);
    const std::string twin = parent_ + "/twin";
    apply(makeSnapshot(*version).archive, twin);
    const TreeImage whole = captureTree(twin);
    fs::remove_all(twin);
    // gone and a backed up; a, n and sub installed: all but the state.
    killAfter(5, first, second);
    writeTreeFile(dest_ + "/mine.txt", "mine");
    writeTreeFile(backup_ + "/" + std::string(kJournalName), "{\"version\": 2, \"destin", 0600);

    Recovery r = recoverWorkspace(dest_, states());
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_THAT(messageOf(r.failures[0]),
                ::testing::EndsWith("; the files it displaced are kept in " + quote(backup_ + "/paths") +
                                    "; no zorv can finish this rollback: move " + quote(backup_) +
                                    " (it keeps those files) and the workspace " + quote(dest_) +
                                    " (it keeps your own files, mixed with what the interrupted sync put there)" +
                                    " out of " + quote(parent_) +
                                    ", then run `zorv sync --full` to make a whole workspace in its place"));
    const std::string aside = tmp_.path() + "/aside";
    fs::create_directories(aside);
    fs::rename(backup_, aside + "/backup");
    fs::rename(dest_, aside + "/ws");
    apply(makeSnapshot(*version).archive, dest_);
    EXPECT_EQ(captureTree(dest_), whole);
    EXPECT_EQ(readFile(aside + "/backup/paths/gone"), "2");
    EXPECT_EQ(readFile(aside + "/ws/mine.txt"), "mine");
  }
}

// The real file system, in a child that stops after its second move until
// the test lets it go on.
class PausingFileOps : public LocalFileOps {
 public:
  PausingFileOps(int paused, int resume) : paused_(paused), resume_(resume) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (++moves_ != 2) return;
    char c = 'p';
    if (::write(paused_, &c, 1) != 1 || ::read(resume_, &c, 1) != 1) ::_exit(3);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  int paused_, resume_;
  int moves_ = 0;
};

// Another process's recoveries, the start's and a workspace's, leave a live
// transaction and its staging alone, and its apply into the same workspace
// is refused: the transaction ends exactly as its state file says.
TEST_F(JournalTest, AnotherProcessLeavesALiveTransactionAlone) {
  const Snapshot first = makeSnapshot({{"a", "1"}, {"b", "1"}, {"gone", "1"}});
  const Snapshot second = makeSnapshot({{"a", "2"}, {"b", "2"}, {"new/c", "2"}}, &first.manifest);
  const std::string twin = parent_ + "/twin";
  apply(first.archive, twin);
  apply(second.archive, twin);
  const TreeImage after = captureTree(twin);
  apply(first.archive, dest_);

  int paused[2], resume[2];
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(resume), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      PausingFileOps ops(paused[1], resume[0]);
      apply(second.archive, dest_, ops);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(paused[0], &c, 1), 1);
  Recovery all = recoverTransactions(parent_, states());
  Recovery mine = recoverWorkspace(dest_, states());
  for (const Recovery* r : {&all, &mine}) {
    EXPECT_TRUE(r->rolled_back.empty() && r->completed.empty() && r->discarded.empty() && r->unknown.empty() &&
                r->failures.empty());
  }
  EXPECT_TRUE(removeLeftoverStaging(parent_).empty());
  std::istringstream in(first.archive);
  try {
    snapshot::apply(in, ApplyOptions{dest_, statePath(dest_), ""});
    ADD_FAILURE() << "a second apply ran beside the live one";
  } catch (const WorkspaceBusy& e) {
    EXPECT_EQ(std::string(e.what()), "another sync is applying to workspace " + quote(dest_) +
                                         "; wait for it to finish, then run `zorv sync` again");
  }
  ASSERT_EQ(::write(resume[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) ::close(fd);
  EXPECT_EQ(captureTree(dest_), after);
  EXPECT_EQ(loadManagedState(statePath(dest_))->snapshot_id, second.manifest.snapshot_id);
  EXPECT_TRUE(backupFolders(parent_).empty());
}

}  // namespace
}  // namespace zorv::snapshot
