#include <gtest/gtest.h>

#include <sstream>

#include "cli/errors.h"
#include "cli/root.h"
#include "core/json.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using testing::runMain;
using testing::runShell;
using testing::shellQuote;
using testing::zorvBinary;

// The real root plus a command that fails with a chosen failure.
std::unique_ptr<Command> rootWithFailure(std::function<void(CommandContext&)> fail) {
  auto root = newRootCommand();
  auto cmd = std::make_unique<Command>("fail", "Fails on purpose");
  cmd->setArgs(noArgs());
  cmd->setRun(std::move(fail));
  root->add(std::move(cmd));
  return root;
}

TEST(ExitCodeTest, FindsRemoteCodesThroughTheChain) {
  auto remote = [](std::int64_t code) { return std::make_exception_ptr(RemoteExitError(code)); };
  EXPECT_EQ(exitCode(remote(255)), 255);
  EXPECT_EQ(exitCode(remote(1)), 1);
  EXPECT_EQ(exitCode(remote(300)), 1);
  EXPECT_EQ(exitCode(remote(-1)), 1);
  EXPECT_EQ(exitCode(remote(0)), 1);
  EXPECT_EQ(exitCode(std::make_exception_ptr(ReportedError(remote(7)))), 7);
  EXPECT_EQ(exitCode(std::make_exception_ptr(wrap("exec", remote(42)))), 42);
  EXPECT_EQ(exitCode(std::make_exception_ptr(Error("plain"))), std::nullopt);
  EXPECT_EQ(exitCode(nullptr), std::nullopt);

  ReportedError reported(std::make_exception_ptr(Error("already shown")));
  EXPECT_STREQ(reported.what(), "already shown");
  EXPECT_STREQ(RemoteExitError(3).what(), "remote command exited with code 3");
}

// The process outcome table, through the entry function.
TEST(EntryTest, ExitStatusAndWhatIsWritten) {
  struct Case {
    std::string name;
    std::function<void(CommandContext&)> fail;
    bool json;
    int code;
    std::string err;
  } cases[] = {
      {"success", [](CommandContext& c) { c.out << "done\n"; }, false, 0, ""},
      {"remote 255", [](CommandContext&) { throw RemoteExitError(255); }, false, 255, ""},
      {"remote 300", [](CommandContext&) { throw RemoteExitError(300); }, false, 1, ""},
      {"remote -1", [](CommandContext&) { throw RemoteExitError(-1); }, false, 1, ""},
      {"reported", [](CommandContext&) { throw ReportedError(std::make_exception_ptr(Error("shown"))); }, false, 1,
       ""},
      {"reported remote",
       [](CommandContext&) { throw ReportedError(std::make_exception_ptr(RemoteExitError(9))); }, false, 9, ""},
      {"plain", [](CommandContext&) { throw Error("boom"); }, false, 1, "error: boom\n"},
      {"wrapped",
       [](CommandContext&) { throw wrap("connect", std::make_exception_ptr(Error("refused"))); }, false, 1,
       "error: connect: refused\n"},
      {"non-zorv", [](CommandContext&) { throw std::runtime_error("odd"); }, false, 1, "error: odd\n"},
      {"json remote 1", [](CommandContext&) { throw RemoteExitError(1); }, true, 1,
       "{\"error\":\"remote command exited with code 1\",\"type\":\"error\"}\n"},
      {"json remote 255", [](CommandContext&) { throw RemoteExitError(255); }, true, 255,
       "{\"error\":\"remote command exited with code 255\",\"type\":\"error\"}\n"},
      {"json remote 300", [](CommandContext&) { throw RemoteExitError(300); }, true, 1,
       "{\"error\":\"remote command exited with code 300\",\"type\":\"error\"}\n"},
      {"json unescaped", [](CommandContext&) { throw Error("bad <tag> & more"); }, true, 1,
       "{\"error\":\"bad <tag> & more\",\"type\":\"error\"}\n"},
      {"json reported",
       [](CommandContext& c) {
         c.out << "{\"result\":\"failed\"}\n";
         throw ReportedError(std::make_exception_ptr(Error("release failed")));
       },
       true, 1, "{\"error\":\"release failed\",\"type\":\"error\"}\n"},
  };
  for (const auto& c : cases) {
    auto root = rootWithFailure(c.fail);
    std::vector<std::string> args{"fail"};
    if (c.json) args.push_back("--json");
    auto r = runMain(*root, args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(ClientRunTest, MaxJobsBeyondAnIntIsRefused) {
  for (std::string value : {"4294967297", "2147483648", "-2147483649", "9223372036854775807"}) {
    auto root = newRootCommand();
    auto r = runMain(*root, {"client", "run", "--max-jobs", value});
    EXPECT_EQ(r.code, 1) << value;
    EXPECT_EQ(r.err, "error: --max-jobs " + value + " is out of range; use at most 2147483647\n") << value;
  }
}

TEST(EntryTest, JSONModeCoversParseFailures) {
  auto root = newRootCommand();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--json", "bogus"}, "unknown command \"bogus\" for \"zorv\""},
      {{"bogus", "--json=true"}, "unknown command \"bogus\" for \"zorv\""},
      {{"schema", "--json", "--nope"}, "unknown flag: --nope"},
      {{"schema", "extra", "--json"}, "unknown command \"extra\" for \"zorv schema\""},
  };
  for (const auto& c : cases) {
    auto r = runMain(*root, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    Json want = Json::object();
    want["error"] = c.error;
    want["type"] = "error";
    EXPECT_EQ(r.err, dumpJson(want) + "\n");
  }
  // After "--" the switch belongs to the command, not to the program; the
  // last value given counts.
  for (auto args : {std::vector<std::string>{"bogus", "--", "--json"}, {"--json", "bogus", "--json=false"}}) {
    auto r = runMain(*root, args);
    EXPECT_EQ(r.err, "error: unknown command \"bogus\" for \"zorv\"\n");
  }
}

// The real program, for the cases a user sees first.
// The entry builds only the command family a command line names (the
// version flag alone needs none): what it prints and returns is what the
// whole tree gives.
TEST(EntryTest, OneCommandFamilyRunsAsInTheWholeTree) {
  const std::vector<std::string> command_lines[] = {
      {"--version"},
      {"-v"},
      {"--version", "exec"},
      {"exec"},
      {"exec", "box"},
      {"exec", "--help"},
      {"--log-level", "debug", "exec", "--help"},
      {"--json", "exec"},
      {"exec", "--bogus", "box", "--", "true"},
      {"session", "--help"},
      {"parent", "rnu"},
      {"sync", "--bogus"},
      {"help", "exec"},
      {"schema"},
      {"exek"},
      {},
  };
  for (const auto& args : command_lines) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    SCOPED_TRACE("zorv" + line);
    std::vector<std::string> argv{"zorv"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::istringstream in;
    std::ostringstream out, err;
    int code = main(argv, IO{in, out, err});
    auto whole = newRootCommand();
    auto expected = runMain(*whole, args);
    EXPECT_EQ(code, expected.code);
    EXPECT_EQ(out.str(), expected.out);
    EXPECT_EQ(err.str(), expected.err);
  }
}

TEST(EntryTest, RealProgram) {
  const std::string zorv = shellQuote(zorvBinary());

  auto r = runShell(zorv);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Usage:\n  zorv [command]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  r = runShell(zorv + " --version");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "zorv version " + std::string(kProgramVersion) + "\n");

  r = runShell(zorv + " bogus");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command \"bogus\" for \"zorv\"\n");

  r = runShell(zorv + " --json bogus");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "{\"error\":\"unknown command \\\"bogus\\\" for \\\"zorv\\\"\",\"type\":\"error\"}\n");

  // A typo one level down fails the same way instead of printing the group's help.
  r = runShell(zorv + " parent rnu");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command \"rnu\" for \"zorv parent\"\n");
}

}  // namespace
}  // namespace zorv::cli
