#include "cli/command.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/errors.h"
#include "cli/root.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;
using testing::runMain;

// What the last run command saw.
struct Seen {
  std::string path;
  std::vector<std::string> args;
  int dash = -2;
  std::optional<FlagValues> flags;
  GlobalOptions global;
};

RunFunc record(Seen& seen) {
  return [&seen](CommandContext& c) {
    seen.path = c.command.commandPath();
    seen.args = c.args;
    seen.dash = c.args_len_at_dash;
    seen.flags = c.flags;
    seen.global = c.global;
  };
}

// A tree shaped like the program's: root flags, a command with every flag
// type, a group, a hidden command and one with a required flag.
std::unique_ptr<Command> testRoot(Seen& seen) {
  auto root = std::make_unique<Command>("zorv", "Test root");
  root->setVersion("v9.9.9");
  root->persistentFlags().addString("log-level", "info", "log level");
  root->persistentFlags().addString("log-format", "text", "log format");
  root->persistentFlags().addBool("json", false, "emit JSON");

  auto exec = std::make_unique<Command>("exec <client> [-- <command>]", "Run a command");
  exec->flags().addString("shell", "auto", "shell to use");
  exec->flags().addDuration("timeout", 30min, "command timeout");
  exec->flags().addBool("stdin", false, "read stdin");
  exec->flags().addStringSlice("tag", {}, "tags");
  exec->flags().addStringArray("env", {}, "environment");
  exec->flags().addInt("lines", 10, "line count").shorthand('n');
  exec->flags().addBool("follow", false, "follow").shorthand('f');
  exec->setArgs(minimumNArgs(1));
  exec->setRun(record(seen));
  root->add(std::move(exec));

  auto job = std::make_unique<Command>("job", "Manage jobs");
  auto logs = std::make_unique<Command>("logs <job-id>", "Show job logs");
  logs->setArgs(exactArgs(1));
  logs->flags().addBool("follow", false, "follow").shorthand('f');
  logs->setExample("  zorv job logs job_1 --follow\n");
  logs->setRun(record(seen));
  job->add(std::move(logs));
  auto list = std::make_unique<Command>("list", "List jobs");
  list->setArgs(maximumNArgs(1));
  list->setRun(record(seen));
  job->add(std::move(list));
  root->add(std::move(job));

  auto secret = std::make_unique<Command>("secret", "Hidden helper");
  secret->setHidden();
  secret->setArgs(noArgs());
  secret->flags().addBool("quiet", false, "hidden flag").hidden();
  secret->setRun(record(seen));
  root->add(std::move(secret));

  auto need = std::make_unique<Command>("need", "Needs flags");
  need->flags().addString("alpha", "", "first").required();
  need->flags().addString("beta", "", "second").required();
  need->setArgs(rangeArgs(0, 1));
  need->setRun(record(seen));
  root->add(std::move(need));

  addLibraryCommands(*root);
  return root;
}

TEST(CommandTest, FlagsAndArgumentsParseLikeTheGoLibrary) {
  Seen seen;
  auto root = testRoot(seen);

  // Flags anywhere, root flags before and after the command path.
  auto r = runMain(*root, {"--json", "exec", "box", "--shell=sh", "echo", "--log-level", "DEBUG", "hi"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.path, "zorv exec");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"box", "echo", "hi"}));
  EXPECT_EQ(seen.dash, -1);
  EXPECT_TRUE(seen.global.json);
  EXPECT_EQ(seen.global.log_level, "DEBUG");
  EXPECT_EQ(seen.global.log_format, "text");
  EXPECT_EQ(seen.flags->getString("shell"), "sh");
  EXPECT_TRUE(seen.flags->changed("shell"));
  EXPECT_FALSE(seen.flags->changed("timeout"));
  EXPECT_EQ(seen.flags->getDuration("timeout"), 30min);
  EXPECT_EQ(seen.flags->getInt("lines"), 10);

  // "--" ends flag parsing; what follows reaches the command untouched, even
  // "--" again and words that name other commands.
  r = runMain(*root, {"exec", "box", "--timeout", "1h30m", "--", "ls", "--json", "-la", "--", "job"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.args, (std::vector<std::string>{"box", "ls", "--json", "-la", "--", "job"}));
  EXPECT_EQ(seen.dash, 1);
  EXPECT_FALSE(seen.global.json);
  EXPECT_EQ(seen.flags->getDuration("timeout"), 90min);

  // A word naming a top-level command after the command path is an argument.
  r = runMain(*root, {"exec", "box", "make", "exec", "job"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.args, (std::vector<std::string>{"box", "make", "exec", "job"}));

  // Slices repeat and split on commas; arrays keep each value whole; short
  // forms combine and take attached values; a flag given with its default
  // value still counts as given.
  r = runMain(*root, {"exec", "-fn5", "--tag", "a,b", "--tag=c", "--env", "X=1,2", "--env", "Y", "--shell", "auto",
                       "--stdin=false", "box"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.flags->getStrings("tag"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen.flags->getStrings("env"), (std::vector<std::string>{"X=1,2", "Y"}));
  EXPECT_TRUE(seen.flags->getBool("follow"));
  EXPECT_EQ(seen.flags->getInt("lines"), 5);
  EXPECT_TRUE(seen.flags->changed("shell"));
  EXPECT_FALSE(seen.flags->getBool("stdin"));
  EXPECT_TRUE(seen.flags->changed("stdin"));

  // An empty value after "=" is a value, the next word stays an argument.
  r = runMain(*root, {"exec", "--shell=", "box", "-n", "-3", "--timeout=90s"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.flags->getString("shell"), "");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"box"}));
  EXPECT_EQ(seen.flags->getInt("lines"), -3);
  EXPECT_EQ(seen.flags->getDuration("timeout"), 90s);

  // Nested commands, the hidden command runs when named.
  r = runMain(*root, {"job", "logs", "-f", "job_1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.path, "zorv job logs");
  EXPECT_TRUE(seen.flags->getBool("follow"));
  r = runMain(*root, {"secret", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen.path, "zorv secret");
}

TEST(CommandTest, LibraryFailuresUseTheLibraryWording) {
  Seen seen;
  auto root = testRoot(seen);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"zorv\""},
      {{"--log-level", "debug", "bogus", "x"}, "unknown command \"bogus\" for \"zorv\""},
      {{"secret", "extra"}, "unknown command \"extra\" for \"zorv secret\""},
      // A typo in a subcommand of a group without an action.
      {{"job", "bogus"}, "unknown command \"bogus\" for \"zorv job\""},
      {{"job", "--log-level", "debug", "lgos", "job_1"}, "unknown command \"lgos\" for \"zorv job\""},
      {{"exec"}, "requires at least 1 arg(s), only received 0"},
      {{"job", "logs"}, "accepts 1 arg(s), received 0"},
      {{"job", "logs", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"job", "list", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"need", "--alpha", "x", "a", "b"}, "accepts between 0 and 1 arg(s), received 2"},
      {{"need", "--beta", "x"}, "required flag(s) \"alpha\" not set"},
      {{"need"}, "required flag(s) \"alpha\", \"beta\" not set"},
      {{"exec", "box", "--bogus"}, "unknown flag: --bogus"},
      {{"exec", "box", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"exec", "box", "-fz"}, "unknown shorthand flag: 'z' in -fz"},
      {{"exec", "box", "--timeout"}, "flag needs an argument: --timeout"},
      {{"exec", "box", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"exec", "box", "--timeout", "soon"},
       "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
      {{"exec", "box", "-n", "many"},
       "invalid argument \"many\" for \"-n, --lines\" flag: strconv.ParseInt: parsing \"many\": invalid syntax"},
      {{"exec", "box", "--json=maybe"},
       "invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"exec", "box", "---x"}, "bad flag syntax: ---x"},
      // The version flag belongs to the root alone.
      {{"exec", "box", "--version"}, "unknown flag: --version"},
  };
  for (const auto& c : cases) {
    seen = {};
    auto r = runMain(*root, c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(seen.path, "") << "command ran for " << c.error;
  }
}

TEST(CommandTest, HelpVersionAndGroups) {
  Seen seen;
  auto root = testRoot(seen);

  auto r = runMain(*root, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, root->helpText());
  EXPECT_EQ(r.err, "");

  // A group without an action, named alone, prints its help.
  for (auto args : {std::vector<std::string>{"job"}, {"job", "--json"}, {"completion"}}) {
    r = runMain(*root, args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << r.out;
  }

  r = runMain(*root, {"--version"});
  EXPECT_EQ(r.out, "zorv version v9.9.9\n");
  r = runMain(*root, {"-v"});
  EXPECT_EQ(r.out, "zorv version v9.9.9\n");

  // --help, -h and `help <path>` print the command's help without running it.
  const std::string logs_help =
      "Show job logs\n"
      "\n"
      "Usage:\n"
      "  zorv job logs <job-id> [flags]\n"
      "\n"
      "Examples:\n"
      "  zorv job logs job_1 --follow\n"
      "\n"
      "Flags:\n"
      "  -f, --follow   follow\n"
      "  -h, --help     help for logs\n"
      "\n"
      "Global Flags:\n"
      "      --json                emit JSON\n"
      "      --log-format string   log format (default \"text\")\n"
      "      --log-level string    log level (default \"info\")\n";
  for (auto args : {std::vector<std::string>{"job", "logs", "--help"}, {"job", "logs", "-h", "x", "y"},
                    {"help", "job", "logs"}, {"--json", "help", "job", "logs"}}) {
    seen = {};
    r = runMain(*root, args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, logs_help);
    EXPECT_EQ(seen.path, "");
  }

  // A topic that names no command fails, so a script notices the typo.
  r = runMain(*root, {"help", "bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown help topic [`bogus`]; run `" + root->name() + " help` to list the commands\n");
}

TEST(CommandTest, RootHelpLayout) {
  Seen seen;
  auto root = testRoot(seen);
  EXPECT_EQ(root->helpText(),
            "Test root\n"
            "\n"
            "Usage:\n"
            "  zorv [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  exec        Run a command\n"
            "  help        Help about any command\n"
            "  job         Manage jobs\n"
            "  need        Needs flags\n"
            "\n"
            "Flags:\n"
            "  -h, --help                help for zorv\n"
            "      --json                emit JSON\n"
            "      --log-format string   log format (default \"text\")\n"
            "      --log-level string    log level (default \"info\")\n"
            "  -v, --version             version for zorv\n"
            "\n"
            "Use \"zorv [command] --help\" for more information about a command.\n");

  const Command* exec = root->findChild("exec");
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->usageText(),
            "Usage:\n"
            "  zorv exec <client> [-- <command>] [flags]\n"
            "\n"
            "Flags:\n"
            "      --env stringArray    environment\n"
            "  -f, --follow             follow\n"
            "  -h, --help               help for exec\n"
            "  -n, --lines int          line count (default 10)\n"
            "      --shell string       shell to use (default \"auto\")\n"
            "      --stdin              read stdin\n"
            "      --tag strings        tags\n"
            "      --timeout duration   command timeout (default 30m0s)\n"
            "\n"
            "Global Flags:\n"
            "      --json                emit JSON\n"
            "      --log-format string   log format (default \"text\")\n"
            "      --log-level string    log level (default \"info\")\n");
}

TEST(CommandTest, FlagDefaultsRenderAsTheFlagLibraryDoes) {
  FlagSet set;
  EXPECT_EQ(set.addBool("b", false, "").defaultText(), "false");
  EXPECT_EQ(set.addString("s", "", "").defaultText(), "");
  EXPECT_EQ(set.addInt("i", 0, "").defaultText(), "0");
  EXPECT_EQ(set.addDuration("d", 30min, "").defaultText(), "30m0s");
  EXPECT_EQ(set.addStringSlice("sl", {}, "").defaultText(), "[]");
  EXPECT_EQ(set.addStringSlice("sl2", {"a", "b,c"}, "").defaultText(), "[a,\"b,c\"]");
  EXPECT_EQ(set.addStringArray("sa", {"x"}, "").defaultText(), "[x]");
  EXPECT_THROW(set.addBool("b", true, ""), std::logic_error);
}

// Help is the newcomer's map: every command says what it does, and the main
// ones show how they are used.
TEST(CommandTree, EveryVisibleCommandHasADescriptionAndTheMainOnesExamples) {
  auto root = newRootCommand();
  std::function<void(const Command&)> walk = [&](const Command& cmd) {
    if (cmd.isHidden()) return;
    EXPECT_FALSE(cmd.shortHelp().empty()) << cmd.commandPath();
    EXPECT_EQ(cmd.helpText().rfind("Usage:", 0), std::string::npos) << cmd.commandPath();
    for (const Command* child : cmd.commands()) walk(*child);
  };
  walk(*root);
  for (auto path : std::vector<std::vector<std::string>>{
           {"exec"}, {"sync"}, {"job", "start"}, {"pull"}, {"push"}, {"forward"}, {"tunnel"}, {"control", "run"},
           {"screen", "capture"}, {"input", "click"}}) {
    const Command* cmd = root->find(path).first;
    std::string help = cmd->helpText();
    auto examples = help.find("\nExamples:\n  ");
    EXPECT_NE(examples, std::string::npos) << help;
    EXPECT_NE(help.find(cmd->commandPath() + " ", examples), std::string::npos) << "an example runs the command\n"
                                                                                 << help;
  }
  // The plan format is in control run's own help.
  EXPECT_NE(root->find({"control", "run"}).first->helpText().find("\"use_last_process\": true"), std::string::npos);
}

// Every input action takes the same flags, and so does every clipboard
// action; the help says which of them a kind acts on.
TEST(CommandTree, DesktopActionsShareTheirFlags) {
  auto root = newRootCommand();
  const std::vector<std::string> input_flags = {"button", "count", "delta-x", "delta-y", "help", "interval",
                                                "key",    "session", "stdin", "text",    "x",    "y"};
  const std::vector<std::string> clipboard_flags = {"help", "session", "stdin", "text"};
  struct Case {
    std::vector<std::string> path;
    const std::vector<std::string>& flags;
    std::string uses;
  } cases[] = {
      {{"input", "move"}, input_flags, "move acts on --x and --y"},
      {{"input", "click"}, input_flags, "click acts on --button"},
      {{"input", "scroll"}, input_flags, "scroll acts on --delta-x"},
      {{"input", "type"}, input_flags, "type acts on --text or --stdin"},
      {{"input", "key"}, input_flags, "key acts on the keys"},
      {{"clipboard", "read"}, clipboard_flags, "read sends --text as given"},
      {{"clipboard", "write"}, clipboard_flags, "--text or standard input"},
      {{"clipboard", "clear"}, clipboard_flags, "clear sends --text as given"},
  };
  for (const auto& c : cases) {
    const Command* cmd = root->find(c.path).first;
    std::vector<std::string> names;
    for (const Flag* f : cmd->localFlags()) names.push_back(f->name());
    EXPECT_EQ(names, c.flags) << c.path[0] << " " << c.path[1];
    EXPECT_NE(cmd->helpText().find(c.uses), std::string::npos) << cmd->helpText();
  }
}

}  // namespace
}  // namespace zorv::cli
