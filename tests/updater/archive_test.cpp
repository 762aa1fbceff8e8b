// The package check on ZIP archives written by the test: what a bundle may
// hold, the size bound, and links that lead out of the bundle directly or
// through other links.
#include "updater/archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/release_package.h"
#include "support/temp_env.h"

namespace zorv::updater {
namespace {

constexpr const char* kUnsafe = "update archive contains an unsafe path";
constexpr const char* kLeaves = "update archive symlink leaves the app";
constexpr const char* kTooBig = "update archive expands beyond 512 MiB";

using Entry = testing::ZipEntry;
using testing::writeZip;
Entry file(std::string name, std::uint64_t size = 4) { return testing::zipFile(std::move(name), size); }
Entry dir(std::string name) { return testing::zipDir(std::move(name)); }
Entry link(std::string name, std::string target) { return testing::zipLink(std::move(name), std::move(target)); }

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

}  // namespace
}  // namespace zorv::updater
