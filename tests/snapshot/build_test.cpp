#include "snapshot/build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

#include "core/crypto.h"
#include "core/fs.h"
#include "snapshot/build_internal.h"
#include "testrepo.h"

namespace zorv::snapshot {
namespace {

using testing::FilesIn;
using testing::RawArchive;
using testing::ReadRawArchive;
using testing::TempDir;
using testing::TestRepo;

std::vector<std::string> member_names(const RawArchive& ra) {
  std::vector<std::string> names;
  for (const auto& m : ra.members) names.push_back(m.name);
  return names;
}

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Path);
  return out;
}

const Entry& entry(const Manifest& m, const std::string& path) {
  for (const auto& e : m.Entries) {
    if (e.Path == path) return e;
  }
  throw std::runtime_error("no entry " + path);
}

TEST(SnapshotBuildTest, FullArchiveLayoutHeadersAndManifest) {
  TestRepo repo;
  const std::string long_dir = "deep/" + std::string(120, 'd');
  const std::string long_path = long_dir + "/" + std::string(170, 'f');
  const std::string unicode = "docs/\xc3\x9c" "n\xc3\xaf" "code.txt";
  repo.Write(".gitignore", "*.log\n");
  repo.Write("README.md", "hello\n");
  repo.Write("bin/tool", "#!/bin/sh\necho tool\n", 0644);
  repo.Write("empty", "");
  repo.Write(unicode, "unicode\n");
  repo.Symlink("link", "missing/target");
  repo.Git("add -A && git update-index --chmod=+x bin/tool && git commit -q -m init");
  repo.Write("run.sh", "#!/bin/sh\n", 0700);
  repo.Write("debug.log", "ignored\n");
  repo.Write(long_path, "long\n");

  TempDir out;
  const std::string out_dir = out / "nested/out";
  auto result = BuildWithOptions(repo.root(), out_dir, {});

  // The archive file: private, named by pattern, described exactly by the result.
  struct stat st;
  ASSERT_EQ(::stat(out_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(FilesIn(out_dir).size(), 1u);
  EXPECT_TRUE(std::regex_match(FilesIn(out_dir)[0], std::regex(R"(zorv-snapshot-.+\.tar\.gz)")));
  EXPECT_EQ(result.Path, out_dir + "/" + FilesIn(out_dir)[0]);
  ASSERT_EQ(::stat(result.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = read_file(result.Path);
  EXPECT_EQ(result.Size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(result.SHA256, sha256_hex(bytes));
  EXPECT_EQ(result.SnapshotID, result.Manifest.SnapshotID);

  RawArchive ra = ReadRawArchive(result.Path);
  // gzip: deflate, no flags (so no name or comment), mtime 0, XFL 0 = level 6.
  EXPECT_EQ(ra.gzip_header.substr(0, 9), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00", 9));
  // One gzip member that ends the file: its trailer holds the tar length.
  std::uint32_t isize = 0;
  for (int i = 3; i >= 0; --i) isize = isize * 256 + static_cast<unsigned char>(bytes[bytes.size() - 4 + i]);
  EXPECT_EQ(isize, static_cast<std::uint32_t>(ra.tar.size()));
  EXPECT_EQ(ra.zero_blocks_at_end, 2);
  EXPECT_TRUE(ra.only_zeros_after_members);

  EXPECT_EQ(member_names(ra),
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
        EXPECT_EQ(m.content, read_file(repo.path(m.name.substr(6))));
      }
    }
  }
  EXPECT_EQ(ra.members.back().content, EncodeManifest(result.Manifest));

  const Manifest& m = result.Manifest;
  EXPECT_EQ(DecodeManifest(ra.members.back().content), m);
  EXPECT_EQ(m.Version, 2);
  EXPECT_TRUE(std::regex_match(m.SnapshotID, std::regex("[A-Za-z0-9_-]{24}")));
  EXPECT_TRUE(m.Full);
  EXPECT_EQ(m.BaseSnapshotID, "");
  EXPECT_FALSE(m.TrackedOnly);
  EXPECT_EQ(m.TrackedFiles, 6);
  EXPECT_EQ(m.UntrackedFiles, 2);
  EXPECT_EQ(m.ExplicitFiles, 0);
  EXPECT_LE(Time::now() - m.CreatedAt, std::chrono::minutes(1));
  EXPECT_EQ(m.Changes, m.Entries);
  EXPECT_TRUE(m.Removals.empty());
  EXPECT_EQ(entry(m, "bin/tool"), (Entry{"bin/tool", "file", 20, sha256_hex("#!/bin/sh\necho tool\n"), true, ""}));
  EXPECT_EQ(entry(m, "empty"), (Entry{"empty", "file", 0, sha256_hex(""), false, ""}));
  EXPECT_EQ(entry(m, "link"), (Entry{"link", "symlink", 14, sha256_hex("missing/target"), false, "missing/target"}));
  EXPECT_TRUE(entry(m, "run.sh").Executable);
  EXPECT_FALSE(entry(m, "README.md").Executable);
}

TEST(SnapshotBuildTest, EmptyTreeAndUnchangedDeltaHoldOnlyTheManifest) {
  TestRepo empty;
  TempDir out;
  auto r = BuildWithOptions(empty.root(), out.path(), {});
  RawArchive ra = ReadRawArchive(r.Path);
  EXPECT_EQ(member_names(ra), std::vector<std::string>{"meta/manifest.json"});
  std::string json = ra.members[0].content;
  EXPECT_NE(json.find(R"("full":true,"tracked_files":0,"untracked_files":0,"explicit_files":0,)"), std::string::npos);
  EXPECT_NE(json.find(R"("entries":[],"changes":null})"), std::string::npos) << json;

  TestRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Symlink("l", "a.txt");
  repo.Commit();
  repo.Write("u.txt", "untracked\n");
  auto full = BuildWithOptions(repo.root(), out.path(), {});
  auto delta = BuildDeltaWithOptions(repo.root(), out.path(), full.Manifest, {});
  ra = ReadRawArchive(delta.Path);
  EXPECT_EQ(member_names(ra), std::vector<std::string>{"meta/manifest.json"});
  json = ra.members[0].content;
  EXPECT_NE(json.find(R"("base_snapshot_id":")" + full.SnapshotID + R"(","full":false,)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"("changes":null})")) << json;
  EXPECT_FALSE(delta.Manifest.Full);
  EXPECT_EQ(delta.Manifest.BaseSnapshotID, full.SnapshotID);
  EXPECT_TRUE(delta.Manifest.Changes.empty());
  EXPECT_TRUE(delta.Manifest.Removals.empty());
  // Same tree, new identity.
  EXPECT_EQ(delta.Manifest.Entries, full.Manifest.Entries);
  EXPECT_NE(delta.SnapshotID, full.SnapshotID);
  EXPECT_NE(delta.SHA256, full.SHA256);
  EXPECT_NE(delta.Path, full.Path);
  EXPECT_EQ(FilesIn(out.path()).size(), 3u);
}

TEST(SnapshotBuildTest, DeltaReportsChangesRemovalsAndExecutableBitOnlyChanges) {
  TestRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Write("b.txt", "b\n");
  repo.Write("same.txt", "same\n");
  repo.Write("tool.sh", "#!/bin/sh\n");
  repo.Symlink("l", "a.txt");
  repo.Commit();
  repo.Write("u.sh", "#!/bin/sh\n", 0644);
  TempDir out;
  auto full = BuildWithOptions(repo.root(), out.path(), {});

  std::filesystem::remove(repo.path("b.txt"));           // tracked, deleted from the work tree only
  repo.Git("update-index --chmod=+x tool.sh");            // Git mode only
  ::chmod(repo.path("u.sh").c_str(), 0755);               // permission bits only
  repo.Write("a.txt", "A\n");                             // same size, other bytes
  repo.Write("n.txt", "new\n");
  repo.Symlink("l", "same.txt");
  auto delta = BuildDeltaWithOptions(repo.root(), out.path(), full.Manifest, {});

  const Manifest& m = delta.Manifest;
  EXPECT_EQ(paths_of(m.Entries), (std::vector<std::string>{"a.txt", "l", "n.txt", "same.txt", "tool.sh", "u.sh"}));
  EXPECT_EQ(paths_of(m.Changes), (std::vector<std::string>{"a.txt", "l", "n.txt", "tool.sh", "u.sh"}));
  EXPECT_EQ(m.Removals, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(entry(m, "tool.sh").Executable);
  EXPECT_TRUE(entry(m, "u.sh").Executable);

  RawArchive ra = ReadRawArchive(delta.Path);
  EXPECT_EQ(member_names(ra), (std::vector<std::string>{"files/a.txt", "files/l", "files/n.txt", "files/tool.sh",
                                                        "files/u.sh", "meta/manifest.json"}));
  EXPECT_EQ(ra.members[3].mode, 0755u);
  EXPECT_EQ(ra.members[3].content, "#!/bin/sh\n");
  EXPECT_EQ(ra.members[1].linkname, "same.txt");
  EXPECT_NE(ra.members.back().content.find(R"("removals":["b.txt"]})"), std::string::npos);

  // Only the executable flag back to off is again a change.
  repo.Git("update-index --chmod=-x tool.sh");
  auto again = BuildDeltaWithOptions(repo.root(), out.path(), m, {});
  EXPECT_EQ(paths_of(again.Manifest.Changes), std::vector<std::string>{"tool.sh"});
  EXPECT_EQ(ReadRawArchive(again.Path).members[0].mode, 0644u);
}

TEST(SnapshotBuildTest, RefusesUnusableDeltaBase) {
  TestRepo repo;
  TempDir out;
  auto full = BuildWithOptions(repo.root(), out.path(), {});
  auto message = [&](Manifest base) {
    try {
      BuildDeltaWithOptions(repo.root(), out / "delta", base, {});
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  Manifest v1 = full.Manifest;
  v1.Version = 1;
  EXPECT_EQ(message(v1), "delta base manifest is invalid");
  Manifest no_id = full.Manifest;
  no_id.SnapshotID.clear();
  EXPECT_EQ(message(no_id), "delta base manifest is invalid");
  Manifest bad_path = full.Manifest;
  bad_path.Entries.push_back(Entry{"../x", "file", 0, sha256_hex(""), false, ""});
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
    for (int j = 0; body.size() < 60000 + 997 * static_cast<size_t>(i); ++j) body += std::to_string(j * i) + line;
    repo.Write("src/f" + std::to_string(i) + ".cpp", body);
  }
  repo.Symlink("link", "src/f0.cpp");
  repo.Commit();
  repo.Write("untracked.txt", "untracked\n");

  auto pinned = [](Manifest& m) {
    m.SnapshotID = "AAAAAAAAAAAAAAAAAAAAAAAA";
    m.CreatedAt = Time::parse_rfc3339("2026-01-02T03:04:05Z");
  };
  TempDir out;
  std::vector<std::string> archives;
  for (unsigned workers : {1u, 8u, 3u}) {
    BuildOptions opts;
    opts.workers = workers;
    archives.push_back(build(repo.root(), out / std::to_string(workers), nullptr, opts, {}, pinned).Path);
  }
  std::string first = read_file(archives[0]);
  EXPECT_GT(first.size(), 8u * 1024);
  for (size_t i = 1; i < archives.size(); ++i) EXPECT_EQ(read_file(archives[i]), first) << archives[i];

  testing::Sh(out.path(), "gzip -t '" + archives[1] + "'");
  std::string listed = testing::Sh(out.path(), "tar tzf '" + archives[1] + "'");
  EXPECT_NE(listed.find("files/src/f23.cpp\n"), std::string::npos);
  EXPECT_NE(listed.find("files/untracked.txt\n"), std::string::npos);
  EXPECT_NE(listed.find("meta/manifest.json\n"), std::string::npos);
  RawArchive ra = ReadRawArchive(archives[1]);
  EXPECT_EQ(ra.members.size(), 27u);
  EXPECT_EQ(ra.members[5].content, read_file(repo.path(ra.members[5].name.substr(6))));
}

// Changes made between the scan and the writing of the archive.
TEST(SnapshotBuildTest, ChangedWhileSnapshottingLeavesNoArchive) {
  struct Case {
    std::string name;
    std::function<void(const TestRepo&, const TempDir& ext)> change;
    std::string message;  // with {root} and {ext} standing for the folders
  };
  const std::vector<Case> cases = {
      {"tracked rewritten, same length", [](auto& r, auto&) { r.Write("t.txt", "TRACKED\n"); },
       R"(snapshot source "{root}/t.txt" for "t.txt" changed while snapshotting)"},
      {"tracked grew", [](auto& r, auto&) { r.Write("t.txt", "tracked\nmore\n"); },
       R"(snapshot source "{root}/t.txt" for "t.txt" changed while snapshotting)"},
      {"tracked shrank", [](auto& r, auto&) { r.Write("t.txt", "tra"); },
       R"(read snapshot source "{root}/t.txt" for "t.txt": EOF)"},
      {"tracked removed",
       [](auto& r, auto&) { std::filesystem::remove(r.path("t.txt")); },
       R"(open snapshot source "{root}/t.txt" for "t.txt": open {root}/t.txt: no such file or directory)"},
      {"tracked replaced by a link", [](auto& r, auto&) { r.Symlink("t.txt", "u.sh"); },
       R"(snapshot source "{root}/t.txt" for "t.txt" changed type or executable mode while snapshotting)"},
      {"untracked lost its execute bit", [](auto& r, auto&) { ::chmod(r.path("u.sh").c_str(), 0644); },
       R"(snapshot source "{root}/u.sh" for "u.sh" changed type or executable mode while snapshotting)"},
      {"tracked link retargeted", [](auto& r, auto&) { r.Symlink("tl", "u.sh"); },
       R"(snapshot symlink source "{root}/tl" for "tl" changed while snapshotting)"},
      {"included file replaced by a link", [](auto&, auto& ext) {
         std::filesystem::remove(ext / "inc/f");
         std::filesystem::create_symlink("g", ext / "inc/f");
       },
       R"(snapshot source "{ext}/inc/f" for "vendor/f" changed from a regular file)"},
      {"included link replaced by a file", [](auto&, auto& ext) { testing::WriteFile(ext / "inc/l", "g"); },
       R"(snapshot source "{ext}/inc/l" for "vendor/l" changed from a symlink)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    TempDir ext, out;
    repo.Write("a.txt", "first member\n");
    repo.Write("t.txt", "tracked\n");
    repo.Symlink("tl", "t.txt");
    repo.Commit();
    repo.Write("u.sh", "#!/bin/sh\n", 0755);
    testing::WriteFile(ext / "inc/f", "included\n");
    std::filesystem::create_symlink("f", ext / "inc/l");
    BuildOptions opts;
    opts.Includes = {{ext / "inc", "vendor"}};
    std::string want = std::regex_replace(std::regex_replace(c.message, std::regex(R"(\{root\})"), repo.root()),
                                          std::regex(R"(\{ext\})"), ext.path());
    try {
      build(repo.root(), out.path(), nullptr, opts, [&](const auto&) { c.change(repo, ext); });
      ADD_FAILURE() << "build succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
    EXPECT_TRUE(FilesIn(out.path()).empty());
  }
}

// A small archive stays in the compressor until the close, so a file that
// takes no bytes at all fails when the gzip stream is ended: that close is
// the one to name.
TEST(SnapshotBuildTest, FileThatTakesNoBytesFailsTheGzipClose) {
  TestRepo repo;
  repo.Write("a.txt", "hello\n");
  repo.Git("add -A && git commit -q -m init");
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
      BuildWithOptions(repo.root(), out / "out", {});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(failure.rfind("close gzip archive: write " + out / "out", 0), 0u) << failure;
  EXPECT_NE(failure.find(": file too large"), std::string::npos) << failure;
  EXPECT_TRUE(FilesIn(out / "out").empty());
}

}  // namespace
}  // namespace zorv::snapshot
