#include "remoteexec/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/error.h"
#include "core/path.h"
#include "core/process.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::remoteexec {
namespace {

std::string errorOf(const Options& o) {
  try {
    buildCommand(o);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(BuildCommandTest, ModesAndConflicts) {
  std::string ls = lookPath("ls");
  std::string py;
  ASSERT_NO_THROW(py = resolveRuntime("python").path);

  struct Case {
    const char* name;
    Options opts;
    std::vector<std::string> argv;
    std::string shell, runtime;
  };
  std::vector<Case> ok = {
      {"direct ignores shell", {.argv = {"ls", "-l"}, .shell = "powershell"}, {ls, "-l"}, "", ""},
      {"stdin script", {.use_stdin = true}, {"/bin/sh", "-s"}, "sh", ""},
      {"shell command keeps text", {.command = " echo hi "}, {"/bin/sh", "-c", " echo hi "}, "sh", ""},
      {"auto shell", {.command = "echo hi", .shell = "auto"}, {"/bin/sh", "-c", "echo hi"}, "sh", ""},
      {"runtime ignores command and shell",
       {.command = "x", .shell = "cmd", .runtime = "python", .use_stdin = true},
       {py, "-"},
       "",
       "python"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    BuiltCommand b = buildCommand(c.opts);
    EXPECT_EQ(b.argv, c.argv);
    EXPECT_EQ(b.path, c.argv[0]);
    EXPECT_EQ(b.shell, c.shell);
    EXPECT_EQ(b.runtime, c.runtime);
  }

  const std::string conflict = "direct arguments cannot be combined with a shell command, runtime, or stdin script";
  struct Bad {
    Options opts;
    std::string message;
  };
  std::vector<Bad> bad = {
      {{.argv = {"ls"}, .use_stdin = true}, conflict},
      {{.command = "echo", .argv = {"ls"}}, conflict},
      {{.argv = {"ls"}, .runtime = "node"}, conflict},
      {{.runtime = "ruby"}, "runtime execution requires --stdin"},
      {{.runtime = "ruby", .use_stdin = true}, "unsupported runtime \"ruby\"; use node or python"},
      {{.runtime = "Python", .use_stdin = true}, "unsupported runtime \"Python\"; use node or python"},
      {{.command = "   "}, "command is required"},
      {{.command = "   ", .shell = "bash"}, "command is required"},
      {{.command = "echo", .shell = "bash"}, "unsupported shell \"bash\"; use auto, powershell, cmd, or sh"},
      {{.command = "echo", .shell = "SH"}, "unsupported shell \"SH\"; use auto, powershell, cmd, or sh"},
      {{.shell = "zsh", .use_stdin = true}, "unsupported shell \"zsh\"; use auto, powershell, cmd, or sh"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(errorOf(c.opts), c.message);
  }
  EXPECT_EQ(errorOf({.argv = {"zorv-no-such-program"}}),
            "find executable \"zorv-no-such-program\": exec: \"zorv-no-such-program\": executable file not found "
            "in $PATH");
  EXPECT_EQ(errorOf({.argv = {"/nonexistent/prog"}}),
            "find executable \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory");
}

// PowerShell and cmd.exe do not exist here: fake programs on a PATH of our
// own show which candidates are tried, in which order, with which arguments.
TEST(BuildCommandTest, WindowsShellsAndRuntimesFromPath) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", dir.path());

  EXPECT_EQ(errorOf({.command = "dir", .shell = "powershell"}), "PowerShell was not found");
  EXPECT_EQ(errorOf({.command = "dir", .shell = "cmd"}), "cmd.exe was not found");
  EXPECT_EQ(errorOf({.runtime = "node", .use_stdin = true}), "Node.js was not found on the child");
  EXPECT_EQ(errorOf({.runtime = "python", .use_stdin = true}), "Python was not found on the child");
  EXPECT_EQ(availableRuntimes(), std::vector<std::string>{});
  // A candidate that is not executable does not count.
  testing::writeFile(dir / "pwsh", "");
  EXPECT_EQ(errorOf({.command = "dir", .shell = "powershell"}), "PowerShell was not found");

  std::string pwsh = testing::writeScript(dir / "powershell", "");
  EXPECT_EQ(resolveShell("powershell"),
            (Resolved{"powershell", pwsh, {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"}}));
  std::string pwsh_exe = testing::writeScript(dir / "pwsh.exe", "");
  EXPECT_EQ(resolveShell("powershell").path, pwsh_exe);
  BuiltCommand b = buildCommand({.command = "Get-Date", .shell = "powershell"});
  EXPECT_EQ(b.argv, (std::vector<std::string>{pwsh_exe, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                              "Get-Date"}));
  b = buildCommand({.shell = "powershell", .use_stdin = true});
  EXPECT_EQ(b.argv,
            (std::vector<std::string>{
                pwsh_exe, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                "$ErrorActionPreference = 'Stop'; [Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false); "
                "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); & "
                "([scriptblock]::Create([Console]::In.ReadToEnd()))"}));
  EXPECT_EQ(b.shell, "powershell");

  std::string cmd = testing::writeScript(dir / "cmd.exe", "");
  b = buildCommand({.command = "dir /b", .shell = "cmd"});
  EXPECT_EQ(b.argv, (std::vector<std::string>{cmd, "/D", "/S", "/C", "dir /b"}));
  EXPECT_EQ(b.shell, "cmd");
  b = buildCommand({.shell = "cmd", .use_stdin = true});
  EXPECT_EQ(b.argv, (std::vector<std::string>{cmd, "/D", "/Q"}));

  // With only python3, "python" runs it with "-" and is reported once.
  std::string python3 = testing::writeScript(dir / "python3", "");
  EXPECT_EQ(availableRuntimes(), std::vector<std::string>{"python"});
  EXPECT_EQ(buildCommand({.runtime = "python", .use_stdin = true}).argv, (std::vector<std::string>{python3, "-"}));
  testing::writeScript(dir / "python", "");
  testing::writeScript(dir / "node", "");
  EXPECT_EQ(availableRuntimes(), (std::vector<std::string>{"node", "python"}));
  EXPECT_EQ(availableShells(), std::vector<std::string>{"sh"});
}

TEST(BuildCommandTest, RelativePathEntriesAreNotSearched) {
  testing::TempDir dir;
  testing::writeScript(dir / "bin/zorv-fake-tool", "");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    testing::ScopedEnv path("PATH", "bin::.");
    EXPECT_THROW(lookPath("zorv-fake-tool"), Error);
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST(WorkingDirectoryTest, Table) {
  const std::string ws = "/srv/ws/w";
  struct Case {
    std::string cwd;
    bool allow_absolute;
    std::string want;  // a result, or the error message
  };
  const std::string escapes = "command working directory escapes the workspace";
  std::vector<Case> cases = {
      {"", false, ws},
      {".", false, ws},
      {"a/../b", false, ws + "/b"},
      {"a//b/./c/", false, ws + "/a/b/c"},
      {"../x", false, escapes},
      {"..", false, escapes},
      {"a/../../x", false, escapes},
      {"..x", false, ws + "/..x"},
      {"../w", false, ws},
      {"../w/sub", false, ws + "/sub"},
      {"../ww", false, escapes},
      {"/tmp", false, "command working directory must be relative to the workspace"},
      {"/tmp", true, "/tmp"},
      {"/tmp/../var", true, "/var"},
      {"//etc/./", true, "/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    std::string got;
    try {
      got = resolveWorkingDirectory(ws, c.cwd, c.allow_absolute);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }

  char cur[4096];
  ASSERT_NE(::getcwd(cur, sizeof cur), nullptr);
  EXPECT_EQ(resolveWorkingDirectory("rel/./ws", "x", false), cleanPath(std::string(cur) + "/rel/ws/x"));
  EXPECT_EQ(resolveWorkingDirectory("/", "x", false), "/x");
  EXPECT_EQ(resolveWorkingDirectory("/", "..", false), "/");
}

}  // namespace
}  // namespace zorv::remoteexec
