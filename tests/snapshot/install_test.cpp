#include "snapshot/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <sstream>

#include "snapshot/apply_fixture.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/apply.h"
#include "snapshot/journal.h"

namespace zorv::snapshot {
namespace {

using namespace zorv::snapshot::testing;
namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  ApplyResult apply(const std::string& archive) {
    std::istringstream in(archive);
    return snapshot::apply(in, ApplyOptions{dest_, state_, ""});
  }
  ApplyResult apply(const std::string& archive, FileOps& ops) {
    std::istringstream in(archive);
    return snapshot::apply(in, ApplyOptions{dest_, state_, ""}, ops);
  }
  std::string failure(const std::string& archive) {
    try {
      apply(archive);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::string inDest(const std::string& rel) const { return dest_ + "/" + rel; }

  TempDir tmp_;
  std::string dest_ = tmp_.path() + "/work/ws";
  std::string state_ = tmp_.path() + "/state/ws.json";
};

// A managed workspace with child-only files beside, inside and at the place
// of managed paths, and the delta that replaces three of its paths.
struct Scenario {
  Snapshot first, second;
};

Scenario setUpWorkspace(const std::function<void(const std::string&)>& apply, const std::string& dest) {
  Scenario s;
  s.first = makeSnapshot({{"a", "old a"},
                           {"dir/b", "old b", true},
                           {"dir/c", "removed later"},
                           {"keep", "unchanged"},
                           {"lnk", "a", false, true}});
  apply(s.first.archive);
  writeTreeFile(dest + "/child.txt", "child");
  writeTreeFile(dest + "/dir/child", "child in dir", 0600);
  writeTreeFile(dest + "/new", "child file where the snapshot puts one");
  ::chmod((dest + "/dir").c_str(), 0750);
  s.second = makeSnapshot({{"a", "new a"},
                            {"dir/b", "new b"},
                            {"keep", "unchanged"},
                            {"lnk", "a", false, true},
                            {"new", "from snapshot"}},
                           &s.first.manifest);
  return s;
}

TEST_F(InstallTest, FailureInstallingTheSecondOfThreePathsRestoresEverything) {
  Scenario s = setUpWorkspace([&](const std::string& a) { apply(a); }, dest_);
  ASSERT_EQ(s.second.manifest.changes.size(), 3u);
  TreeImage before = captureTree(tmp_.path());

  FailingFileOps ops(dest_, "dir/b");  // changed paths install in order a, dir/b, new
  try {
    apply(s.second.archive, ops);
    FAIL() << "apply succeeded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("install snapshot path \"dir/b\": rename dir/b: "));
  }
  ASSERT_TRUE(ops.failed());
  EXPECT_EQ(captureTree(tmp_.path()), before);

  // The same snapshot then applies, keeping the child-only paths.
  apply(s.second.archive);
  TreeImage after = captureTree(dest_);
  EXPECT_EQ(after["a"], "f 0644 new a");
  EXPECT_EQ(after["dir/b"], "f 0644 new b");
  EXPECT_EQ(after["new"], "f 0644 from snapshot");
  EXPECT_FALSE(after.contains("dir/c"));
  EXPECT_EQ(after["dir/child"], "f 0600 child in dir");
  EXPECT_EQ(after["child.txt"], "f 0644 child");
  EXPECT_EQ(after["dir"], "d 0750");
}

TEST_F(InstallTest, FailureAtAnyStepLeavesTheWorkspaceAsItWas) {
  Scenario s = setUpWorkspace([&](const std::string& a) { apply(a); }, dest_);
  TreeImage before = captureTree(tmp_.path());
  std::string state_before = readFile(state_);
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    FailingFileOps ops(k);
    try {
      apply(s.second.archive, ops);
    } catch (const std::exception& e) {
      ASSERT_TRUE(ops.failed()) << e.what();
      ASSERT_EQ(captureTree(tmp_.path()), before) << e.what();
      continue;
    }
    // Removing emptied parents is best effort: its failure is no failure.
    if (ops.failed()) {
      apply(s.first.archive);
      writeTreeFile(inDest("new"), "child file where the snapshot puts one");
      // The facts recorded by this second apply are the new files' own.
      writeTreeFile(state_, state_before, 0600);
      ASSERT_EQ(captureTree(tmp_.path()), before);
      continue;
    }
    EXPECT_GT(k, 10);
    break;
  }
}

// The real file system, except that the instances made for other threads
// fail to create the chosen files.
class FailingThreadOps : public LocalFileOps {
 public:
  explicit FailingThreadOps(std::vector<std::string> failing, bool fails = false)
      : failing_(std::move(failing)), fails_(fails) {}
  int create(const std::string& root, const std::string& rel, uint32_t mode) override {
    if (fails_ && std::find(failing_.begin(), failing_.end(), rel) != failing_.end()) {
      throw PathError("open", joinPath(root, rel), std::error_code(EIO, std::generic_category()));
    }
    return LocalFileOps::create(root, rel, mode);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<FailingThreadOps>(failing_, true); }

 private:
  std::vector<std::string> failing_;
  bool fails_;
};

// Staged files are written on threads of their own while the archive is
// read: a file failing there ends the apply with the first such file in the
// archive's order, the workspace as it was and no staging left.
TEST_F(InstallTest, StagedFileFailingOnAWritingThreadLeavesTheWorkspaceAsItWas) {
  Snapshot first = makeSnapshot({{"a", "old a"}});
  apply(first.archive);
  std::vector<Node> tree;
  for (int i = 0; i < 200; ++i) tree.push_back({fmt::format("d{}/f{:03}", i % 7, i), std::string(1000 + i, 'x')});
  Snapshot second = makeSnapshot(tree, &first.manifest);
  const std::string first_failing = second.members[60].name.substr(6);
  const std::string later_failing = second.members[61].name.substr(6);
  TreeImage before = captureTree(tmp_.path());
  for (int round = 0; round < 5; ++round) {
    FailingThreadOps ops({later_failing, first_failing});
    try {
      apply(second.archive, ops);
      FAIL() << "apply succeeded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("create staged file " + quote(first_failing) + ": open "));
    }
    ASSERT_EQ(captureTree(tmp_.path()), before);
  }
}

TEST_F(InstallTest, FailureSavingTheStateRollsBack) {
  Scenario s = setUpWorkspace([&](const std::string& a) { apply(a); }, dest_);
  TreeImage before = captureTree(tmp_.path());
  FailingFileOps ops(fs::path(state_).parent_path().string(), "ws.json");
  try {
    apply(s.second.archive, ops);
    FAIL() << "apply succeeded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("replace managed workspace state: "));
  }
  EXPECT_EQ(captureTree(tmp_.path()), before);
}

// The real file system, except that the state file cannot be replaced (the
// disk is full) and one chosen move fails: onto a name, replacing what may
// stand there or not.
class SaveAndOneMoveFailOps : public LocalFileOps {
 public:
  SaveAndOneMoveFailOps(std::string blocked, bool no_replace) : blocked_(std::move(blocked)), no_replace_(no_replace) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    if (to_rel == "ws.json") throw PathError("rename", to_rel, std::error_code(ENOSPC, std::generic_category()));
    check(to_rel, false);
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
  }
  void renameNoReplace(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                       const std::string& to_rel) override {
    check(to_rel, true);
    LocalFileOps::renameNoReplace(from_root, from_rel, to_root, to_rel);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  void check(const std::string& to_rel, bool no_replace) {
    if (to_rel == blocked_ && no_replace == no_replace_) {
      throw PathError("rename", to_rel, std::error_code(EIO, std::generic_category()));
    }
  }
  std::string blocked_;
  bool no_replace_;
};

// What ended the sync is said first, then that its rollback did not finish
// and why; the next recovery finishes it.
TEST_F(InstallTest, AFailedSyncIsReportedBeforeItsUnfinishedRollback) {
  const std::string saving = "replace managed workspace state: rename ws.json: no space left on device; ";
  struct Case {
    const char* name;
    const char* blocked;
    bool no_replace;  // the restore moves back without replacing; the journal is renamed
    std::string then;  // what follows the sync's failure, with <B> for the backup folder
  } cases[] = {
      {"a displaced path cannot come back", "a", true,
       "its rollback did not finish: restore \"a\": rename a: input/output error; the files it displaced are kept "
       "in \"<B>/paths\"; clear the cause and run the command again to retry the rollback"},
      {"the journal cannot be retired", "journal.retired", false,
       "the workspace was rolled back, but the journal in \"<B>\" could not be retired: retire transaction journal "
       "\"<B>/journal.json\": rename journal.retired: input/output error; clear the cause, then run the command "
       "again"},
  };
  Scenario s = setUpWorkspace([&](const std::string& a) { apply(a); }, dest_);
  const TreeImage before = captureTree(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveAndOneMoveFailOps ops(c.blocked, c.no_replace);
    try {
      apply(s.second.archive, ops);
      FAIL() << "apply succeeded";
    } catch (const std::exception& e) {
      EXPECT_TRUE(is<UnfinishedTransaction>(e));
      std::string backup;
      for (const auto& entry : fs::directory_iterator(tmp_.path() + "/work")) {
        if (entry.path().filename().string().starts_with(kBackupPrefix)) backup = entry.path().string();
      }
      std::string then = c.then;
      for (size_t at; (at = then.find("<B>")) != std::string::npos;) then.replace(at, 3, backup);
      EXPECT_EQ(std::string(e.what()), saving + then);
    }
    Recovery r = recoverWorkspace(dest_, [&](const TransactionJournal&) { return std::optional<std::string>(state_); });
    for (const auto& f : r.failures) ADD_FAILURE() << messageOf(f);
    EXPECT_EQ(captureTree(tmp_.path()), before);
  }
}

// Paths in directories the workspace does not have yet arrive with their
// staged directory, one rename for all of them, and go again on a failure.
TEST_F(InstallTest, NewDirectoryArrivesWholeAndLeavesWholeOnFailure) {
  Snapshot first = makeSnapshot({{"a", "old a"}, {"dir/b", "b"}});
  apply(first.archive);
  Snapshot second = makeSnapshot({{"a", "new a"},
                                  {"dir/b", "b"},
                                  {"dir/new/c", "c"},
                                  {"fresh/x/1", "one", true},
                                  {"fresh/x/2", "two"},
                                  {"fresh/y", "x/1", false, true}},
                                 &first.manifest);
  TreeImage before = captureTree(tmp_.path());
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    FailingFileOps ops(k);
    try {
      apply(second.archive, ops);
    } catch (const std::exception& e) {
      ASSERT_TRUE(ops.failed()) << e.what();
      ASSERT_EQ(captureTree(tmp_.path()), before) << e.what();
      continue;
    }
    ASSERT_FALSE(ops.failed());
    // a: backed up and installed; dir/new and fresh: one each; the state file.
    EXPECT_EQ(ops.renames(), 5);
    break;
  }
  TreeImage after = captureTree(tmp_.path());
  EXPECT_EQ(after.at("work/ws/a"), "f 0644 new a");
  EXPECT_EQ(after.at("work/ws/dir/new"), "d 0755");
  EXPECT_EQ(after.at("work/ws/dir/new/c"), "f 0644 c");
  EXPECT_EQ(after.at("work/ws/fresh"), "d 0755");
  EXPECT_EQ(after.at("work/ws/fresh/x/1"), "f 0755 one");
  EXPECT_EQ(after.at("work/ws/fresh/x/2"), "f 0644 two");
  EXPECT_EQ(after.at("work/ws/fresh/y"), "l x/1");
  for (const auto& [path, what] : after) {
    if (path != "work/" + std::string(kLockPrefix) + "ws" && path != "work/" + std::string(kGatePrefix) + "ws") {
      EXPECT_EQ(path.find(".zorv-"), std::string::npos) << path;
    }
  }
}

TEST_F(InstallTest, LinkedParentNeverLetsInstallOrCleanupLeaveTheWorkspace) {
  Snapshot first = makeSnapshot({{"dir/file", "managed"}, {"dir/keep", "managed too"}, {"top", "t"}});
  apply(first.archive);
  // The child swaps the directory for a link to a look-alike outside.
  std::string outside = tmp_.path() + "/outside";
  writeTreeFile(outside + "/file", "managed");
  writeTreeFile(outside + "/keep", "managed too");
  fs::remove_all(inDest("dir"));
  fs::create_directory_symlink(outside, inDest("dir"));
  TreeImage before = captureTree(tmp_.path());

  // A delta leaving dir/* unchanged sees drift rather than reading through the link.
  Snapshot delta = makeSnapshot({{"dir/file", "managed"}, {"dir/keep", "managed too"}, {"top", "t2"}},
                                 &first.manifest);
  std::istringstream in(delta.archive);
  try {
    snapshot::apply(in, ApplyOptions{dest_, state_, ""});
    FAIL() << "delta applied through a link";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is<ErrFullSnapshotRequired>(e));
  }
  // A full snapshot that removes them refuses to move things out of the link.
  Snapshot full = makeSnapshot({{"top", "t3"}});
  EXPECT_EQ(failure(full.archive), "inspect path \"dir/file\" before backup: \"dir\" is a symbolic link, not a directory");
  EXPECT_EQ(captureTree(tmp_.path()), before);
  // Nor does it install through it.
  Snapshot into = makeSnapshot({{"dir/file", "x"}, {"dir/keep", "y"}, {"top", "t"}});
  EXPECT_EQ(failure(into.archive), "cannot create \"dir/file\" because child-only path \"dir\" is not a directory");
  EXPECT_EQ(captureTree(tmp_.path()), before);
}

TEST_F(InstallTest, ManagedLinkRemovedForADirectoryIsNotFollowed) {
  std::string outside = tmp_.path() + "/outside";
  writeTreeFile(outside + "/x", "outside x");
  Snapshot first = makeSnapshot({{"lib", outside, false, true}});
  apply(first.archive);
  Snapshot second = makeSnapshot({{"lib/x", "inside x"}});
  apply(second.archive);
  EXPECT_EQ(readFile(outside + "/x"), "outside x");
  TreeImage image = captureTree(dest_);
  EXPECT_EQ(image["lib"], "d 0755");
  EXPECT_EQ(image["lib/x"], "f 0644 inside x");
}

TEST_F(InstallTest, PreflightProtectsChildOnlyPaths) {
  // A child-only file or link where a directory is needed.
  writeTreeFile(inDest("build"), "child");
  EXPECT_EQ(failure(makeSnapshot({{"build/out.txt", "x"}}).archive),
            "cannot create \"build/out.txt\" because child-only path \"build\" is not a directory");
  fs::create_directories(tmp_.path() + "/libdir");
  fs::create_directory_symlink(tmp_.path() + "/libdir", inDest("lib"));
  EXPECT_EQ(failure(makeSnapshot({{"lib/x", "x"}}).archive),
            "cannot create \"lib/x\" because child-only path \"lib\" is not a directory");
  EXPECT_TRUE(fs::is_empty(tmp_.path() + "/libdir"));
  // A directory holding a child-only file where a file goes.
  writeTreeFile(inDest("docs/mine"), "child");
  EXPECT_EQ(failure(makeSnapshot({{"docs", "x"}}).archive),
            "cannot replace directory \"docs\" because it contains child-only path \"docs/mine\"");
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(InstallTest, ManagedPathsMakeWayForTheSnapshot) {
  Snapshot first = makeSnapshot({{"build", "managed file"}, {"docs/a", "1"}, {"docs/sub/b", "2"}});
  apply(first.archive);
  fs::create_directories(inDest("empty"));
  Snapshot second = makeSnapshot({{"build/out.txt", "x"}, {"docs", "now a file"}, {"empty", "e"}});
  apply(second.archive);
  TreeImage image = captureTree(dest_);
  EXPECT_EQ(image["build/out.txt"], "f 0644 x");
  EXPECT_EQ(image["docs"], "f 0644 now a file");
  EXPECT_EQ(image["empty"], "f 0644 e");
}

TEST_F(InstallTest, ChildDirectoryAtARemovedPathIsKeptAndDestinationNeverRemoved) {
  Snapshot first = makeSnapshot({{"x", "managed"}, {"y", "managed"}});
  apply(first.archive);
  fs::remove(inDest("x"));
  writeTreeFile(inDest("x/child"), "mine");
  ApplyResult r = apply(makeSnapshot({}).archive);
  EXPECT_EQ(r.removed, 2);
  TreeImage image = captureTree(dest_);
  EXPECT_EQ(image["x/child"], "f 0644 mine");
  EXPECT_FALSE(image.contains("y"));
  fs::remove_all(inDest("x"));
  apply(makeSnapshot({{"z", "1"}}).archive);
  apply(makeSnapshot({}).archive);
  EXPECT_TRUE(fs::is_directory(dest_));
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(InstallTest, CleanupStopsAtTheRoot) {
  fs::create_directories(inDest("a/b/c"));
  writeTreeFile(inDest("a/keep"), "k");
  LocalFileOps ops;
  cleanupEmptyParents(ops, dest_, "a/b/c");
  EXPECT_FALSE(fs::exists(inDest("a/b")));
  EXPECT_TRUE(fs::exists(inDest("a/keep")));
  fs::remove(inDest("a/keep"));
  cleanupEmptyParents(ops, dest_, "a");
  EXPECT_TRUE(fs::is_directory(dest_));
}

TEST_F(InstallTest, SaveLeavesNoTemporaryFile) {
  ManagedState st;
  st.version = 2;
  st.snapshot_id = "id";
  st.entries = {entryOf({"a", "1"})};
  LocalFileOps ops;
  saveManagedState(state_, st, ops);
  EXPECT_EQ(readFile(state_), dumpJsonIndented(toJsonValue(st)) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(fs::path(state_).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(state_).parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ws.json"});
}

// The state's own encoder writes the document the library would.
TEST_F(InstallTest, LargeStateIsSavedAsTheSameDocument) {
  ManagedState st;
  st.version = 2;
  st.snapshot_id = "id [] \"quoted\"\nline";
  for (int i = 0; i < 2500; ++i) {
    st.entries.push_back(entryOf({fmt::format("dir{}/file {}\n\u00e9\x7f.txt", i % 7, i), std::to_string(i), i % 3 == 0}));
    if (i % 2 == 0) st.stats[st.entries.back().path] = StatFacts{i, i * 10LL, i * 20LL, static_cast<uint64_t>(i)};
  }
  st.entries.back().link_target = "bad \xff utf-8";
  st.stats[st.entries.back().path] = StatFacts{1, -2, 3, std::numeric_limits<uint64_t>::max()};
  LocalFileOps ops;
  saveManagedState(state_, st, ops);
  EXPECT_EQ(readFile(state_), dumpJsonIndented(toJsonValue(st)) + "\n");
}

// The state is kept decoded between syncs; whatever is written over the file
// afterwards, in place and at once, is what the next load sees.
TEST_F(InstallTest, StateRewrittenAfterASaveIsReadAgain) {
  ManagedState st;
  st.version = 2;
  st.snapshot_id = "id-one";
  st.entries = {entryOf({"a", "1"})};
  const std::string saved = dumpJsonIndented(toJsonValue(st)) + "\n";
  auto same_length = [&](std::string from, std::string to) {
    std::string text = saved;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::optional<std::string> rewrite;  // nullopt removes the file
    std::string want;                    // snapshot id, "none", or the failure
  } cases[] = {
      {"unchanged", saved, "id-one"},
      {"other id", same_length("id-one", "id-two"), "id-two"},
      {"other version", same_length("\"version\": 2", "\"version\": 1"),
       "managed workspace state version 1 is unsupported"},
      {"removed", std::nullopt, "none"},
  };
  LocalFileOps ops;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saveManagedState(state_, st, ops);
    ASSERT_EQ(loadManagedState(state_)->snapshot_id, "id-one");
    if (c.rewrite) {
      std::ofstream(state_, std::ios::binary | std::ios::in | std::ios::out) << *c.rewrite;
    } else {
      fs::remove(state_);
    }
    std::string got = zorv::testing::message([&] {
      auto loaded = loadManagedState(state_);
      throw Error(loaded ? loaded->snapshot_id : "none");
    });
    EXPECT_EQ(got, c.want);
  }
}

// A FIFO where the managed state or a managed file belongs is refused at
// once, never opened for a read that waits for a writer.
TEST_F(InstallTest, FifoIsRefusedWithoutBlocking) {
  fs::create_directories(dest_);
  fs::create_directories(fs::path(state_).parent_path());
  LocalFileOps ops;
  struct Case {
    std::string fifo;
    std::function<void()> open;
  } cases[] = {
      {state_, [&] { loadManagedState(state_); }},
      {inDest("pipe"), [&] { ::close(ops.openRead(dest_, "pipe")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fifo);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&] { return zorv::testing::message(c.open); });
    bool returned = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
      int fd = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a stuck reader go
      if (fd >= 0) ::close(fd);
    }
    std::string got = opening.get();
    EXPECT_TRUE(returned);
    EXPECT_NE(got.find("open " + c.fifo + ": not a regular file"), std::string::npos) << got;
    fs::remove(c.fifo);
  }
}

}  // namespace
}  // namespace zorv::snapshot
