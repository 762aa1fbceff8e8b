#include "cli/skill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <re2/re2.h>

#include "cli/root.h"
#include "cli/schema.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "skills/skills.h"
#include "state/state.h"
#include "support/temp_env.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::runMain;
using testing::runShell;
using testing::shellQuote;
using testing::zorvBinary;
using zorv::testing::countPrefixed;
using zorv::testing::fileMode;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

const std::vector<std::string> kFiles{"SKILL.md", "agents/openai.yaml", "references/windows-control.md"};

RunResult run(const std::vector<std::string>& args) {
  auto root = newRootCommand();
  return runMain(*root, args);
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry below dir, links not followed: "file:<content>", "dir",
// "link:<target>" or "other".
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st)) out[rel] = "dir";
    else if (fs::is_regular_file(st)) out[rel] = "file:" + readFile(it->path().string());
    else out[rel] = "other";
  }
  return out;
}

// A bundle this program did not write, so a replacement is visible.
void writeOldBundle(const std::string& dest) {
  writeText(dest + "/SKILL.md", "old guide\n");
  writeText(dest + "/agents/openai.yaml", "old manifest\n");
}

int leftovers(const std::string& dir) { return countPrefixed(dir, ".zorv-skill-"); }

TEST(SkillShowTest, TextAndJSONCarryTheSameGuide) {
  std::string guide = skills::standalone();
  for (const auto& args : std::vector<std::vector<std::string>>{{"skill"}, {"skill", "show"}}) {
    auto text = run(args);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, guide);
    EXPECT_EQ(text.err, "");

    auto args_json = args;
    args_json.push_back("--json");
    auto js = run(args_json);
    ASSERT_EQ(js.code, 0) << js.err;
    ASSERT_EQ(js.out.back(), '\n');
    EXPECT_EQ(js.out.find('\n'), js.out.size() - 1) << "one line";
    // The guide is full of angle brackets; none survives unescaped.
    EXPECT_EQ(js.out.find_first_of("<>&"), std::string::npos);
    EXPECT_NE(js.out.find("\\u003c"), std::string::npos);
    Json doc = parseJson(js.out);
    EXPECT_EQ(doc.dump(), Json({{"content", text.out}, {"format", "markdown"}, {"name", "zorv-remote-development"}}).dump());
  }
}

TEST(SkillShowTest, ExtraArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"skill", "extra"}, "error: unknown command \"extra\" for \"zorv skill\"\n"},
      {{"skill", "show", "extra"}, "error: unknown command \"extra\" for \"zorv skill show\"\n"},
      {{"skill", "install", "extra"}, "error: unknown command \"extra\" for \"zorv skill install\"\n"},
      {{"skill", "export", "a", "b"}, "error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.error) << c.args.back();
  }
}

TEST(SkillExportTest, FreshFolderGetsTheThreeFilesByteExact) {
  TempDir dir;
  std::string root = dir / "a/b";
  std::string dest = root + "/zorv-remote-development";
  auto r = run({"skill", "export", root});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported zorv-remote-development at " + dest + " (3 files)\n");
  std::map<std::string, std::string> expected{{"agents", "dir"}, {"references", "dir"}};
  for (const auto& f : kFiles) expected[f] = "file:" + skills::readFile(f);
  EXPECT_EQ(tree(dest), expected);
  // The staging folder is renamed into place: owner-only at the top.
  EXPECT_EQ(fileMode(dest), 0700);
  EXPECT_EQ(fileMode(dest + "/agents"), 0755);
  EXPECT_EQ(fileMode(dest + "/SKILL.md"), 0644);
  EXPECT_EQ(leftovers(root), 0);

  TempDir other;
  auto js = run({"--json", "skill", "export", other.path()});
  ASSERT_EQ(js.code, 0) << js.err;
  EXPECT_EQ(js.out, R"({"name":"zorv-remote-development","destination":")" + other.path() +
                        R"(/zorv-remote-development","files":["SKILL.md","agents/openai.yaml",)"
                        R"("references/windows-control.md"],"overwritten":false})" "\n");
}

TEST(SkillExportTest, ModesFollowTheFileCreationMask) {
  TempDir dir;
  mode_t previous = ::umask(077);
  auto r = run({"skill", "export", dir / "out"});
  ::umask(previous);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string dest = dir / "out/zorv-remote-development";
  EXPECT_EQ(fileMode(dir / "out"), 0700);
  EXPECT_EQ(fileMode(dest), 0700);
  EXPECT_EQ(fileMode(dest + "/references"), 0700);
  EXPECT_EQ(fileMode(dest + "/references/windows-control.md"), 0600);
}

TEST(SkillExportTest, DefaultsToTheWorkingDirectory) {
  TempDir dir;
  auto r = runShell("cd " + shellQuote(dir.path()) + " && " + shellQuote(zorvBinary()) + " skill export");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported zorv-remote-development at " + dir.path() + "/zorv-remote-development (3 files)\n");
  EXPECT_EQ(readFile(dir / "zorv-remote-development/SKILL.md"), skills::readFile("SKILL.md"));
}

TEST(SkillExportTest, AnExistingBundleIsReplacedOnlyWithForce) {
  TempDir dir;
  std::string dest = dir / "zorv-remote-development";
  writeOldBundle(dest);
  auto before = tree(dest);

  auto refused = run({"skill", "export", dir.path()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: skill destination \"" + dest +
                             "\" already exists; use --force to replace a recognized bundle\n");
  EXPECT_EQ(tree(dest), before);

  auto replaced = run({"skill", "export", "--force", dir.path()});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "Replaced zorv-remote-development at " + dest + " (3 files)\n");
  for (const auto& f : kFiles) EXPECT_EQ(readFile(dest + "/" + f), skills::readFile(f)) << f;
  EXPECT_EQ(leftovers(dir.path()), 0);

  auto again = run({"--json", "skill", "export", "--force", dir.path()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(parseJson(again.out)["overwritten"], true);
}

TEST(SkillExportTest, ForceRefusesWhatIsNotARecognisedBundle) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dest)> setup;
    std::string error;
  } cases[] = {
      {"extra file", [](const std::string& d) { writeText(d + "/notes.txt", "mine"); },
       "existing skill bundle contains unexpected file \"notes.txt\"; refusing --force replacement"},
      {"extra file below", [](const std::string& d) { writeText(d + "/agents/extra.yaml", "mine"); },
       "existing skill bundle contains unexpected file \"agents/extra.yaml\"; refusing --force replacement"},
      {"symlink inside", [](const std::string& d) {
         fs::create_directories(d + "/references");
         fs::create_symlink("/etc/hostname", d + "/references/link.md");
       },
       "existing skill bundle contains symlink \"references/link.md\"; refusing --force replacement"},
      {"symlink in place of a file", [](const std::string& d) {
         fs::remove(d + "/SKILL.md");
         fs::create_symlink("/etc/hostname", d + "/SKILL.md");
       },
       "existing skill bundle contains symlink \"SKILL.md\"; refusing --force replacement"},
      {"unexpected directory", [](const std::string& d) { fs::create_directories(d + "/scripts"); },
       "existing skill bundle contains unexpected directory \"scripts\"; refusing --force replacement"},
      {"named pipe", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/agents/pipe").c_str(), 0600), 0); },
       "existing skill bundle contains non-regular file \"agents/pipe\"; refusing --force replacement"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string dest = dir / "zorv-remote-development";
    writeOldBundle(dest);
    c.setup(dest);
    auto before = tree(dest);
    auto r = run({"skill", "export", "--force", dir.path()});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.name;
    EXPECT_EQ(tree(dest), before) << c.name;
    EXPECT_EQ(leftovers(dir.path()), 0) << c.name;
  }
}

TEST(SkillExportTest, DestinationMustBeARealDirectoryEvenWithForce) {
  for (bool force : {false, true}) {
    TempDir dir;
    std::string dest = dir / "zorv-remote-development";
    // A valid bundle elsewhere, reached through a link at the destination.
    ASSERT_EQ(run({"skill", "export", dir / "elsewhere"}).code, 0);
    fs::create_symlink(dir / "elsewhere/zorv-remote-development", dest);
    auto before = tree(dir.path());
    std::vector<std::string> args{"skill", "export", dir.path()};
    if (force) args.push_back("--force");
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: skill destination \"" + dest + "\" is a symlink; refusing to replace it\n");
    EXPECT_EQ(tree(dir.path()), before);

    fs::remove(dest);
    writeText(dest, "a file");
    r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: skill destination \"" + dest + "\" exists and is not a directory\n");
    EXPECT_EQ(readFile(dest), "a file");
    EXPECT_EQ(leftovers(dir.path()), 0);
  }
}

TEST(SkillExportTest, PartialBundleIsReplaceable) {
  TempDir dir;
  std::string dest = dir / "zorv-remote-development";
  writeText(dest + "/SKILL.md", "old guide\n");
  auto r = run({"--json", "skill", "export", "--force", dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parseJson(r.out)["overwritten"], true);
  EXPECT_EQ(readFile(dest + "/references/windows-control.md"), skills::readFile("references/windows-control.md"));
}

// Real file operations except the steps a case makes fail.
class FailingOps : public state::RealFileOps {
 public:
  using RenameFilter = std::function<bool(const std::string& from, const std::string& to)>;
  explicit FailingOps(RenameFilter fail_rename, bool fail_write = false)
      : fail_rename_(std::move(fail_rename)), fail_write_(fail_write) {}
  void write(int fd, const std::string& name, std::string_view data) override {
    if (fail_write_) throw PathError("write", name, std::make_error_code(std::errc::no_space_on_device));
    RealFileOps::write(fd, name, data);
  }
  void rename(const std::string& from, const std::string& to) override {
    if (fail_rename_ && fail_rename_(from, to)) {
      throw PathError("rename", "/injected", std::make_error_code(std::errc::io_error));
    }
    RealFileOps::rename(from, to);
  }

 private:
  RenameFilter fail_rename_;
  bool fail_write_;
};

bool isBase(const std::string& path, const std::string& prefix) {
  return baseName(path).rfind(prefix, 0) == 0;
}

TEST(SkillSwapTest, AFailedStepLeavesThePreviousBundleExactly) {
  auto bundle_name = std::string(skills::kBundleName);
  struct Case {
    const char* name;
    FailingOps ops;
    std::string error;
  } cases[] = {
      {"staged write", FailingOps(nullptr, true), "write staged skill file \"SKILL.md\": write "},
      {"backup", FailingOps([&](const std::string& from, const std::string& to) {
         return baseName(from) == bundle_name && isBase(to, ".zorv-skill-backup-");
       }),
       "back up existing skill bundle: rename /injected: input/output error"},
      {"swap", FailingOps([&](const std::string& from, const std::string& to) {
         return isBase(from, ".zorv-skill-export-") && baseName(to) == bundle_name;
       }),
       "install skill bundle: rename /injected: input/output error"},
  };
  for (auto& c : cases) {
    TempDir dir;
    std::string dest = dir / bundle_name;
    writeOldBundle(dest);
    ::chmod(dest.c_str(), 0750);
    auto before = tree(dest);
    {
      state::ScopedFileOps scoped(c.ops);
      try {
        writeSkillBundle(dir.path(), true);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.name << ": " << e.what();
      }
    }
    EXPECT_EQ(tree(dest), before) << c.name;
    EXPECT_EQ(fileMode(dest), 0750) << c.name;
    EXPECT_EQ(leftovers(dir.path()), 0) << c.name;
  }
}

TEST(SkillSwapTest, AFailedRestoreSaysSoAndKeepsTheBackup) {
  auto bundle_name = std::string(skills::kBundleName);
  TempDir dir;
  std::string dest = dir / bundle_name;
  writeOldBundle(dest);
  auto before = tree(dest);
  FailingOps ops([&](const std::string&, const std::string& to) { return baseName(to) == bundle_name; });
  state::ScopedFileOps scoped(ops);
  try {
    writeSkillBundle(dir.path(), true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "install skill bundle: rename /injected: input/output error (also failed to restore previous bundle: "
              "rename /injected: input/output error)");
  }
  // The backup is the only copy of the previous bundle: it stays, whole.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(countPrefixed(dir.path(), ".zorv-skill-export-"), 0);
  ASSERT_EQ(countPrefixed(dir.path(), ".zorv-skill-backup-"), 1);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(tree(e.path().string()), before);
}

TEST(SkillSwapTest, UnusedSiblingPathIsFreeAndNumbered) {
  TempDir dir;
  std::string a = unusedSiblingPath(dir.path(), ".zorv-skill-backup-*");
  std::string b = unusedSiblingPath(dir.path(), ".zorv-skill-backup-*");
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(dirName(p), dir.path());
    EXPECT_TRUE(RE2::FullMatch(baseName(p), R"(\.zorv-skill-backup-[0-9]+)")) << p;
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST(SkillInstallTest, InstallsIntoTheCodexSkillsDirectory) {
  TempDir dir;
  ScopedEnv home("HOME", dir / "home");
  struct Case {
    const char* name;
    std::optional<std::string> codex_home;
    std::string skills_dir;
  } cases[] = {
      {"trimmed", "  " + dir.path() + "/ch \t", dir / "ch/skills"},
      {"unset", std::nullopt, dir / "home/.codex/skills"},
      {"blank", "  ", dir / "home/.codex/skills"},
  };
  for (const auto& c : cases) {
    ScopedEnv codex("CODEX_HOME", c.codex_home);
    std::string dest = c.skills_dir + "/zorv-remote-development";
    auto r = run({"skill", "install"});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "Installed zorv-remote-development for codex at " + dest + " (3 files)\n") << c.name;
    EXPECT_EQ(readFile(dest + "/agents/openai.yaml"), skills::readFile("agents/openai.yaml")) << c.name;

    auto again = run({"skill", "install", "--target", " Codex ", "--json", "--force"});
    ASSERT_EQ(again.code, 0) << c.name << ": " << again.err;
    EXPECT_EQ(again.out, R"({"name":"zorv-remote-development","destination":")" + dest +
                             R"(","files":["SKILL.md","agents/openai.yaml","references/windows-control.md"],)"
                             R"("overwritten":true,"target":"codex"})" "\n")
        << c.name;
    fs::remove_all(dest);
  }
}

TEST(SkillInstallTest, RelativeCodexHomeIsResolvedAgainstTheWorkingDirectory) {
  TempDir dir;
  std::string dest = dir / "work/rel/ch/skills/zorv-remote-development";
  fs::create_directories(dir / "work");
  auto r = runShell("cd " + shellQuote(dir / "work") + " && CODEX_HOME=' rel/ch ' " + shellQuote(zorvBinary()) +
                     " skill install");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed zorv-remote-development for codex at " + dest + " (3 files)\n");
  EXPECT_EQ(readFile(dest + "/SKILL.md"), skills::readFile("SKILL.md"));

  // A second install without --force changes nothing; the menu-bar app's
  // form with --force replaces.
  r = runShell("cd " + shellQuote(dir / "work") + " && CODEX_HOME=rel/ch " + shellQuote(zorvBinary()) +
                " skill install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: skill destination \"" + dest + "\" already exists; use --force to replace a recognized bundle\n");
  r = runShell("cd " + shellQuote(dir / "work") + " && CODEX_HOME=rel/ch " + shellQuote(zorvBinary()) +
                " skill install --target codex --force");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(leftovers(dir / "work/rel/ch/skills"), 0);
}

TEST(SkillInstallTest, OnlyCodexIsSupported) {
  TempDir dir;
  ScopedEnv codex("CODEX_HOME", dir.path());
  for (const char* target : {"claude", " Cursor ", ""}) {
    auto r = run({"skill", "install", "--target", target});
    EXPECT_EQ(r.code, 1) << target;
    EXPECT_EQ(r.err, std::string("error: unsupported skill target \"") + target + "\" (supported: codex)\n");
    auto js = run({"--json", "skill", "install", "--target", target});
    EXPECT_EQ(js.out, "");
    EXPECT_EQ(js.err, std::string(R"({"error":"unsupported skill target \")") + target +
                          R"j(\" (supported: codex)","type":"error"})j" "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "skills"));
}

}  // namespace
}  // namespace zorv::cli
