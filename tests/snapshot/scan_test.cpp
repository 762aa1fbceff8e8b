#include "snapshot/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/testrepo.h"

namespace zorv::snapshot {
namespace {

using testing::TempDir;
using testing::TestRepo;
using testing::writeFile;

// "path kind type[ x]" per entry, one line each.
std::string describe(const std::vector<SourceEntry>& entries) {
  std::string out;
  for (const auto& s : entries) {
    out += s.entry.path + " " + s.kind + " " + s.entry.type + (s.entry.executable ? " x" : "") + "\n";
  }
  return out;
}

struct ScanCase {
  std::string name;
  // Prepares the repository (already holding a committed a.txt) and the
  // folder ext outside it, and returns the options.
  std::function<BuildOptions(const TestRepo&, const TempDir& ext)> setup;
  std::string want;  // describe() of the result, or "error: <message>"; {root} and {ext} are replaced
};

TEST(SnapshotScanTest, Table) {
  const std::vector<ScanCase> cases = {
      {"deleted tracked and ignored files are absent",
       [](auto& r, auto&) {
         r.write(".gitignore", "*.log\n");
         r.write("gone.txt", "x");
         r.commit();
         std::filesystem::remove(r.path("gone.txt"));
         r.write("debug.log", "ignored");
         return BuildOptions{};
       },
       ".gitignore tracked file\na.txt tracked file\n"},
      {"executable from Git mode or any execute bit",
       [](auto& r, auto&) {
         r.write("t.sh", "t", 0644);
         r.git("add t.sh && git update-index --chmod=+x t.sh");
         r.write("noexec.sh", "n", 0755);
         r.git("add noexec.sh && git update-index --chmod=-x noexec.sh");
         r.write("u1", "u", 0744);
         r.write("u2", "u", 0641);
         r.write("u3", "u", 0640);
         return BuildOptions{};
       },
       "a.txt tracked file\nnoexec.sh tracked file\nt.sh tracked file x\nu1 untracked file x\n"
       "u2 untracked file x\nu3 untracked file\n"},
      {"tracked link held as a plain file keeps its link",
       [](auto& r, auto&) {
         r.symlink("l", "a.txt");
         r.commit();
         std::filesystem::remove(r.path("l"));
         r.write("l", "a.txt");
         return BuildOptions{};
       },
       "a.txt tracked file\nl tracked symlink\n"},
      {"unresolved merge stage",
       [](auto& r, auto&) {
         std::string blob = r.git("hash-object -w a.txt");
         blob.pop_back();
         r.git("update-index --index-info <<'EOF'\n0 " + std::string(40, '0') + "\tc.txt\n100644 " + blob +
               " 1\tc.txt\n100644 " + blob + " 2\tc.txt\nEOF");
         r.write("c.txt", "conflict");
         return BuildOptions{};
       },
       R"(error: tracked path "c.txt" has unresolved merge stage "1")"},
      {"submodule",
       [](auto& r, auto&) {
         std::string head = r.git("rev-parse HEAD");
         head.pop_back();
         std::filesystem::create_directory(r.path("sub"));
         r.git("update-index --add --cacheinfo 160000," + head + ",sub");
         return BuildOptions{};
       },
       R"(error: tracked submodule "sub" is unsupported; sync its contents separately)"},
      {"tracked file that became a directory",
       [](auto& r, auto&) {
         std::filesystem::remove(r.path("a.txt"));
         r.write("a.txt/inner", "x");
         return BuildOptions{};
       },
       R"(error: tracked path "a.txt" is not a regular file)"},
      {"tracked-only leaves untracked files out but scans includes",
       [](auto& r, auto& ext) {
         r.write("u.txt", "u");
         writeFile(ext / "tool", "x", 0755);
         std::filesystem::create_symlink("tool", ext / "tool-link");
         BuildOptions o;
         o.tracked_only = true;
         o.includes = {{ext / "tool", "bin/tool"}, {ext / "tool-link", "bin/link"}, {ext / "missing", "m"}};
         return o;
       },
       "a.txt tracked file\nbin/link explicit symlink\nbin/tool explicit file x\n"},
      {"untracked, tracked and included paths come out in one order",
       [](auto& r, auto& ext) {
         r.write("0.txt", "u");
         r.write("z.txt", "u");
         writeFile(ext / "c", "x");
         writeFile(ext / "a", "x");
         writeFile(ext / "b", "x");
         BuildOptions o;
         o.includes = {{ext / "c", "0/c"}, {ext / "a", "0/a"}, {ext / "b", "0/b"}, {ext / "a", "b.txt"}};
         return o;
       },
       "0.txt untracked file\n0/a explicit file\n0/b explicit file\n0/c explicit file\na.txt tracked file\n"
       "b.txt explicit file\nz.txt untracked file\n"},
      {"relative include source",
       [](auto&, auto&) {
         BuildOptions o;
         o.includes = {{"rel/x", "x"}};
         return o;
       },
       R"(error: included source "rel/x" is not absolute)"},
      {"include destination with .git metadata",
       [](auto&, auto& ext) {
         BuildOptions o;
         o.includes = {{ext.path(), "vendor/.Git/x"}};
         return o;
       },
       R"(error: included destination "vendor/.Git/x" contains forbidden .git metadata)"},
      {"include destination invalid on Windows",
       [](auto&, auto& ext) {
         BuildOptions o;
         o.includes = {{ext.path(), "a:b"}};
         return o;
       },
       R"(error: invalid included destination: path "a:b" is not valid on Windows: segment "a:b" contains a forbidden character)"},
      {"included directory skips .git in any case",
       [](auto&, auto& ext) {
         writeFile(ext / "d/.git/config", "x");
         writeFile(ext / "d/.GIT", "x");
         writeFile(ext / "d/sub/.Git/HEAD", "x");
         writeFile(ext / "d/sub/ok.c", "x");
         BuildOptions o;
         o.includes = {{ext / "d", "vendor"}};
         return o;
       },
       "a.txt tracked file\nvendor/sub/ok.c explicit file\n"},
      {"included directory with a reserved device name",
       [](auto&, auto& ext) {
         writeFile(ext / "d/.git/config", "x");
         writeFile(ext / "d/aux.txt", "x");
         BuildOptions o;
         o.includes = {{ext / "d", "vendor"}};
         return o;
       },
       R"(error: scan included directory "{ext}/d": invalid included destination: path "vendor/aux.txt" is not )"
       R"(valid on Windows: segment "aux.txt" is a reserved device name)"},
      {"included directory with a pipe",
       [](auto&, auto& ext) {
         std::filesystem::create_directories(ext / "d");
         ::mkfifo((ext / "d/pipe").c_str(), 0644);
         BuildOptions o;
         o.includes = {{ext / "d", "vendor"}};
         return o;
       },
       R"(error: scan included directory "{ext}/d": snapshot source "{ext}/d/pipe" is not a regular file or symlink)"},
      {"include of the tracked file itself is dropped",
       [](auto& r, auto&) {
         BuildOptions o;
         o.includes = {{r.root() + "/./a.txt", "a.txt"}};
         return o;
       },
       "a.txt tracked file\n"},
      {"include from elsewhere onto a tracked path",
       [](auto&, auto& ext) {
         writeFile(ext / "a.txt", "x");
         BuildOptions o;
         o.includes = {{ext / "a.txt", "a.txt"}};
         return o;
       },
       R"(error: included source "{ext}/a.txt" maps to tracked or included destination "a.txt" already supplied by )"
       R"("{root}/a.txt")"},
      {"included and tracked paths that differ in case",
       [](auto& r, auto& ext) {
         r.write("Readme", "x");
         r.commit();
         writeFile(ext / "README", "x");
         BuildOptions o;
         o.includes = {{ext / "README", "README"}};
         return o;
       },
       R"(error: snapshot destinations "README" and "Readme" collide case-insensitively)"},
      {"tracked and untracked paths that differ in case pass",
       [](auto& r, auto&) {
         r.write("Readme", "x");
         r.commit();
         r.write("README", "y");
         return BuildOptions{};
       },
       "README untracked file\nReadme tracked file\na.txt tracked file\n"},
      {"exclusions filter included destinations only, in any case",
       [](auto& r, auto& ext) {
         r.write("vendor/cache/z", "tracked");
         r.commit();
         writeFile(ext / "v/x", "x");
         writeFile(ext / "v/cache/y", "y");
         writeFile(ext / "v/cache/sub/w", "w");
         writeFile(ext / "v/cachet", "c");
         writeFile(ext / "c", "c");
         BuildOptions o;
         o.includes = {{ext / "v", "vendor"}, {ext / "c", "Vendor/Cache"}};
         o.excludes = {"VENDOR/Cache"};
         return o;
       },
       "a.txt tracked file\nvendor/cache/z tracked file\nvendor/cachet explicit file\nvendor/x explicit file\n"},
      {"included file beneath a tracked file",
       [](auto&, auto& ext) {
         writeFile(ext / "f", "x");
         BuildOptions o;
         o.includes = {{ext / "f", "a.txt/inner"}};
         return o;
       },
       R"(error: validate combined snapshot paths: path "a.txt/inner" is nested beneath file "a.txt")"},
      {"Git listing fails outside a repository",
       [](auto& r, auto&) {
         std::filesystem::remove_all(r.path(".git"));
         return BuildOptions{};
       },
       "error: list Git tracked files: fatal: not a git repository"},
      {"cancelled build",
       [](auto&, auto&) {
         BuildOptions o;
         o.context = Context::background().child();
         o.context->cancel();
         return o;
       },
       "error: list Git tracked files: Git file scan interrupted; check parent access to the repository: "
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    TempDir ext;
    repo.write("a.txt", "a\n");
    repo.commit();
    BuildOptions opts = c.setup(repo, ext);
    std::string want = std::regex_replace(std::regex_replace(c.want, std::regex(R"(\{root\})"), repo.root()),
                                          std::regex(R"(\{ext\})"), ext.path());
    std::string got;
    try {
      got = describe(scanWorkspace(repo.root(), opts));
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    if (c.name == "Git listing fails outside a repository") {
      EXPECT_TRUE(got.starts_with(want)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(SnapshotScanTest, IsExcludedIgnoresCaseAndNeedsWholeSegments) {
  const std::vector<std::string> ex = {"vendor/cache", "\xc3\x89tude"};
  EXPECT_TRUE(isExcluded("vendor/cache", ex));
  EXPECT_TRUE(isExcluded("Vendor/CACHE/x/y", ex));
  EXPECT_TRUE(isExcluded("\xc3\xa9TUDE/a", ex));
  EXPECT_FALSE(isExcluded("vendor/cached", ex));
  EXPECT_FALSE(isExcluded("vendor", ex));
}

}  // namespace
}  // namespace zorv::snapshot
