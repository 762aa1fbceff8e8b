#include "cli/completion.h"

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/root.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using testing::runMain;
using testing::runShell;
using testing::shellQuote;
using testing::zorvBinary;

TEST(CompletionTest, CandidatesFollowTheTree) {
  auto root = newBareRootCommand();
  root->add(newSchemaCommand());
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
    int directive;
  } cases[] = {
      {{""}, {"completion", "help", "schema"}, kCompDirectiveNoFileComp},
      {{"sc"}, {"schema"}, kCompDirectiveNoFileComp},
      {{"--json", "sc"}, {"schema"}, kCompDirectiveNoFileComp},
      {{"--log-level", "debug", "c"}, {"completion"}, kCompDirectiveNoFileComp},
      {{"completion", "ba"}, {"bash"}, kCompDirectiveNoFileComp},
      {{"completion", "bash", "--no"}, {"--no-descriptions"}, kCompDirectiveNoFileComp},
      {{"schema", "--log-"}, {"--log-format", "--log-level"}, kCompDirectiveNoFileComp},
      // A flag value and an argument leave the choice to the shell.
      {{"--log-level", ""}, {}, 0},
      {{"help", "schema", ""}, {}, 0},
  };
  for (const auto& c : cases) {
    Completion got = completeWords(*root, c.words, false);
    EXPECT_EQ(got.candidates, c.want) << c.words.back();
    EXPECT_EQ(got.directive, c.directive) << c.words.back();
  }
  Completion described = completeWords(*root, {"sch"}, true);
  EXPECT_EQ(described.candidates,
            std::vector<std::string>{"schema\tDescribe this binary's commands and flags as JSON"});
}

TEST(CompletionTest, RequestCommandAnswersAndStaysHidden) {
  auto root = newBareRootCommand();
  root->add(newSchemaCommand());
  auto r = runMain(*root, {"__completeNoDesc", "completion", ""});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "bash\nfish\npowershell\nzsh\n:4\n");
  r = runMain(*root, {});
  EXPECT_EQ(r.out.find("__complete"), std::string::npos);
}

TEST(CompletionTest, ScriptsNameTheProgram) {
  auto root = newBareRootCommand();
  root->add(newSchemaCommand());
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = runMain(*root, {"completion", shell});
    EXPECT_EQ(r.code, 0) << shell;
    EXPECT_NE(r.out.find("zorv"), std::string::npos) << shell;
    EXPECT_NE(r.out.find(" __complete"), std::string::npos) << shell;
  }
  auto r = runMain(*root, {"completion", "zsh", "--no-descriptions"});
  EXPECT_NE(r.out.find("__completeNoDesc"), std::string::npos);
}

// bash sources the real program's script and completes a subcommand with it.
TEST(CompletionTest, BashCompletesThroughTheRealProgram) {
  std::string dir = std::string(ZORV_BINARY_DIR);
  std::string script =
      "PATH=" + shellQuote(dir) + ":$PATH\n"
      "source <(zorv completion bash) || exit 3\n"
      "complete -p zorv >/dev/null || exit 4\n"
      "COMP_WORDS=(zorv sch); COMP_CWORD=1; __zorv_complete\n"
      "echo \"1:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(zorv completion ''); COMP_CWORD=2; __zorv_complete\n"
      "echo \"2:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(zorv schema --lo); COMP_CWORD=2; __zorv_complete\n"
      "echo \"3:${COMPREPLY[*]}\"\n";
  auto r = runShell("bash --norc --noprofile -c " + shellQuote(script));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1:schema\n2:bash fish powershell zsh\n3:--log-format --log-level\n") << r.err;
}

}  // namespace
}  // namespace zorv::cli
