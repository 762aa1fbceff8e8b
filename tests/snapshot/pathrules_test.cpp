#include "snapshot/pathrules.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace zorv::snapshot {
namespace {

// The message ValidatePath throws, or "" when the path is valid.
std::string pathError(std::string_view path, std::string_view target) {
  try {
    validatePath(path, target);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct PathCase {
  std::string path;
  std::string general;  // expected message with the general rules, "" = valid
  std::string windows;  // expected message with target "windows"
};

TEST(PathRulesTest, PathTable) {
  const std::string kNotNormal = " is not normalized and relative";
  const std::vector<PathCase> cases = {
      {"", R"(path "" is empty or not valid UTF-8)", R"(path "" is empty or not valid UTF-8)"},
      {"a\xff", R"(path "a\xff" is empty or not valid UTF-8)", R"(path "a\xff" is empty or not valid UTF-8)"},
      {"/etc/passwd", R"(path "/etc/passwd" is absolute or contains NUL)",
       R"(path "/etc/passwd" is absolute or contains NUL)"},
      {std::string("a\0b", 3), R"(path "a\x00b" is absolute or contains NUL)",
       R"(path "a\x00b" is absolute or contains NUL)"},
      {".", R"(path "." is not normalized and relative)", R"(path "." is not normalized and relative)"},
      {"..", R"(path ".." is not normalized and relative)", R"(path ".." is not normalized and relative)"},
      {"../x", R"(path "../x" is not normalized and relative)", R"(path "../x" is not normalized and relative)"},
      {"./x", R"(path "./x" is not normalized and relative)", R"(path "./x" is not normalized and relative)"},
      {"x/", R"(path "x/" is not normalized and relative)", R"(path "x/" is not normalized and relative)"},
      {"x//y", R"(path "x//y" is not normalized and relative)", R"(path "x//y" is not normalized and relative)"},
      {"x/../y", R"(path "x/../y" is not normalized and relative)", R"(path "x/../y" is not normalized and relative)"},
      {"a/./b", R"(path "a/./b" is not normalized and relative)", R"(path "a/./b" is not normalized and relative)"},
      {"x/..", R"(path "x/.." is not normalized and relative)", R"(path "x/.." is not normalized and relative)"},
      {"x/..y", "", ""},
      {"src/main.cpp", "", ""},
      {"docs/...", "",
       R"(path "docs/..." is not valid on Windows: segment "..." ends with a dot or space)"},
      {"name ", "", R"(path "name " is not valid on Windows: segment "name " ends with a dot or space)"},
      {"a:b", "", R"(path "a:b" is not valid on Windows: segment "a:b" contains a forbidden character)"},
      {"a\\b/c", "", R"(path "a\\b/c" is not valid on Windows: segment "a\\b" contains a forbidden character)"},
      {"dir/a\tb", "", R"(path "dir/a\tb" is not valid on Windows: segment "a\tb" contains a forbidden character)"},
      {"q?/x", "", R"(path "q?/x" is not valid on Windows: segment "q?" contains a forbidden character)"},
      {"dir/aux", "", R"(path "dir/aux" is not valid on Windows: segment "aux" is a reserved device name)"},
      {"dir/Aux.c", "", R"(path "dir/Aux.c" is not valid on Windows: segment "Aux.c" is a reserved device name)"},
      {"LPT9.txt", "", R"(path "LPT9.txt" is not valid on Windows: segment "LPT9.txt" is a reserved device name)"},
      {"con.txt/x", "", R"(path "con.txt/x" is not valid on Windows: segment "con.txt" is a reserved device name)"},
      {"Com1.log", "", R"(path "Com1.log" is not valid on Windows: segment "Com1.log" is a reserved device name)"},
      {"nul", "", R"(path "nul" is not valid on Windows: segment "nul" is a reserved device name)"},
      {"con.tar.gz", "", ""},
      {"COM0", "", ""},
      {"LPT10", "", ""},
      {"CONIN", "", ""},
      {"d\xc3\xa9j\xc3\xa0/\xe2\x82\xac", "", ""},
      // The first failing segment is reported, not a later one.
      {"a./b:c", "", R"(path "a./b:c" is not valid on Windows: segment "a." ends with a dot or space)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathError(c.path, ""), c.general) << c.path;
    EXPECT_EQ(pathError(c.path, "darwin"), c.general) << c.path;
    // Only the exact lower-case name selects the Windows rules.
    EXPECT_EQ(pathError(c.path, "Windows"), c.general) << c.path;
    EXPECT_EQ(pathError(c.path, "windows"), c.windows) << c.path;
  }
}

TEST(PathRulesTest, WindowsFailureKeepsSegmentCause) {
  try {
    validatePath("docs/...", "windows");
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_EQ(messageOf(e.cause()), R"(segment "..." ends with a dot or space)");
  }
}

Entry file(std::string path) { return Entry{std::move(path), "file", 0, "", false, ""}; }
Entry link(std::string path) { return Entry{std::move(path), "symlink", 1, "", false, "x"}; }

std::string entriesError(const std::vector<Entry>& entries, std::string_view target) {
  try {
    validateEntries(entries, target);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(PathRulesTest, EntriesTable) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string general;
    std::string windows;
  };
  Entry dir = file("d");
  dir.type = "dir";
  const std::vector<Case> cases = {
      {"empty", {}, "", ""},
      {"flat and nested", {file("a"), file("b/c"), link("b/d"), file("bc")}, "", ""},
      {"invalid path unprefixed", {file("a"), file("../x")}, R"(path "../x" is not normalized and relative)",
       R"(path "../x" is not normalized and relative)"},
      {"unsupported type", {dir}, R"(path "d" has unsupported type "dir")", R"(path "d" has unsupported type "dir")"},
      {"duplicate", {file("a"), link("a")}, R"(duplicate path "a")", R"(duplicate path "a")"},
      {"nested beneath", {file("a"), file("a/b")}, R"(path "a/b" is nested beneath file "a")",
       R"(path "a/b" is nested beneath file "a")"},
      {"nested beneath a link, nearest ancestor first", {link("a"), file("a/b"), file("a/b/c")},
       R"(path "a/b" is nested beneath file "a")", R"(path "a/b" is nested beneath file "a")"},
      {"deep nested beneath", {file("a/b"), file("a/b/c/d")}, R"(path "a/b/c/d" is nested beneath file "a/b")",
       R"(path "a/b/c/d" is nested beneath file "a/b")"},
      {"conflicts with", {file("a/b"), file("a")}, R"(path "a" conflicts with nested path "a/b")",
       R"(path "a" conflicts with nested path "a/b")"},
      {"prefix without slash is no conflict", {file("ab/c"), file("a")}, "", ""},
      {"case collision", {file("a"), file("A")}, "", R"(paths "a" and "A" collide on Windows)"},
      {"case collision non-ASCII", {file("x/\xc3\x89t\xc3\xa9"), file("x/\xc3\xa9T\xc3\x89")}, "",
       R"(paths "x/Été" and "x/éTÉ" collide on Windows)"},
      {"windows path rule", {file("ok"), file("aux.h")}, "",
       R"(path "aux.h" is not valid on Windows: segment "aux.h" is a reserved device name)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entriesError(c.entries, ""), c.general) << c.name;
    EXPECT_EQ(entriesError(c.entries, "windows"), c.windows) << c.name;
  }
}

}  // namespace
}  // namespace zorv::snapshot
