// The package check on ZIP archives written by the test: what a bundle may
// hold, the size bound, and links that lead out of the bundle directly or
// through other links.
#include "updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace zorv::updater {
namespace {

constexpr const char* kUnsafe = "update archive contains an unsafe path";
constexpr const char* kLeaves = "update archive symlink leaves the app";
constexpr const char* kTooBig = "update archive expands beyond 512 MiB";

struct Entry {
  enum Kind { kFile, kDir, kLink } kind = kFile;
  std::string name;
  std::uint64_t size = 0;  // files: that many zero bytes
  std::string target;      // links
};
Entry file(std::string name, std::uint64_t size = 4) { return {Entry::kFile, std::move(name), size, ""}; }
Entry dir(std::string name) { return {Entry::kDir, std::move(name), 0, ""}; }
Entry link(std::string name, std::string target) { return {Entry::kLink, std::move(name), 0, std::move(target)}; }

// Writes the entries in order as a deflated ZIP archive.
void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=1");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  std::string zeros(1 << 20, '\0');
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.size));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Entry::kLink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0755);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    for (std::uint64_t left = e.kind == Entry::kFile ? e.size : 0; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
      left -= n;
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

const std::string kApp = "ZORV Parent.app";

TEST(ValidateAppArchiveTest, RefusesWhatLeavesTheBundle) {
  testing::TempDir tmp;
  const std::vector<Entry> bundle = {dir(kApp + "/"), dir(kApp + "/Contents/"), file(kApp + "/Contents/Info.plist"),
                                     file(kApp + "/Contents/Resources/zorv", 1000)};
  auto plus = [&](std::vector<Entry> more) {
    auto all = bundle;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string fw = kApp + "/Contents/Frameworks/Sparkle.framework";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;  // empty: passes
  } cases[] = {
      {"the bundle and its contents", bundle, ""},
      {"a dot element and a doubled slash", plus({file(kApp + "/./Contents//MacOS/x")}), ""},
      {"a top-level __MACOSX folder", plus({dir("__MACOSX/")}), kUnsafe},
      {"climbing out with ..", plus({file(kApp + "/../evil")}), kUnsafe},
      {"an absolute name", plus({file("/" + kApp + "/Contents/x")}), kUnsafe},
      {"a backslash", plus({file(kApp + "/Contents\\x")}), kUnsafe},
      {"a name that merely begins with the bundle's", plus({file(kApp + "x/Contents/y")}), kUnsafe},
      {"a link to a sibling inside a framework", plus({link(fw + "/Current", "Versions/A"),
                                                       link(fw + "/Versions/Current", "A")}), ""},
      {"a link up out of the bundle", plus({link(kApp + "/Contents/up", "../../x")}), kLeaves},
      {"an absolute link", plus({link(kApp + "/Contents/abs", "/etc/passwd")}), kLeaves},
      {"a link to the bundle itself", plus({link(kApp + "/self", ".")}), kLeaves},
      {"a link with a backslash", plus({link(kApp + "/Contents/b", "..\\x")}), kLeaves},
      {"a link target of 4096 bytes inside", plus({link(kApp + "/Contents/long", std::string(4094, 'a') + "/b")}), ""},
      {"a link target of 4097 bytes", plus({link(kApp + "/Contents/long", std::string(4095, 'a') + "/b")}), kLeaves},
      // Each step stays inside when read lexically; followed, the chain
      // climbs from Contents to the bundle and then out of it.
      {"a link chain that escapes",
       plus({link(kApp + "/Contents/Frameworks/up", ".."), link(kApp + "/Contents/out", "Frameworks/up/../../x")}),
       kLeaves},
      {"a link chain that stays", plus({link(kApp + "/Contents/Frameworks/up", ".."),
                                        link(kApp + "/Contents/in", "Frameworks/up/Resources")}),
       ""},
      {"an entry written through an earlier link",
       plus({link(kApp + "/Contents/Plugins", "Resources"), file(kApp + "/Contents/Plugins/x")}), kUnsafe},
      {"the first offender decides", plus({link(kApp + "/Contents/abs", "/x"), file("outside")}), kLeaves},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = tmp / "package.zip";
    writeZip(zip, c.entries);
    EXPECT_EQ(testing::message([&] { validateAppArchive(zip); }), c.error.empty() ? "<no error>" : c.error);
  }
}

TEST(ValidateAppArchiveTest, DeclaredSizesAreBoundedAt512MiB) {
  testing::TempDir tmp;
  std::string zip = tmp / "package.zip";
  writeZip(zip, {dir(kApp + "/"), file(kApp + "/a", kMaxArchiveExpandedBytes - 10), file(kApp + "/b", 10)});
  EXPECT_EQ(testing::message([&] { validateAppArchive(zip); }), "<no error>");
  writeZip(zip, {dir(kApp + "/"), file(kApp + "/a", kMaxArchiveExpandedBytes - 10), file(kApp + "/b", 11)});
  EXPECT_EQ(testing::message([&] { validateAppArchive(zip); }), kTooBig);
}

TEST(ValidateAppArchiveTest, AFileThatIsNotAZipFailsWithTheReadersError) {
  testing::TempDir tmp;
  std::string path = tmp / "package.zip";
  std::ofstream(path) << "this is not a zip archive";
  std::string error = testing::message([&] { validateAppArchive(path); });
  EXPECT_NE(error, "<no error>");
  EXPECT_NE(error, kUnsafe);
  EXPECT_EQ(testing::message([&] { validateAppArchive(tmp / "missing.zip"); }).empty(), false);
}

TEST(CleanPathTest, CleansLexically) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."},         {"a//b/./c/", "a/b/c"}, {"a/../..", ".."}, {"/../a", "/a"},
               {"a/b/../../..", ".."}, {"./", "."},       {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorv::updater
