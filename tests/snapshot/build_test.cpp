#include "snapshot/build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "core/crypto.h"
#include "core/fs.h"
#include "snapshot/build_internal.h"
#include "snapshot/gzip.h"
#include "support/testrepo.h"

namespace zorv::snapshot {
namespace {

using testing::filesIn;
using testing::RawArchive;
using testing::readRawArchive;
using testing::TempDir;
using testing::TestRepo;

std::vector<std::string> memberNames(const RawArchive& ra) {
  std::vector<std::string> names;
  for (const auto& m : ra.members) names.push_back(m.name);
  return names;
}

std::vector<std::string> pathsOf(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

const Entry& entry(const Manifest& m, const std::string& path) {
  for (const auto& e : m.entries) {
    if (e.path == path) return e;
  }
  throw std::runtime_error("no entry " + path);
}

TEST(SnapshotBuildTest, FullArchiveLayoutHeadersAndManifest) {
  TestRepo repo;
  const std::string long_dir = "deep/" + std::string(120, 'd');
  const std::string long_path = long_dir + "/" + std::string(170, 'f');
  const std::string unicode = "docs/\xc3\x9c" "n\xc3\xaf" "code.txt";
  repo.write(".gitignore", "*.log\n");
  repo.write("README.md", "hello\n");
  repo.write("bin/tool", "#!/bin/sh\necho tool\n", 0644);
  repo.write("empty", "");
  repo.write(unicode, "unicode\n");
  repo.symlink("link", "missing/target");
  repo.git("add -A && git update-index --chmod=+x bin/tool && git commit -q -m init");
  repo.write("run.sh", "#!/bin/sh\n", 0700);
  repo.write("debug.log", "ignored\n");
  repo.write(long_path, "long\n");

  TempDir out;
  const std::string out_dir = out / "nested/out";
  auto result = buildWithOptions(repo.root(), out_dir, {});

  // The archive file: private, named by pattern, described exactly by the result.
  struct stat st;
  ASSERT_EQ(::stat(out_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(filesIn(out_dir).size(), 1u);
  EXPECT_TRUE(std::regex_match(filesIn(out_dir)[0], std::regex(R"(zorv-snapshot-.+\.tar\.gz)")));
  EXPECT_EQ(result.path, out_dir + "/" + filesIn(out_dir)[0]);
  ASSERT_EQ(::stat(result.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = readFile(result.path);
  EXPECT_EQ(result.size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(result.sha256, sha256Hex(bytes));
  EXPECT_EQ(result.snapshot_id, result.manifest.snapshot_id);

  RawArchive ra = readRawArchive(result.path);
  // gzip: deflate, only the extra field (the block index; so no name or
  // comment), mtime 0, XFL 0 = level 6.
  EXPECT_EQ(ra.gzip_header.substr(0, 9), std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00", 9));
  // One gzip member that ends the file: its trailer holds the tar length.
  std::uint32_t isize = 0;
  for (int i = 3; i >= 0; --i) isize = isize * 256 + static_cast<unsigned char>(bytes[bytes.size() - 4 + i]);
  EXPECT_EQ(isize, static_cast<std::uint32_t>(ra.tar.size()));
  EXPECT_EQ(ra.zero_blocks_at_end, 2);
  EXPECT_TRUE(ra.only_zeros_after_members);

  EXPECT_EQ(memberNames(ra),
            (std::vector<std::string>{"files/.gitignore", "files/README.md", "files/bin/tool", "files/" + long_path,
                                      "files/" + unicode, "files/empty", "files/link", "files/run.sh",
                                      "meta/manifest.json"}));
  const std::map<std::string, std::uint32_t> modes = {{"files/bin/tool", 0755}, {"files/run.sh", 0755},
                                                      {"files/link", 0777}, {"meta/manifest.json", 0600}};
  for (const auto& m : ra.members) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.magic, std::string("ustar\0", 6));
    EXPECT_EQ(m.version, "00");
    EXPECT_EQ(m.mode, modes.count(m.name) ? modes.at(m.name) : 0644u);
    EXPECT_EQ(m.uid, 0u);
    EXPECT_EQ(m.gid, 0u);
    EXPECT_EQ(m.mtime, 0u);
    EXPECT_EQ(m.uname, "");
    EXPECT_EQ(m.gname, "");
    // PAX records only where ustar cannot hold the name, and then only the path.
    if (m.name == "files/" + long_path || m.name == "files/" + unicode) {
      EXPECT_EQ(m.pax, (std::map<std::string, std::string>{{"path", m.name}}));
    } else {
      EXPECT_TRUE(m.pax.empty());
    }
    if (m.name == "files/link") {
      EXPECT_EQ(m.type, '2');
      EXPECT_EQ(m.size, 0u);
      EXPECT_EQ(m.linkname, "missing/target");
    } else {
      EXPECT_EQ(m.type, '0');
      EXPECT_EQ(m.linkname, "");
      if (m.name != "meta/manifest.json") {
        EXPECT_EQ(m.content, readFile(repo.path(m.name.substr(6))));
      }
    }
  }
  EXPECT_EQ(ra.members.back().content, encodeManifest(result.manifest));

  const Manifest& m = result.manifest;
  EXPECT_EQ(decodeManifest(ra.members.back().content), m);
  EXPECT_EQ(m.version, 2);
  EXPECT_TRUE(std::regex_match(m.snapshot_id, std::regex("[A-Za-z0-9_-]{24}")));
  EXPECT_TRUE(m.full);
  EXPECT_EQ(m.base_snapshot_id, "");
  EXPECT_FALSE(m.tracked_only);
  EXPECT_EQ(m.tracked_files, 6);
  EXPECT_EQ(m.untracked_files, 2);
  EXPECT_EQ(m.explicit_files, 0);
  EXPECT_LE(Time::now() - m.created_at, std::chrono::minutes(1));
  EXPECT_EQ(m.changes, m.entries);
  EXPECT_TRUE(m.removals.empty());
  EXPECT_EQ(entry(m, "bin/tool"), (Entry{"bin/tool", "file", 20, sha256Hex("#!/bin/sh\necho tool\n"), true, ""}));
  EXPECT_EQ(entry(m, "empty"), (Entry{"empty", "file", 0, sha256Hex(""), false, ""}));
  EXPECT_EQ(entry(m, "link"), (Entry{"link", "symlink", 14, sha256Hex("missing/target"), false, "missing/target"}));
  EXPECT_TRUE(entry(m, "run.sh").executable);
  EXPECT_FALSE(entry(m, "README.md").executable);
}

TEST(SnapshotBuildTest, EmptyTreeAndUnchangedDeltaHoldOnlyTheManifest) {
  TestRepo empty;
  TempDir out;
  auto r = buildWithOptions(empty.root(), out.path(), {});
  RawArchive ra = readRawArchive(r.path);
  EXPECT_EQ(memberNames(ra), std::vector<std::string>{"meta/manifest.json"});
  std::string json = ra.members[0].content;
  EXPECT_NE(json.find(R"("full":true,"tracked_files":0,"untracked_files":0,"explicit_files":0,)"), std::string::npos);
  EXPECT_NE(json.find(R"("entries":[],"changes":null})"), std::string::npos) << json;

  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.symlink("l", "a.txt");
  repo.commit();
  repo.write("u.txt", "untracked\n");
  auto full = buildWithOptions(repo.root(), out.path(), {});
  auto delta = buildDeltaWithOptions(repo.root(), out.path(), full.manifest, {});
  ra = readRawArchive(delta.path);
  EXPECT_EQ(memberNames(ra), std::vector<std::string>{"meta/manifest.json"});
  json = ra.members[0].content;
  EXPECT_NE(json.find(R"("base_snapshot_id":")" + full.snapshot_id + R"(","full":false,)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"("changes":null})")) << json;
  EXPECT_FALSE(delta.manifest.full);
  EXPECT_EQ(delta.manifest.base_snapshot_id, full.snapshot_id);
  EXPECT_TRUE(delta.manifest.changes.empty());
  EXPECT_TRUE(delta.manifest.removals.empty());
  // Same tree, new identity.
  EXPECT_EQ(delta.manifest.entries, full.manifest.entries);
  EXPECT_NE(delta.snapshot_id, full.snapshot_id);
  EXPECT_NE(delta.sha256, full.sha256);
  EXPECT_NE(delta.path, full.path);
  EXPECT_EQ(filesIn(out.path()).size(), 3u);
}

TEST(SnapshotBuildTest, DeltaReportsChangesRemovalsAndExecutableBitOnlyChanges) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.write("same.txt", "same\n");
  repo.write("tool.sh", "#!/bin/sh\n");
  repo.symlink("l", "a.txt");
  repo.commit();
  repo.write("u.sh", "#!/bin/sh\n", 0644);
  TempDir out;
  auto full = buildWithOptions(repo.root(), out.path(), {});

  std::filesystem::remove(repo.path("b.txt"));           // tracked, deleted from the work tree only
  repo.git("update-index --chmod=+x tool.sh");            // Git mode only
  ::chmod(repo.path("u.sh").c_str(), 0755);               // permission bits only
  repo.write("a.txt", "A\n");                             // same size, other bytes
  repo.write("n.txt", "new\n");
  repo.symlink("l", "same.txt");
  auto delta = buildDeltaWithOptions(repo.root(), out.path(), full.manifest, {});

  const Manifest& m = delta.manifest;
  EXPECT_EQ(pathsOf(m.entries), (std::vector<std::string>{"a.txt", "l", "n.txt", "same.txt", "tool.sh", "u.sh"}));
  EXPECT_EQ(pathsOf(m.changes), (std::vector<std::string>{"a.txt", "l", "n.txt", "tool.sh", "u.sh"}));
  EXPECT_EQ(m.removals, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(entry(m, "tool.sh").executable);
  EXPECT_TRUE(entry(m, "u.sh").executable);

  RawArchive ra = readRawArchive(delta.path);
  EXPECT_EQ(memberNames(ra), (std::vector<std::string>{"files/a.txt", "files/l", "files/n.txt", "files/tool.sh",
                                                        "files/u.sh", "meta/manifest.json"}));
  EXPECT_EQ(ra.members[3].mode, 0755u);
  EXPECT_EQ(ra.members[3].content, "#!/bin/sh\n");
  EXPECT_EQ(ra.members[1].linkname, "same.txt");
  EXPECT_NE(ra.members.back().content.find(R"("removals":["b.txt"]})"), std::string::npos);

  // A base in any order gives the same delta: removals sorted, changes in
  // the order of the tree, including paths before and after all of it.
  auto reversed = full.manifest;
  std::reverse(reversed.entries.begin(), reversed.entries.end());
  auto widened = full.manifest;
  widened.entries.insert(widened.entries.begin(), Entry{"0.txt", "file", 1, std::string(64, '0'), false, ""});
  widened.entries.push_back(Entry{"zz/z.txt", "file", 1, std::string(64, '0'), false, ""});
  auto widened_reversed = widened;
  std::reverse(widened_reversed.entries.begin(), widened_reversed.entries.end());
  struct BaseCase {
    std::string name;
    Manifest base;
    std::vector<std::string> removals;
  };
  for (const auto& c : std::vector<BaseCase>{{"reversed", reversed, {"b.txt"}},
                                             {"widened", widened, {"0.txt", "b.txt", "zz/z.txt"}},
                                             {"widened, reversed", widened_reversed, {"0.txt", "b.txt", "zz/z.txt"}}}) {
    auto other = buildDeltaWithOptions(repo.root(), out.path(), c.base, {});
    EXPECT_EQ(pathsOf(other.manifest.changes), pathsOf(m.changes)) << c.name;
    EXPECT_EQ(other.manifest.removals, c.removals) << c.name;
  }

  // Only the executable flag back to off is again a change.
  repo.git("update-index --chmod=-x tool.sh");
  auto again = buildDeltaWithOptions(repo.root(), out.path(), m, {});
  EXPECT_EQ(pathsOf(again.manifest.changes), std::vector<std::string>{"tool.sh"});
  EXPECT_EQ(readRawArchive(again.path).members[0].mode, 0644u);
}

TEST(SnapshotBuildTest, RefusesUnusableDeltaBase) {
  TestRepo repo;
  TempDir out;
  auto full = buildWithOptions(repo.root(), out.path(), {});
  auto message = [&](Manifest base) {
    try {
      buildDeltaWithOptions(repo.root(), out / "delta", base, {});
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  Manifest v1 = full.manifest;
  v1.version = 1;
  EXPECT_EQ(message(v1), "delta base manifest is invalid");
  Manifest no_id = full.manifest;
  no_id.snapshot_id.clear();
  EXPECT_EQ(message(no_id), "delta base manifest is invalid");
  Manifest bad_path = full.manifest;
  bad_path.entries.push_back(Entry{"../x", "file", 0, sha256Hex(""), false, ""});
  EXPECT_EQ(message(bad_path), R"(validate delta base manifest: path "../x" is not normalized and relative)");
  EXPECT_FALSE(std::filesystem::exists(out / "delta"));
}
// The deflate workers change the speed of a build, never its bytes; and the
// result is an archive the standard tools read.
TEST(SnapshotBuildTest, SameArchiveBytesWhateverTheWorkerCount) {
  TestRepo repo;
  // Enough text over several files to fill many compression blocks, and
  // files that repeat each other across block boundaries.
  std::string line = "int value_" + std::string(40, 'x') + " = compute(alpha, beta);\n";
  for (int i = 0; i < 24; ++i) {
    std::string body;
    for (int j = 0; body.size() < 250000 + 997 * static_cast<size_t>(i); ++j) body += std::to_string(j * i) + line;
    repo.write("src/f" + std::to_string(i) + ".cpp", body);
  }
  repo.symlink("link", "src/f0.cpp");
  repo.commit();
  repo.write("untracked.txt", "untracked\n");

  auto pinned = [](Manifest& m) {
    m.snapshot_id = "AAAAAAAAAAAAAAAAAAAAAAAA";
    m.created_at = Time::parseRfc3339("2026-01-02T03:04:05Z");
  };
  TempDir out;
  std::vector<std::string> archives;
  for (unsigned workers : {1u, 8u, 3u}) {
    BuildOptions opts;
    opts.workers = workers;
    archives.push_back(build(repo.root(), out / std::to_string(workers), nullptr, opts, {}, pinned).path);
  }
  std::string first = readFile(archives[0]);
  EXPECT_GT(first.size(), 8u * 1024);
  EXPECT_GT(readRawArchive(archives[0]).tar.size(), 4 * kGzipBlockSize);
  for (size_t i = 1; i < archives.size(); ++i) EXPECT_EQ(readFile(archives[i]), first) << archives[i];

  testing::sh(out.path(), "gzip -t '" + archives[1] + "'");
  std::string listed = testing::sh(out.path(), "tar tzf '" + archives[1] + "'");
  EXPECT_NE(listed.find("files/src/f23.cpp\n"), std::string::npos);
  EXPECT_NE(listed.find("files/untracked.txt\n"), std::string::npos);
  EXPECT_NE(listed.find("meta/manifest.json\n"), std::string::npos);
  RawArchive ra = readRawArchive(archives[1]);
  EXPECT_EQ(ra.members.size(), 27u);
  EXPECT_EQ(ra.members[5].content, readFile(repo.path(ra.members[5].name.substr(6))));
}

// Changes made between the scan and the writing of the archive.
TEST(SnapshotBuildTest, ChangedWhileSnapshottingLeavesNoArchive) {
  struct Case {
    std::string name;
    std::function<void(const TestRepo&, const TempDir& ext)> change;
    std::string message;  // with {root} and {ext} standing for the folders
  };
  const std::vector<Case> cases = {
      {"tracked rewritten, same length", [](auto& r, auto&) { r.write("t.txt", "TRACKED\n"); },
       R"(snapshot source "{root}/t.txt" for "t.txt" changed while snapshotting)"},
      {"tracked grew", [](auto& r, auto&) { r.write("t.txt", "tracked\nmore\n"); },
       R"(snapshot source "{root}/t.txt" for "t.txt" changed while snapshotting)"},
      {"tracked shrank", [](auto& r, auto&) { r.write("t.txt", "tra"); },
       R"(read snapshot source "{root}/t.txt" for "t.txt": EOF)"},
      {"tracked removed",
       [](auto& r, auto&) { std::filesystem::remove(r.path("t.txt")); },
       R"(open snapshot source "{root}/t.txt" for "t.txt": open {root}/t.txt: no such file or directory)"},
      {"tracked replaced by a link", [](auto& r, auto&) { r.symlink("t.txt", "u.sh"); },
       R"(snapshot source "{root}/t.txt" for "t.txt" changed type or executable mode while snapshotting)"},
      {"untracked lost its execute bit", [](auto& r, auto&) { ::chmod(r.path("u.sh").c_str(), 0644); },
       R"(snapshot source "{root}/u.sh" for "u.sh" changed type or executable mode while snapshotting)"},
      {"tracked link retargeted", [](auto& r, auto&) { r.symlink("tl", "u.sh"); },
       R"(snapshot symlink source "{root}/tl" for "tl" changed while snapshotting)"},
      {"included file replaced by a link", [](auto&, auto& ext) {
         std::filesystem::remove(ext / "inc/f");
         std::filesystem::create_symlink("g", ext / "inc/f");
       },
       R"(snapshot source "{ext}/inc/f" for "vendor/f" changed from a regular file)"},
      {"included link replaced by a file", [](auto&, auto& ext) { testing::writeFile(ext / "inc/l", "g"); },
       R"(snapshot source "{ext}/inc/l" for "vendor/l" changed from a symlink)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    TempDir ext, out;
    repo.write("a.txt", "first member\n");
    repo.write("t.txt", "tracked\n");
    repo.symlink("tl", "t.txt");
    repo.commit();
    repo.write("u.sh", "#!/bin/sh\n", 0755);
    testing::writeFile(ext / "inc/f", "included\n");
    std::filesystem::create_symlink("f", ext / "inc/l");
    BuildOptions opts;
    opts.includes = {{ext / "inc", "vendor"}};
    std::string want = std::regex_replace(std::regex_replace(c.message, std::regex(R"(\{root\})"), repo.root()),
                                          std::regex(R"(\{ext\})"), ext.path());
    try {
      build(repo.root(), out.path(), nullptr, opts, [&](const auto&) { c.change(repo, ext); });
      ADD_FAILURE() << "build succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
    EXPECT_TRUE(filesIn(out.path()).empty());
  }
}

// A small archive stays in the compressor until the close, so a file that
// takes no bytes at all fails when the gzip stream is ended: that close is
// the one to name.
TEST(SnapshotBuildTest, FileThatTakesNoBytesFailsTheGzipClose) {
  TestRepo repo;
  repo.write("a.txt", "hello\n");
  repo.git("add -A && git commit -q -m init");
  TempDir out;
  std::string failure;
  {
    // No write may make a regular file larger than 0 bytes (EFBIG, with the
    // signal ignored), until the old limit is back.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = old_limit;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    try {
      buildWithOptions(repo.root(), out / "out", {});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(failure.rfind("close gzip archive: write " + out / "out", 0), 0u) << failure;
  EXPECT_NE(failure.find(": file too large"), std::string::npos) << failure;
  EXPECT_TRUE(filesIn(out / "out").empty());
}

}  // namespace
}  // namespace zorv::snapshot
