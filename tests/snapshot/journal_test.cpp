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
#include "core/json.h"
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
  // Each workspace's own state file, as the callers of a recovery know it.
  StatePathOf states() const {
    return [this](const TransactionJournal& j) { return std::optional<std::string>(statePath(j.destination)); };
  }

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
  void killAfter(int moves, const Snapshot& first, const Snapshot& second) {
    apply(first.archive, dest_);
    before_ = captureTree(dest_);
    ASSERT_TRUE(killedInChild([&] {
      DyingFileOps ops(moves);
      apply(second.archive, dest_, ops);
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

// Whatever the user writes in the workspace while the agent is down is kept:
// the rollback refuses, naming the path, and keeps the old version's file
// in the backup folder until the user's file is out of the way; or it
// leaves the user's file where the old version's never moved.
TEST_F(KilledApplyTest, UserWritesAfterTheKillAreKeptOrRefusedNeverLost) {
  const Snapshot first = makeSnapshot({{"d00/f000.bin", "old f"}, {"d00/keep", "keep"}});
  const Snapshot second = makeSnapshot(
      {{"d00/f000.bin", "new f"}, {"d00/keep", "keep"}, {"d00/n000.bin", "new n"}, {"d25/n000.bin", "new 25"}},
      &first.manifest);
  struct Case {
    const char* name;
    int moves;  // 1: d00/f000.bin backed up; 3: it and d00/n000.bin installed
    const char* path;
    bool refused;
  } cases[] = {
      {"an added file edited once installed", 3, "d00/n000.bin", true},
      {"a changed file edited once installed", 3, "d00/f000.bin", true},
      {"a file made where an added one had not come yet", 3, "d25/n000.bin", true},
      {"a file made where the changed one was moved out", 1, "d00/f000.bin", true},
      {"the old version's file edited before it moved out", 0, "d00/f000.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent_);
    fs::remove_all(tmp_.path() + "/state");
    killAfter(c.moves, first, second);
    // As long as what the sync installed, so only identity tells them apart.
    writeTreeFile(dest_ + "/" + c.path, "mine!");
    if (!c.refused) {
      Recovery r = recoverWorkspace(dest_, states());
      EXPECT_TRUE(r.failures.empty());
      EXPECT_EQ(r.rolled_back.size(), 1u);
      EXPECT_EQ(readFile(dest_ + "/" + c.path), "mine!");
      continue;
    }
    expectRefusedOver(c.path);
    EXPECT_EQ(readFile(dest_ + "/" + c.path), "mine!");
    EXPECT_EQ(readFile(backup_ + "/paths/d00/f000.bin"), "old f");
    // Asked again, the same; once the user's file is out of the way the
    // workspace is the old version again.
    expectRefusedOver(c.path);
    fs::rename(dest_ + "/" + c.path, tmp_.path() + "/mine");
    Recovery r = recoverWorkspace(dest_, states());
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_EQ(captureTree(dest_), before_);
    EXPECT_TRUE(backupFolders(parent_).empty());
    EXPECT_EQ(readFile(tmp_.path() + "/mine"), "mine!");
  }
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
