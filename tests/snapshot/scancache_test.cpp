#include "snapshot/scancache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <set>

#include "core/crypto.h"
#include "core/fs.h"
#include "snapshot/scan.h"
#include "support/testrepo.h"

namespace zorv::snapshot {
namespace {

using testing::TempDir;
using testing::TestRepo;
using testing::writeFile;

// Every fact counts as settled, so what a scan measured is kept.
constexpr std::int64_t kAllSettled = LLONG_MAX;

// The destinations a scan read, rather than took from the cache.
std::set<std::string> hashedPaths(const std::vector<SourceEntry>& entries) {
  std::set<std::string> out;
  for (const auto& se : entries) {
    if (se.hashed) out.insert(se.entry.path);
  }
  return out;
}

const SourceEntry& entryAt(const std::vector<SourceEntry>& entries, const std::string& path) {
  for (const auto& se : entries) {
    if (se.entry.path == path) return se;
  }
  throw Error("no entry " + path);
}

struct CachedTree {
  TestRepo repo;
  TempDir ext;
  BuildOptions options;
  ScanCache cache{"", kAllSettled};

  CachedTree() {
    repo.write("a.txt", "alpha");
    repo.write("b.txt", "bravo");
    repo.symlink("l", "a.txt");
    repo.commit();
    repo.write("u.txt", "untracked");
    writeFile(ext / "inc/f.txt", "included");
    options.includes = {{ext / "inc", "inc"}};
  }
  std::vector<SourceEntry> scan(bool reuse = true) {
    auto scanned = scanWorkspace(repo.root(), options, reuse ? &cache : nullptr);
    rememberScan(cache, scanned);
    return scanned;
  }
};

TEST(SnapshotScanCacheTest, DeltaScanReadsOnlyChangedFiles) {
  CachedTree t;
  const std::set<std::string> every = {"a.txt", "b.txt", "inc/f.txt", "u.txt"};
  EXPECT_EQ(hashedPaths(t.scan()), every) << "a cold cache reads every file";
  EXPECT_EQ(hashedPaths(t.scan()), std::set<std::string>{}) << "nothing changed";
  EXPECT_EQ(hashedPaths(t.scan(false)), every) << "a full build reads every file whatever the cache holds";
  // What the cache supplies is what reading gives.
  const auto from_cache = t.scan();
  const auto read = t.scan(false);
  ASSERT_EQ(from_cache.size(), read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(from_cache[i].entry, read[i].entry) << read[i].entry.path;
    EXPECT_EQ(from_cache[i].source, read[i].source) << read[i].entry.path;
    EXPECT_EQ(from_cache[i].kind, read[i].kind) << read[i].entry.path;
  }

  struct Change {
    std::string name;
    std::function<void(CachedTree&)> apply;
    std::set<std::string> hashed;
  };
  const std::vector<Change> changes = {
      {"tracked file grown", [](auto& tree) { tree.repo.write("b.txt", "bravo!"); }, {"b.txt"}},
      {"untracked file rewritten", [](auto& tree) { tree.repo.write("u.txt", "UNTRACKED"); }, {"u.txt"}},
      {"included file rewritten", [](auto& tree) { writeFile(tree.ext / "inc/f.txt", "INCLUDED"); }, {"inc/f.txt"}},
      {"new untracked file", [](auto& tree) { tree.repo.write("new.txt", "new"); }, {"new.txt"}},
      {"two files", [](auto& tree) {
         tree.repo.write("a.txt", "ALPHA");
         tree.repo.write("new.txt", "newer");
       }, {"a.txt", "new.txt"}},
  };
  for (const auto& c : changes) {
    c.apply(t);
    auto entries = t.scan();
    EXPECT_EQ(hashedPaths(entries), c.hashed) << c.name;
    for (const auto& path : c.hashed) {
      const auto& se = entryAt(entries, path);
      EXPECT_EQ(se.entry.sha256, sha256Hex(readFile(se.source))) << c.name << ": " << path;
    }
  }
}

TEST(SnapshotScanCacheTest, SameSizeRewriteWithOldTimesIsReadAgain) {
  CachedTree t;
  struct stat before {};
  ASSERT_EQ(::lstat(t.repo.path("b.txt").c_str(), &before), 0);
  t.scan();
  // Other bytes of the same length, and the old modification time put back:
  // only the change time and the inode tell.
  std::string tmp = t.repo.path("b.tmp");
  writeFile(tmp, "BRAVO");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  std::filesystem::rename(tmp, t.repo.path("b.txt"));
  auto entries = t.scan();
  EXPECT_EQ(hashedPaths(entries), std::set<std::string>{"b.txt"});
  EXPECT_EQ(entryAt(entries, "b.txt").entry.sha256, sha256Hex("BRAVO"));
}

TEST(SnapshotScanCacheTest, DigestOnlyForEveryFactEqual) {
  const StatFacts kept{5, 1000, 2000, 77};
  struct Case {
    std::string name;
    std::string source;
    StatFacts facts;
    bool hit;
  };
  auto with = [&](auto change) {
    StatFacts f = kept;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"all equal", "/t/a", kept, true},
      {"size", "/t/a", with([](auto& f) { f.size = 6; }), false},
      {"mtime", "/t/a", with([](auto& f) { f.mtime_ns += 1; }), false},
      {"ctime", "/t/a", with([](auto& f) { f.ctime_ns += 1; }), false},
      {"inode", "/t/a", with([](auto& f) { f.inode = 78; }), false},
      {"other source", "/t/b", kept, false},
  };
  ScanCache cache("", kAllSettled);
  cache.replace({{"/t/a", kept, {5, std::string(64, 'a')}}});
  for (const auto& c : cases) {
    EXPECT_EQ(cache.findSha256(c.source, c.facts), c.hit ? std::string(64, 'a') : "") << c.name;
  }
}

TEST(SnapshotScanCacheTest, KeepsOnlySettledWholeMeasurements) {
  TempDir dir;
  const std::string path = dir / "state/repo.cache";
  const std::int64_t settled_before = 5000;
  const std::string sha(64, 'c');
  ScanCache cache(path, settled_before);
  cache.replace({
      {"/t/old", {3, 10, 4999, 1}, {3, sha}},
      {"/t/same tick", {3, 10, 5000, 2}, {3, sha}},
      {"/t/later", {3, 10, 6000, 3}, {3, sha}},
      {"/t/changed while read", {3, 10, 10, 4}, {4, sha}},
      {"/t/odd name \n with\ttabs", {3, 10, 10, 5}, {3, sha}},
  });
  cache.save();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ScanCache loaded = ScanCache::load(path);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded.findSha256("/t/old", {3, 10, 4999, 1}).empty());
  EXPECT_FALSE(loaded.findSha256("/t/odd name \n with\ttabs", {3, 10, 10, 5}).empty());
  EXPECT_TRUE(loaded.findSha256("/t/same tick", {3, 10, 5000, 2}).empty());
  EXPECT_TRUE(loaded.findSha256("/t/changed while read", {3, 10, 10, 4}).empty());
}

TEST(SnapshotScanCacheTest, RecordsInAnyOrderAreFoundAndTheLastOfASourceCounts) {
  TempDir dir;
  const std::string path = dir / "repo.cache";
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  auto record = [](const std::string& sha, std::int64_t inode, const std::string& source) {
    return sha + " 3 10 10 " + std::to_string(inode) + " " + source + std::string(1, '\0');
  };
  // Out of order and with /t/m twice, as no save writes it but a reader must take.
  writeFile(path, "zorv scan cache 1\n" + record(a, 1, "/t/z") + record(b, 2, "/t/m") + record(c, 3, "/t/a") +
                      record(a, 4, "/t/m"));
  ScanCache loaded = ScanCache::load(path);
  EXPECT_EQ(loaded.size(), 3u);
  struct Case {
    std::string source;
    std::uint64_t inode;
    std::string want;  // "" for no digest
  };
  for (const auto& [source, inode, want] : std::vector<Case>{
           {"/t/z", 1, a}, {"/t/a", 3, c}, {"/t/m", 4, a}, {"/t/m", 2, ""}, {"/t/", 3, ""}, {"/t/zz", 1, ""}}) {
    EXPECT_EQ(loaded.findSha256(source, {3, 10, 10, inode}), want) << source << " " << inode;
  }

  // Saved again, it loads the same, in order.
  loaded.replace({{"/t/y", {3, 10, 10, 5}, {3, b}}, {"/t/b", {3, 10, 10, 6}, {3, c}}, {"/t/y", {3, 10, 10, 7}, {3, a}}});
  loaded.save();
  ScanCache again = ScanCache::load(path);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again.findSha256("/t/y", {3, 10, 10, 7}), a);
  EXPECT_EQ(again.findSha256("/t/b", {3, 10, 10, 6}), c);
  EXPECT_TRUE(again.findSha256("/t/y", {3, 10, 10, 5}).empty());
  const std::string text = readFile(path);
  EXPECT_LT(text.find("/t/b"), text.find("/t/y"));
}

TEST(SnapshotScanCacheTest, DamagedFileIsAnEmptyCache) {
  TempDir dir;
  const std::string path = dir / "repo.cache";
  ScanCache good(path, kAllSettled);
  good.replace({{"/t/a", {3, 10, 10, 1}, {3, std::string(64, 'd')}}, {"/t/b", {3, 10, 10, 2}, {3, std::string(64, 'e')}}});
  good.save();
  const std::string text = readFile(path);
  ASSERT_EQ(ScanCache::load(path).size(), 2u);

  std::string bad_digest = text;
  bad_digest[bad_digest.find('d')] = 'X';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", ""},
      {"truncated record", text.substr(0, text.size() - 3)},
      {"other header", "zorv scan cache 9" + text.substr(text.find('\n'))},
      {"digest not hex", bad_digest},
      {"size not a number", std::string(text).replace(text.find(" 3 "), 3, " x ")},
  };
  for (const auto& [name, content] : cases) {
    std::filesystem::remove(path);
    if (name != "missing") writeFile(path, content);
    EXPECT_EQ(ScanCache::load(path).size(), 0u) << name;
  }
}

}  // namespace
}  // namespace zorv::snapshot
