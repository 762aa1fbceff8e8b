#include "snapshot/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "snapshot/apply_fixture.h"
#include "core/fs.h"
#include "core/path.h"
#include "snapshot/extract.h"
#include "snapshot/install.h"
#include "support/eventually.h"

namespace zorv::snapshot {
namespace {

using namespace zorv::snapshot::testing;
namespace fs = std::filesystem;

// What a tree holds but the workspaces' lock and gate files, which stay
// beside a workspace once an apply has made them.
TreeImage withoutLocks(const std::string& root) {
  TreeImage t = captureTree(root);
  std::erase_if(t, [](const auto& e) {
    return baseName(e.first).starts_with(kLockPrefix) || baseName(e.first).starts_with(kGatePrefix);
  });
  return t;
}

class ApplyTest : public ::testing::Test {
 protected:
  ApplyResult apply(const std::string& archive, const std::string& target_os = "") {
    std::istringstream in(archive);
    return snapshot::apply(in, ApplyOptions{dest_, state_, target_os});
  }
  ApplyResult apply(const std::string& archive, FileOps& ops) {
    std::istringstream in(archive);
    return snapshot::apply(in, ApplyOptions{dest_, state_, ""}, ops);
  }
  // The failure of applying archive, or "" when it succeeds.
  std::exception_ptr applyFailure(const std::string& archive, const std::string& target_os = "") {
    try {
      apply(archive, target_os);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::exception_ptr applyFailure(const std::string& archive, FileOps& ops) {
    try {
      apply(archive, ops);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::string inDest(const std::string& rel) const { return dest_ + "/" + rel; }

  TempDir tmp_;
  std::string dest_ = tmp_.path() + "/work/ws";
  std::string state_ = tmp_.path() + "/state/ws.json";
};

// --- full and delta ---------------------------------------------------------

TEST_F(ApplyTest, FullIntoMissingDestinationThenDeltaThenDriftThenFull) {
  Snapshot first = makeSnapshot({{"README", "hello\n"},
                                  {"bin/run", "#!/bin/sh\n", true},
                                  {"src/main.c", "int main;\n"},
                                  {"link", "src/main.c", false, true}});
  ApplyResult r = apply(first.archive);
  EXPECT_EQ(r.snapshot_id, first.manifest.snapshot_id);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(r.total_files, 4);
  EXPECT_EQ(r.bytes, 6 + 10 + 10 + 10);
  TreeImage image = captureTree(dest_);
  EXPECT_EQ(image["README"], "f 0644 hello\n");
  EXPECT_EQ(image["bin/run"], "f 0755 #!/bin/sh\n");
  EXPECT_EQ(image["bin"], "d 0755");
  EXPECT_EQ(image["link"], "l src/main.c");
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto state = loadManagedState(state_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->snapshot_id, first.manifest.snapshot_id);
  EXPECT_EQ(state->entries, first.manifest.entries);

  writeTreeFile(inDest("notes.txt"), "child only");
  Snapshot delta = makeSnapshot({{"README", "hello again\n"},
                                  {"bin/run", "#!/bin/sh\n", true},
                                  {"src/main.c", "int main;\n"},
                                  {"src/new.c", "new"}},
                                 &first.manifest);
  ASSERT_EQ(delta.manifest.removals, std::vector<std::string>{"link"});
  r = apply(delta.archive);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(r.removed, 1);
  image = captureTree(dest_);
  EXPECT_EQ(image["README"], "f 0644 hello again\n");
  EXPECT_EQ(image["src/new.c"], "f 0644 new");
  EXPECT_EQ(image["notes.txt"], "f 0644 child only");
  EXPECT_FALSE(image.contains("link"));

  // Drift: an unchanged managed file edited, then its execute bit.
  Snapshot next = makeSnapshot({{"README", "third\n"},
                                 {"bin/run", "#!/bin/sh\n", true},
                                 {"src/main.c", "int main;\n"},
                                 {"src/new.c", "new"}},
                                &delta.manifest);
  for (auto drift : {+[](const std::string& d) { writeTreeFile(d + "/src/main.c", "int main(void);\n"); },
                     +[](const std::string& d) { ::chmod((d + "/bin/run").c_str(), 0644); },
                     +[](const std::string& d) { fs::remove(d + "/src/new.c"); }}) {
    TempDir keep;
    fs::copy(dest_, keep.path() + "/ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    drift(dest_);
    TreeImage before = captureTree(dest_);
    std::string state_before = readFile(state_);
    auto err = applyFailure(next.archive);
    ASSERT_TRUE(err);
    EXPECT_TRUE(is<ErrFullSnapshotRequired>(err));
    EXPECT_THAT(messageOf(err), ::testing::StartsWith("delta cannot be applied safely; full snapshot required: "
                                                       "managed path "));
    EXPECT_THAT(messageOf(err), ::testing::EndsWith(" drifted on the child"));
    EXPECT_EQ(captureTree(dest_), before);
    EXPECT_EQ(readFile(state_), state_before);
    fs::remove_all(dest_);
    fs::rename(keep.path() + "/ws", dest_);
  }

  writeTreeFile(inDest("src/main.c"), "edited by hand");
  Snapshot full = makeSnapshot({{"README", "third\n"}, {"src/main.c", "int main;\n"}});
  r = apply(full.archive);
  EXPECT_EQ(r.removed, 2);
  image = captureTree(dest_);
  EXPECT_EQ(image["src/main.c"], "f 0644 int main;\n");
  EXPECT_EQ(image["notes.txt"], "f 0644 child only");
  EXPECT_FALSE(image.contains("bin")) << "emptied parent of a removed path is removed";
  EXPECT_EQ(loadManagedState(state_)->snapshot_id, full.manifest.snapshot_id);
}

TEST_F(ApplyTest, DriftReportsTheFirstDriftedPathInManifestOrder) {
  std::vector<Node> tree;
  for (int i = 0; i < 300; ++i) tree.push_back({fmt::format("d{}/f{:03}", i % 7, i), "content " + std::to_string(i)});
  Snapshot base = makeSnapshot(tree);
  apply(base.archive);
  tree[0].content = "changed";
  Snapshot delta = makeSnapshot(tree, &base.manifest);
  // Entries are sorted by path: d0/... first, d6/... last.
  writeTreeFile(inDest("d6/f293"), "drift late");
  writeTreeFile(inDest("d3/f003"), "drift early");
  fs::remove(inDest("d5/f005"));
  auto err = applyFailure(delta.archive);
  EXPECT_TRUE(is<ErrFullSnapshotRequired>(err));
  EXPECT_EQ(messageOf(err),
            "delta cannot be applied safely; full snapshot required: managed path \"d3/f003\" drifted on the child");
}

TEST_F(ApplyTest, DeltaNeedsTheManagedBase) {
  Snapshot base = makeSnapshot({{"a", "1"}});
  Snapshot delta = makeSnapshot({{"a", "2"}}, &base.manifest);
  auto err = applyFailure(delta.archive);
  EXPECT_TRUE(is<ErrFullSnapshotRequired>(err));
  EXPECT_EQ(messageOf(err), "delta cannot be applied safely; full snapshot required: managed state is missing");

  Snapshot other = makeSnapshot({{"a", "1"}});
  apply(other.archive);
  err = applyFailure(delta.archive);
  EXPECT_TRUE(is<ErrFullSnapshotRequired>(err));
  EXPECT_EQ(messageOf(err), "delta cannot be applied safely; full snapshot required: child base is \"" +
                                 other.manifest.snapshot_id + "\" but delta requires \"" + base.manifest.snapshot_id +
                                 "\"");
  // An unrelated managed snapshot is simply replaced by a full one.
  EXPECT_NO_THROW(apply(makeSnapshot({{"b", "x"}}).archive));
}

TEST_F(ApplyTest, EmptyDeltaRecordsTheNewSnapshot) {
  Snapshot base = makeSnapshot({{"a", "1"}});
  apply(base.archive);
  Snapshot delta = makeSnapshot({{"a", "1"}}, &base.manifest);
  ApplyResult r = apply(delta.archive);
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(loadManagedState(state_)->snapshot_id, delta.manifest.snapshot_id);
}

TEST_F(ApplyTest, DeltaThatContradictsTheBaseIsAPlainFailure) {
  Snapshot base = makeSnapshot({{"a", "1"}, {"b", "2"}});
  apply(base.archive);
  // Leaves b out of both the changes and the removals.
  Snapshot delta = makeSnapshot({{"a", "3"}}, &base.manifest);
  delta.manifest.removals.clear();
  delta.members.back() = manifestMember(delta.manifest);
  auto err = applyFailure(makeArchive(delta.members));
  EXPECT_EQ(messageOf(err), "delta removal list does not match the managed base");
  EXPECT_FALSE(is<ErrFullSnapshotRequired>(err));

  // Claims an unchanged entry the base does not hold.
  Snapshot lying = makeSnapshot({{"a", "1"}, {"b", "2"}, {"c", "3"}}, &base.manifest);
  lying.manifest.changes.clear();
  lying.members = {manifestMember(lying.manifest)};
  err = applyFailure(makeArchive(lying.members));
  EXPECT_EQ(messageOf(err), "delta omits changed target path \"c\"");
}

TEST_F(ApplyTest, FullSnapshotKeepsChildFilesAndReplacesThoseAtItsPaths) {
  writeTreeFile(inDest("mine.txt"), "keep");
  writeTreeFile(inDest("a"), "child version");
  apply(makeSnapshot({{"a", "snapshot version"}}).archive);
  TreeImage image = captureTree(dest_);
  EXPECT_EQ(image["mine.txt"], "f 0644 keep");
  EXPECT_EQ(image["a"], "f 0644 snapshot version");
}

TEST_F(ApplyTest, WindowsTargetMaterializesLinksAndKeepsExecutableInTheEntry) {
  Snapshot s = makeSnapshot({{"tool", "x", true}, {"link", "../../outside", false, true}});
  // A member with mode 0744 counts as executable.
  s.members[1].mode = 0744;
  apply(makeArchive(s.members), "windows");
  TreeImage image = captureTree(dest_);
  EXPECT_EQ(image["link"], "f 0644 ../../outside");
  EXPECT_EQ(image["tool"], "f 0644 x");
  // The next delta finds the materialized link unchanged on disk.
  Snapshot delta = makeSnapshot({{"tool", "x", true}, {"link", "../../outside", false, true}, {"b", "y"}},
                                 &s.manifest);
  EXPECT_NO_THROW(apply(delta.archive, "windows"));
}

TEST_F(ApplyTest, ExecutableModeFollowsAnyExecuteBit) {
  Snapshot s = makeSnapshot({{"tool", "x", true}});
  s.members[0].mode = 0744;
  apply(makeArchive(s.members));
  EXPECT_EQ(captureTree(dest_)["tool"], "f 0755 x");
}

// --- stat facts of installed files ------------------------------------------

// The real file system, noting every workspace file opened for reading (so
// hashed) through this instance or one made from it for another thread.
class ReadRecordingOps : public LocalFileOps {
 public:
  ReadRecordingOps() : reads_(std::make_shared<Reads>()) {}
  int openRead(const std::string& root, const std::string& rel) override {
    {
      std::lock_guard lock(reads_->mutex);
      reads_->paths.push_back(rel);
    }
    return LocalFileOps::openRead(root, rel);
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<ReadRecordingOps>(reads_); }
  // The paths read since the last call, sorted.
  std::vector<std::string> take() {
    std::lock_guard lock(reads_->mutex);
    std::vector<std::string> paths = std::move(reads_->paths);
    reads_->paths.clear();
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  struct Reads {
    std::mutex mutex;
    std::vector<std::string> paths;
  };
  explicit ReadRecordingOps(std::shared_ptr<Reads> reads) : reads_(std::move(reads)) {}

 private:
  std::shared_ptr<Reads> reads_;
};

class StatFactsTest : public ApplyTest {
 protected:
  StatFacts facts_of(const std::string& rel) { return LocalFileOps().lstat(dest_, rel).facts; }

  // Waits until a change made now is stamped later than any workspace path,
  // so that facts taken from here on are trusted.
  void wait_until_stamps_move_on() {
    int64_t newest = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      newest = std::max(newest, facts_of(fs::relative(e.path(), dest_).generic_string()).ctime_ns);
    }
    ASSERT_TRUE(zorv::testing::eventually([&] { return LocalFileOps().changeStampNow(tmp_.path()) > newest; }));
  }

  // Rewrites the file in place with content of the same length and puts its
  // modification time back: only its ctime tells.
  void edit_in_place_keeping_mtime(const std::string& rel, const std::string& content) {
    StatFacts before = facts_of(rel);
    ASSERT_EQ(static_cast<int64_t>(content.size()), before.size);
    writeTreeFile(inDest(rel), content, static_cast<int>(LocalFileOps().lstat(dest_, rel).mode));
    struct timespec times[2] = {{0, UTIME_OMIT}, {before.mtime_ns / 1000000000, before.mtime_ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, inDest(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    StatFacts after = facts_of(rel);
    ASSERT_EQ(after.size, before.size);
    ASSERT_EQ(after.mtime_ns, before.mtime_ns);
    ASSERT_EQ(after.inode, before.inode);
    ASSERT_NE(after.ctime_ns, before.ctime_ns);
  }
};

TEST_F(StatFactsTest, DeltaHashesOnlyFilesWhoseFactsMoved) {
  std::vector<Node> tree;
  for (int i = 0; i < 40; ++i) tree.push_back({fmt::format("d{}/f{:02}", i % 4, i), fmt::format("content {:02}", i)});
  tree.push_back({"link", "d0/f00", false, true});
  Snapshot base = makeSnapshot(tree);
  ReadRecordingOps ops;
  apply(base.archive, ops);
  EXPECT_THAT(ops.take(), ::testing::IsEmpty()) << "a full snapshot reads nothing of the workspace";
  // Facts stamped in the same tick as the save are not kept; the next delta
  // hashes those files and keeps their facts once the clock has moved on.
  wait_until_stamps_move_on();
  Snapshot settle = makeSnapshot(tree, &base.manifest);
  apply(settle.archive, ops);
  ops.take();
  auto state = loadManagedState(state_);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->stats.size(), 40u) << "every file has facts, the link none";
  EXPECT_EQ(state->stats.at(tree[7].path), facts_of(tree[7].path));

  // Edited on the child in place, same size, modification time put back.
  edit_in_place_keeping_mtime(tree[7].path, "CONTENT 07");
  tree[5].content = "changed by the parent";
  Snapshot one = makeSnapshot(tree, &settle.manifest);
  auto err = applyFailure(one.archive, ops);
  EXPECT_TRUE(is<ErrFullSnapshotRequired>(err));
  EXPECT_EQ(messageOf(err), "delta cannot be applied safely; full snapshot required: managed path \"" +
                                 tree[7].path + "\" drifted on the child");
  EXPECT_EQ(ops.take(), std::vector<std::string>{tree[7].path}) << "only the file whose facts moved is hashed";

  // Put back: hashed once more, found unchanged, and the delta goes through.
  edit_in_place_keeping_mtime(tree[7].path, "content 07");
  apply(one.archive, ops);
  EXPECT_EQ(ops.take(), std::vector<std::string>{tree[7].path});
  EXPECT_EQ(captureTree(dest_)[tree[5].path], "f 0644 changed by the parent");
}

TEST_F(StatFactsTest, AnyRecordedFactThatDiffersMakesTheFileHashed) {
  Snapshot base = makeSnapshot({{"a", "aaaa"}, {"b", "bbbb"}});
  Snapshot delta = makeSnapshot({{"a", "aaaa"}, {"b", "BBBB"}}, &base.manifest);
  struct Case {
    const char* name;
    std::function<void(StatFacts&)> tweak;  // the facts recorded for a, taken from the disk
    bool chmod_executable = false;
    bool drift;
  };
  const Case cases[] = {
      {"size differs", [](StatFacts& f) { f.size += 1; }, false, true},
      {"mtime differs", [](StatFacts& f) { f.mtime_ns += 1; }, false, true},
      {"ctime differs", [](StatFacts& f) { f.ctime_ns += 1; }, false, true},
      {"inode differs", [](StatFacts& f) { f.inode += 1; }, false, true},
      {"execute bit changed, facts hold", [](StatFacts&) {}, true, true},
      // The trust the other rows rest on: facts that hold are not second-guessed.
      {"all facts hold", [](StatFacts&) {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply(base.archive);
    edit_in_place_keeping_mtime("a", "AAAA");
    if (c.chmod_executable) {
      ASSERT_EQ(::chmod(inDest("a").c_str(), 0755), 0);
    }
    auto loaded = loadManagedState(state_);
    ASSERT_TRUE(loaded);
    ManagedState state = *loaded;
    StatFacts recorded = facts_of("a");
    c.tweak(recorded);
    state.stats = {{"a", recorded}};
    LocalFileOps ops;
    saveManagedState(state_, state, ops);
    auto err = applyFailure(delta.archive);
    if (c.drift) {
      EXPECT_TRUE(is<ErrFullSnapshotRequired>(err));
      EXPECT_EQ(messageOf(err),
                "delta cannot be applied safely; full snapshot required: managed path \"a\" drifted on the child");
    } else {
      EXPECT_FALSE(err) << messageOf(err);
      EXPECT_EQ(captureTree(dest_)["a"], "f 0644 AAAA");
    }
  }
}

// A file system whose clock has not yet moved past the given path's stamp,
// as a coarse clock stands right after a quick install.
class ClockStillAt : public LocalFileOps {
 public:
  explicit ClockStillAt(std::string dest, std::string rel) : dest_(std::move(dest)), rel_(std::move(rel)) {}
  int64_t changeStampNow(const std::string&) override { return lstat(dest_, rel_).facts.ctime_ns; }

 private:
  std::string dest_, rel_;
};

TEST_F(StatFactsTest, FactsStampedInTheTickOfTheSaveAreNotKept) {
  Snapshot base = makeSnapshot({{"a", "aaaa"}, {"b", "bbbb"}});
  apply(base.archive);
  wait_until_stamps_move_on();
  Snapshot settle = makeSnapshot({{"a", "aaaa"}, {"b", "bbbb"}}, &base.manifest);
  apply(settle.archive);
  ASSERT_EQ(loadManagedState(state_)->stats.size(), 2u);
  wait_until_stamps_move_on();
  // b is installed; a write to it within the same tick would leave its
  // facts as they are, so they must not be trusted. a's facts are older.
  Snapshot delta = makeSnapshot({{"a", "aaaa"}, {"b", "BBBB"}}, &settle.manifest);
  ClockStillAt ops(dest_, "b");
  apply(delta.archive, ops);
  auto state = loadManagedState(state_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->stats.contains("a"));
  EXPECT_FALSE(state->stats.contains("b"));
}

TEST_F(StatFactsTest, StateWithoutFactsLoadsAndItsFilesAreHashed) {
  Snapshot base = makeSnapshot({{"a", "aaaa"}, {"b", "bbbb"}, {"c/d", "dddd", true}});
  apply(base.archive);
  // The state as written before facts were kept.
  Json old = parseJson(readFile(state_));
  for (auto& e : old["entries"]) e.erase("stat");
  writeTreeFile(state_, dumpJsonIndented(old) + "\n", 0600);
  auto state = loadManagedState(state_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->entries, base.manifest.entries);
  EXPECT_TRUE(state->stats.empty());

  edit_in_place_keeping_mtime("b", "BBBB");
  Snapshot delta = makeSnapshot({{"a", "new"}, {"b", "bbbb"}, {"c/d", "dddd", true}}, &base.manifest);
  auto err = applyFailure(delta.archive);
  EXPECT_TRUE(is<ErrFullSnapshotRequired>(err)) << messageOf(err);

  edit_in_place_keeping_mtime("b", "bbbb");
  wait_until_stamps_move_on();
  ReadRecordingOps ops;
  apply(delta.archive, ops);
  EXPECT_EQ(ops.take(), (std::vector<std::string>{"b", "c/d"}));
  state = loadManagedState(state_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stats.at("b"), facts_of("b")) << "facts of a hashed file are kept for the next delta";
  EXPECT_EQ(state->stats.at("c/d"), facts_of("c/d"));
}

// --- hostile archives -------------------------------------------------------

struct HostileCase {
  const char* name;
  std::vector<Member> members;  // a valid manifest of the members is added unless the case has one
  std::string message;
  const char* target_os = "";
};

Manifest manifestFor(const std::vector<Member>& files) {
  Manifest m;
  m.version = 2;
  m.snapshot_id = "hostilehostilehostile000";
  m.full = true;
  for (const auto& f : files) {
    if (f.name.rfind("files/", 0) != 0 || f.type != '0') continue;
    Entry e = entryOf({f.name.substr(6), f.data, (f.mode & 0111) != 0});
    m.entries.push_back(e);
  }
  std::sort(m.entries.begin(), m.entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  m.changes = m.entries;
  return m;
}

// What killed applies left beside the workspaces goes; workspaces, other
// names, links and the staging folder of an apply that runs stay.
TEST_F(ApplyTest, LeftoverStagingIsRemovedButNeverWhatIsNotLeftOver) {
  const std::string beside = tmp_.path() + "/work";
  const std::vector<std::string> leftovers = {beside + "/.zorv-stage-AbC123", beside + "/.zorv-stage-9zY8x7",
                                              beside + "/.zorv-stage-demo--repo_1-Q1w2E3"};
  for (const auto& l : leftovers) writeTreeFile(l + "/files/a.txt", "staged\n");
  writeTreeFile(beside + "/demo--repo_1/a.txt", "workspace\n");
  writeTreeFile(beside + "/demo--repo_1/.zorv-stage-q1w2e3/a.txt", "in a workspace\n");
  writeTreeFile(beside + "/.zorv-stage-toolong1/a.txt", "another name\n");
  writeTreeFile(beside + "/.zorv-stage-ab/a.txt", "another name\n");
  writeTreeFile(beside + "/.zorv-stage-ab.cd/a.txt", "another name\n");
  writeTreeFile(beside + "/.zorv-stage-file00", "a file\n");
  fs::create_directory_symlink(beside + "/demo--repo_1", beside + "/.zorv-stage-link00");
  const TreeImage kept = [&] {
    TreeImage t = captureTree(beside);
    std::erase_if(t, [](const auto& e) {
      return e.first.starts_with(".zorv-stage-AbC123") || e.first.starts_with(".zorv-stage-9zY8x7") ||
             e.first.starts_with(".zorv-stage-demo--repo_1-");
    });
    return t;
  }();

  // Run while an apply beside them is staged, with the folder named as
  // another path would name it.
  std::vector<std::string> removed;
  ApplyOptions options{dest_, state_, ""};
  options.staged = [&] { removed = removeLeftoverStaging(tmp_.path() + "/./work/"); };
  std::istringstream in(makeSnapshot({{"a.txt", "alpha\n"}}).archive);
  snapshot::apply(in, options);
  std::set<std::string> names;
  for (const auto& r : removed) names.insert(fs::path(r).filename());
  EXPECT_EQ(names,
            (std::set<std::string>{".zorv-stage-AbC123", ".zorv-stage-9zY8x7", ".zorv-stage-demo--repo_1-Q1w2E3"}));
  EXPECT_EQ(readFile(inDest("a.txt")), "alpha\n");
  TreeImage after = withoutLocks(beside);
  after.erase("ws");
  after.erase("ws/a.txt");
  EXPECT_EQ(after, kept);
  EXPECT_TRUE(removeLeftoverStaging(tmp_.path() + "/missing").empty());
}

TEST_F(ApplyTest, HostileArchivesAreRefusedAndChangeNothing) {
  Member file_a{"files/a", '0', "A"};
  Manifest two = manifestFor({file_a, {"files/b", '0', "B"}});
  std::string big_manifest = gzip(ustarHeader("meta/manifest.json", '0', kMaxManifestSize + 1));
  const std::vector<HostileCase> cases = {
      {"dot-dot", {{"files/../x", '0', "x"}}, "path \"../x\" is not normalized and relative"},
      {"absolute", {{"files//etc/x", '0', "x"}}, "path \"/etc/x\" is absolute or contains NUL"},
      {"link escape then file through it",
       {{"files/esc", '2', "", "../../../outside"}, {"files/esc/x", '0', "pwned"}},
       "snapshot path \"esc/x\" is nested beneath file \"esc\""},
      {"directory member with a slash", {{"files/src", '5', "", "", 0755}}, "path \"src/\" is not normalized and relative"},
      {"char device", {{"files/dev", '3'}}, "snapshot path \"dev\" has unsupported tar type 51"},
      {"block device", {{"files/dev", '4'}}, "snapshot path \"dev\" has unsupported tar type 52"},
      {"fifo", {{"files/pipe", '6'}}, "snapshot path \"pipe\" has unsupported tar type 54"},
      {"hard link", {file_a, {"files/h", '1', "", "files/a"}}, "snapshot path \"h\" has unsupported tar type 49"},
      {"second manifest",
       {manifestMember(manifestFor({})), manifestMember(manifestFor({}))},
       "snapshot contains an invalid manifest entry"},
      {"manifest is a symlink", {{"meta/manifest.json", '2', "", "x"}}, "snapshot contains an invalid manifest entry"},
      {"count mismatch",
       {file_a, {"files/b", '0', "B"}, {"files/c", '0', "C"}, manifestMember(two)},
       "snapshot declares 2 changed paths but archive contains 3"},
      {"duplicate path", {file_a, file_a}, "snapshot contains duplicate path \"a\""},
      {"nested", {file_a, {"files/a/b", '0', "x"}}, "snapshot path \"a/b\" is nested beneath file \"a\""},
      {"conflicting", {{"files/a/b", '0', "x"}, file_a}, "snapshot path \"a\" conflicts with nested path \"a/b\""},
      {"windows case collision",
       {{"files/Readme", '0', "1"}, {"files/README", '0', "2"}},
       "snapshot paths \"Readme\" and \"README\" collide on Windows",
       "windows"},
      {"windows device name", {{"files/aux.c", '0', "1"}},
       "path \"aux.c\" is not valid on Windows: segment \"aux.c\" is a reserved device name", "windows"},
      {"unexpected member", {{"meta/other.json", '0', "{}"}}, "snapshot contains unexpected entry \"meta/other.json\""},
      {"files without slash", {{"files", '0', "x"}}, "snapshot contains unexpected entry \"files\""},
      {"manifest missing", {file_a}, "snapshot manifest is missing"},
      {"archive differs from manifest",
       {{"files/a", '0', "evil"}, manifestMember(manifestFor({file_a}))},
       "snapshot path \"a\" does not match its manifest"},
  };
  // Set up a managed workspace with a child-only file and a directory
  // outside it that a hostile archive aims at.
  Snapshot base = makeSnapshot({{"a", "A"}, {"dir/b", "B"}});
  apply(base.archive);
  writeTreeFile(inDest("child.txt"), "mine");
  writeTreeFile(tmp_.path() + "/outside/x", "outside");
  TreeImage before = captureTree(tmp_.path());

  auto run = [&](const std::string& name, const std::string& archive, const std::string& message,
                 const std::string& target_os) {
    SCOPED_TRACE(name);
    auto err = applyFailure(archive, target_os);
    ASSERT_TRUE(err);
    EXPECT_EQ(messageOf(err), message);
    EXPECT_FALSE(is<ErrFullSnapshotRequired>(err));
    EXPECT_EQ(captureTree(tmp_.path()), before);
  };
  for (const auto& c : cases) {
    std::vector<Member> members = c.members;
    bool has_manifest = std::any_of(members.begin(), members.end(),
                                    [](const Member& m) { return m.name == "meta/manifest.json"; });
    if (!has_manifest && std::string(c.name) != "manifest missing") members.push_back(manifestMember(manifestFor(members)));
    run(c.name, makeArchive(members), c.message, c.target_os);
  }
  // libarchive's writer adds a slash to directory names; this one has none.
  std::string dir = ustarHeader("files/src", '5', 0);
  dir.resize(2048, '\0');
  run("directory member", gzip(dir), "snapshot path \"src\" has unsupported tar type 53", "");
  run("manifest over 128 MiB", big_manifest, "snapshot contains an invalid manifest entry", "");
  run("empty tar", gzip(std::string(1024, '\0')), "snapshot manifest is missing", "");
  run("empty gzip", gzip(""), "snapshot manifest is missing", "");
  run("not gzip", "plain text, not an archive", "open gzip snapshot: invalid gzip header", "");
  run("empty input", "", "open gzip snapshot: EOF", "");
  // A global PAX header, which the tar reader consumes, is accepted.
  std::string global = ustarHeader("pax_global_header", 'g', 17) + "17 comment=hello\n";
  global.resize(1024, '\0');
  Snapshot next = makeSnapshot({{"a", "A"}, {"dir/b", "B2"}}, &base.manifest);
  EXPECT_NO_THROW(apply(gzip(global + makeTar(next.members))));
  EXPECT_EQ(captureTree(dest_)["dir/b"], "f 0644 B2");
}

TEST_F(ApplyTest, ManifestOfExactly128MiBIsRead) {
  Snapshot s = makeSnapshot({{"a", "A"}});
  Member& manifest = s.members.back();
  manifest.data.resize(static_cast<size_t>(kMaxManifestSize), ' ');  // JSON, then white space up to the limit
  ApplyResult r = apply(makeArchive(s.members));
  EXPECT_EQ(r.snapshot_id, s.manifest.snapshot_id);
}

// A file system of a chosen free space, less what the files under the
// asked-about root already take.
class SmallDisk : public LocalFileOps {
 public:
  explicit SmallDisk(uint64_t free) : free_(free) {}
  uint64_t freeBytes(const std::string& root) override {
    uint64_t used = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) used += e.file_size();
    }
    return used > free_ ? 0 : free_ - used;
  }

 private:
  uint64_t free_;
};

TEST_F(ApplyTest, ExpansionIsBoundedByTheLimitAndTheFreeSpace) {
  // 2 GiB of zeros in an archive of a few hundred bytes, with a manifest
  // that tells the truth about it.
  constexpr int64_t kBomb = 2LL << 30;
  Member bomb{"files/bomb", '0'};
  bomb.zeros = kBomb;
  Entry bomb_entry;
  bomb_entry.path = "bomb";
  bomb_entry.type = "file";
  bomb_entry.size = kBomb;
  bomb_entry.sha256 = "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51";
  Manifest m = manifestFor({});
  m.entries = m.changes = {bomb_entry};
  std::string bomb_last = makeArchive({bomb, manifestMember(m)});
  std::string bomb_first = makeArchive({manifestMember(m), bomb});
  ASSERT_LT(bomb_last.size(), 4096u);
  Member six_a{"files/a", '0', "aaaaaa"}, six_b{"files/b", '0', "bbbbbb"};
  std::string twelve = makeArchive({six_a, six_b, manifestMember(manifestFor({six_a, six_b}))});

  std::string over_limit = "snapshot expands to more than the client's limit of {} bytes; raise it with `zorv client "
                           "run --max-snapshot-bytes` or sync less";
  struct Case {
    const char* name;
    const std::string& archive;
    int64_t limit;
    uint64_t free;
    std::string message;  // "" for success
  } cases[] = {
      {"bomb over the limit", bomb_last, 1LL << 30, UINT64_MAX, fmt::format(fmt::runtime(over_limit), 1LL << 30)},
      {"manifest first over the limit", bomb_first, 1LL << 30, UINT64_MAX,
       fmt::format(fmt::runtime(over_limit), 1LL << 30)},
      {"bomb beyond the free space", bomb_last, kDefaultMaxSnapshotBytes, 1LL << 30,
       "snapshot path \"bomb\" needs 2147483648 bytes but the workspace file system has 1073741824 free; free "
       "some space and sync again"},
      {"small files adding up past the limit", twelve, 11, UINT64_MAX, fmt::format(fmt::runtime(over_limit), 11)},
      {"small files adding up past the free space", twelve, 12, 11,
       "snapshot path \"b\" needs 6 bytes but the workspace file system has 5 free; free some space and sync "
       "again"},
      {"exactly the limit and the free space", twelve, 12, 12, ""},
  };
  fs::create_directories(fs::path(dest_).parent_path());
  TreeImage before = withoutLocks(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(c.free);
    std::istringstream in(c.archive);
    std::string failure;
    try {
      snapshot::apply(in, ApplyOptions{dest_, state_, "", c.limit}, disk);
    } catch (...) {
      failure = messageOf(std::current_exception());
    }
    EXPECT_EQ(failure, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(captureTree(dest_)["b"], "f 0644 bbbbbb");
    } else {
      EXPECT_EQ(withoutLocks(tmp_.path()), before);  // no staging left, nothing written
    }
  }
}

TEST_F(ApplyTest, TruncatedAndCorruptArchivesFailCleanly) {
  Snapshot s = makeSnapshot({{"a", std::string(100000, 'x')}, {"b", "y"}});
  fs::create_directories(fs::path(dest_).parent_path());
  TreeImage before = withoutLocks(tmp_.path());
  for (size_t cut : {size_t{12}, s.archive.size() / 2, s.archive.size() - 4}) {
    auto err = applyFailure(s.archive.substr(0, cut));
    ASSERT_TRUE(err) << cut;
    EXPECT_EQ(withoutLocks(tmp_.path()), before);
  }
  std::string corrupt = s.archive;
  corrupt[corrupt.size() / 2] ^= 0x55;
  EXPECT_TRUE(applyFailure(corrupt));
  EXPECT_EQ(withoutLocks(tmp_.path()), before);
}

TEST_F(ApplyTest, ManifestChecks) {
  Member a{"files/a", '0', "A"};
  struct Case {
    std::function<void(Manifest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Manifest& m) { m.version = 1; }, "snapshot manifest version or id is invalid"},
      {[](Manifest& m) { m.snapshot_id.clear(); }, "snapshot manifest version or id is invalid"},
      {[](Manifest& m) { m.base_snapshot_id = "x"; }, "full snapshot unexpectedly declares a base snapshot"},
      {[](Manifest& m) { m.removals = {"z"}; }, "full snapshot unexpectedly declares removals"},
      {[](Manifest& m) { m.full = false; }, "delta snapshot does not declare a base snapshot"},
      {[](Manifest& m) { m.changes.push_back(m.changes[0]); },
       "validate snapshot changes: duplicate path \"a\""},
      {[](Manifest& m) { m.changes[0].executable = true; }, "snapshot change \"a\" does not match the target manifest"},
      {[](Manifest& m) { m.changes.clear(); }, "full snapshot does not contain every target path"},
      {[](Manifest& m) {
         m.full = false;
         m.base_snapshot_id = "b";
         m.removals = {"a"};
       },
       "snapshot path \"a\" is both targeted and removed"},
      {[](Manifest& m) {
         m.full = false;
         m.base_snapshot_id = "b";
         m.removals = {"../z"};
       },
       "validate snapshot removal: path \"../z\" is not normalized and relative"},
  };
  for (const auto& c : cases) {
    Manifest m = manifestFor({a});
    c.change(m);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messageOf(applyFailure(makeArchive({a, manifestMember(m)}))), c.message);
  }
  auto err = applyFailure(makeArchive({a, {"meta/manifest.json", '0', "{\"version\":"}}));
  EXPECT_THAT(messageOf(err), ::testing::StartsWith("decode snapshot manifest: "));
}

TEST_F(ApplyTest, ManagedStateProblems) {
  Snapshot s = makeSnapshot({{"a", "1"}});
  writeTreeFile(state_, R"({"version":1,"snapshot_id":"x","entries":[]})");
  EXPECT_EQ(messageOf(applyFailure(s.archive)), "managed workspace state version 1 is unsupported");
  writeTreeFile(state_, R"({"version":2,"entries":[]})");
  EXPECT_EQ(messageOf(applyFailure(s.archive)), "managed workspace state version 2 is unsupported");
  writeTreeFile(state_, "not json");
  EXPECT_THAT(messageOf(applyFailure(s.archive)), ::testing::StartsWith("decode managed workspace state: "));
  // The state is read beside the extraction; its failure still comes first.
  EXPECT_THAT(messageOf(applyFailure(makeArchive({{"meta/manifest.json", '0', "{\"version\":"}}))),
              ::testing::StartsWith("decode managed workspace state: "));
  writeTreeFile(state_, R"({"version":2,"snapshot_id":"x","entries":[{"path":"../a","type":"file"}]})");
  EXPECT_EQ(messageOf(applyFailure(s.archive)),
            "validate managed workspace state: path \"../a\" is not normalized and relative");
  writeTreeFile(state_, R"({"version":2,"snapshot_id":"x","entries":[],"extra":true})");
  EXPECT_NO_THROW(apply(s.archive));
  for (const auto& e : fs::directory_iterator(fs::path(state_).parent_path())) {
    EXPECT_EQ(e.path().filename(), "ws.json") << "temporary state file left behind";
  }
}

TEST(ManagedStateTest, DepthCleansFirst) {
  EXPECT_EQ(depth(""), 0);
  EXPECT_EQ(depth("a"), 1);
  EXPECT_EQ(depth("a/b/c"), 3);
  EXPECT_EQ(depth("a//b/"), 2);
}

}  // namespace
}  // namespace zorv::snapshot
