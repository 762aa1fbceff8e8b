#include "menubar/process_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace zorv::menubar {
namespace {

using zorv::testing::eventually;
using zorv::testing::TempDir;

constexpr const char* kShell = "/bin/sh";

CommandOutput sh(const std::string& script) { return ProcessCommandRunner().execute(kShell, {"-c", script}); }

TEST(MenubarCommandText, ReplacesInvalidUtf8AndTrimsWhiteSpaceAndLineBreaks) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"\n\n  hello world \n\t\r\n", "hello world"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xff\n", "\xEF\xBF\xBD"},
      {"\xC2\xA0no-break\xE2\x80\xA8", "no-break"},
      {"line one\n\nline two", "line one\n\nline two"},
      {" \n\t", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandText(c.bytes), c.text) << c.bytes;
}

TEST(MenubarCommandRunner, ReturnsStatusAndBothStreamsInTheOrderWritten) {
  struct Case {
    const char* script;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"echo one; echo two >&2; echo three", 0, "one\ntwo\nthree"},
      {"echo '{\"error\":\"x\",\"type\":\"error\"}' >&2; exit 1", 1, R"({"error":"x","type":"error"})"},
      {"printf 'a\\377b\\n\\n'; exit 3", 3, "a\xEF\xBF\xBD" "b"},
      {"kill -TERM $$", 15, ""},
  };
  for (const auto& c : cases) {
    auto out = sh(c.script);
    EXPECT_EQ(out.status, c.status) << c.script;
    EXPECT_EQ(out.output, c.output) << c.script;
  }
}

TEST(MenubarCommandRunner, ReadsOutputLargerThanAPipeBuffer) {
  // 1 MiB on each stream, far beyond a pipe's 64 KiB.
  auto out = sh("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(out.status, 0);
  ASSERT_EQ(out.output.size(), 2u * 1048576);
  EXPECT_EQ(out.output.find_first_not_of('a'), 1048576u);
  EXPECT_EQ(out.output.back(), 'b');
}

TEST(MenubarCommandRunner, ProgramThatCannotStartGivesMinusOneAndWhy) {
  TempDir dir;
  auto out = ProcessCommandRunner().execute(dir / "missing-zorv", {"--json", "parent", "status"});
  EXPECT_EQ(out.status, -1);
  EXPECT_NE(out.output.find(dir / "missing-zorv"), std::string::npos) << out.output;
}

TEST(MenubarCommandRunner, PassesTheGivenEnvironment) {
  auto out = ProcessCommandRunner(std::vector<std::string>{"MENUBAR_PROBE=yes"})
                 .execute(kShell, {"-c", "echo \"$MENUBAR_PROBE\""});
  EXPECT_EQ(out.output, "yes");
}

// What a launched process reported when it ended.
struct Exit {
  std::atomic<int> status{-100};
  std::atomic<int> calls{0};
  std::function<void(int)> handler() {
    return [this](int s) {
      status = s;
      ++calls;
    };
  }
};

TEST(MenubarProcessLauncher, AppendsBothStreamsToTheLogFileAndKeepsWhatWasThere) {
  TempDir dir;
  std::string log = dir / "parent.log";
  std::ofstream(log) << "earlier line\n";
  Exit exit;
  ChildProcessLauncher launcher;
  auto p = launcher.launch({kShell, {"-c", "echo started; echo '{\"level\":\"INFO\"}' >&2; exit 1"}, log},
                           exit.handler());
  EXPECT_GT(p->pid(), 0);
  ASSERT_TRUE(eventually([&] { return exit.calls == 1; }));
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(readFile(log), "earlier line\nstarted\n{\"level\":\"INFO\"}\n");

  // A missing log file is created.
  std::filesystem::remove(log);
  Exit again;
  launcher.launch({kShell, {"-c", "echo second"}, log}, again.handler());
  ASSERT_TRUE(eventually([&] { return again.calls == 1; }));
  EXPECT_EQ(readFile(log), "second\n");
}

TEST(MenubarProcessLauncher, TerminateSendsSigtermAndIsHarmlessAfterTheEnd) {
  Exit exit;
  auto p = ChildProcessLauncher().launch({kShell, {"-c", "exec sleep 120"}, ""}, exit.handler());
  p->terminate();
  ASSERT_TRUE(eventually([&] { return exit.calls == 1; }));
  EXPECT_EQ(exit.status, 15);
  p->terminate();
  EXPECT_EQ(exit.calls, 1);
}

TEST(MenubarProcessLauncher, DestroyingTheLauncherEndsAndWaitsForWhatItStarted) {
  Exit running;
  Exit ended;
  std::shared_ptr<LaunchedProcess> p;
  {
    ChildProcessLauncher launcher;
    p = launcher.launch({kShell, {"-c", "exec sleep infinity"}, ""}, running.handler());
    launcher.launch({kShell, {"-c", "exit 0"}, ""}, ended.handler());
    ASSERT_TRUE(eventually([&] { return ended.calls == 1; }));
  }
  EXPECT_EQ(running.calls, 1);
  EXPECT_EQ(running.status, 15);
}

TEST(MenubarProcessLauncher, UnopenableLogStillStartsAndAMissingProgramThrows) {
  TempDir dir;
  Exit exit;
  ChildProcessLauncher launcher;
  launcher.launch({kShell, {"-c", "exit 4"}, dir / "no/such/folder/parent.log"}, exit.handler());
  ASSERT_TRUE(eventually([&] { return exit.calls == 1; }));
  EXPECT_EQ(exit.status, 4);
  EXPECT_THROW(launcher.launch({dir / "missing", {}, ""}, exit.handler()), Error);
}

}  // namespace
}  // namespace zorv::menubar
