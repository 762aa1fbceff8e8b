#include "platform/keychain.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/command.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/temp_env.h"

namespace zorv::platform {
namespace {

using zorv::testing::FakeTool;
using zorv::testing::TempDir;
using Args = std::vector<std::string>;

constexpr const char* kService = "com.vantrel.zorv.v12";
constexpr const char* kMissingItem =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";

using zorv::testing::message;

TEST(RunCommandTest, CapturesOutputAndStatusAndFeedsInput) {
  CommandResult r = runCommand("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, std::string("in\n"));
  EXPECT_EQ(r.output, "in\nerr\n");
  const auto* exit = as<ExitError>(r.failure);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 3);
  EXPECT_EQ(messageOf(r.failure), "exit status 3");

  CommandResult big = runCommand("/bin/sh", {"-c", "wc -c"}, std::string(1 << 20, 'x'));
  EXPECT_FALSE(big.failure);
  EXPECT_EQ(std::string(trimSpace(big.output)), "1048576");

  CommandResult missing = runCommand("/nonexistent/tool", {}, std::nullopt);
  EXPECT_EQ(messageOf(missing.failure), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(RunCommandTest, AToolPastItsTimeLimitIsKilledWithItsChildren) {
  TempDir dir;
  const std::string pid_file = dir / "child.pid";
  // The child holds no pipe of the call, so only the kill of the tool's
  // group ends it. A loaded machine may not have started the child within
  // the limit, which then proves nothing: that run is tried again with more
  // time.
  const std::string script =
      "sleep 600 >/dev/null 2>&1 & echo $! >" + pid_file + ".new && mv " + pid_file + ".new " + pid_file + "; wait";
  CommandResult r;
  auto limit = std::chrono::milliseconds(200);
  for (;; limit *= 2) {
    r = runCommand("/bin/sh", {"-c", script}, std::nullopt, StandardError::kMerged, limit);
    if (std::filesystem::exists(pid_file) || limit > std::chrono::seconds(30)) break;
  }
  EXPECT_EQ(messageOf(r.failure), "/bin/sh did not end within " + formatDuration(limit));
  EXPECT_FALSE(as<ExitError>(r.failure));
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the child never started";
  const int child = std::stoi(readFile(pid_file));
  const bool ended = zorv::testing::eventually([&] {
    auto stat = readProcStat(child);
    return !stat || stat->state == 'Z';
  });
  EXPECT_TRUE(ended) << "the child " << child << " outlived the tool";
  if (!ended) ::kill(child, SIGKILL);
}

TEST(SecurityToolKeychainTest, SavePassesSecretOnStandardInputOnly) {
  TempDir dir;
  FakeTool tool(dir.path(), "security");
  SecurityToolKeychain keychain(tool.path());
  keychain.save(kService, "parent", " se\"c\\ret ");
  EXPECT_EQ(tool.args(), Args{"-i"});
  EXPECT_EQ(tool.stdinText(),
            "add-generic-password -U -a \"parent\" -s \"com.vantrel.zorv.v12\" -w \" se\\\"c\\\\ret \"\n");
}

TEST(SecurityToolKeychainTest, SaveRefusesLineBreakThatWouldStartAnotherCommand) {
  TempDir dir;
  FakeTool tool(dir.path(), "security");
  SecurityToolKeychain keychain(tool.path());
  EXPECT_EQ(message([&] { keychain.save(kService, "parent", "x\ndelete-keychain login.keychain"); }),
            "macOS Keychain: the value holds a control character");
  EXPECT_FALSE(std::filesystem::exists(dir / "args"));
}

TEST(SecurityToolKeychainTest, LoadAndDeleteArgumentsAndResults) {
  TempDir dir;
  FakeTool tool(dir.path(), "security");
  SecurityToolKeychain keychain(tool.path());
  tool.program("  tok-123\n", 0);
  EXPECT_EQ(keychain.load(kService, "client"), "tok-123");
  EXPECT_EQ(tool.args(), (Args{"find-generic-password", "-a", "client", "-s", kService, "-w"}));

  tool.program("", 0);
  keychain.remove(kService, "client");
  EXPECT_EQ(tool.args(), (Args{"delete-generic-password", "-a", "client", "-s", kService}));

  tool.program(kMissingItem, 44);
  EXPECT_NO_THROW(keychain.remove(kService, "client"));
  EXPECT_EQ(message([&] { keychain.load(kService, "client"); }),
            "macOS Keychain: exit status 44: "
            "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.");

  tool.program("  locked\n", 51);
  EXPECT_EQ(message([&] { keychain.remove(kService, "client"); }), "macOS Keychain: exit status 51: locked");
  EXPECT_EQ(message([&] { keychain.save(kService, "client", "x"); }), "macOS Keychain: exit status 51: locked");
}

TEST(SecretToolKeychainTest, ArgumentsAndStandardInput) {
  TempDir dir;
  FakeTool tool(dir.path(), "secret-tool");
  SecretToolKeychain keychain(tool.path());
  keychain.save(kService, "parent", "s3cret");
  EXPECT_EQ(tool.args(), (Args{"store", "--label=ZORV parent credential", "service", kService, "account", "parent"}));
  EXPECT_EQ(tool.stdinText(), "s3cret");

  tool.program("s3cret", 0);
  EXPECT_EQ(keychain.load(kService, "parent"), "s3cret");
  EXPECT_EQ(tool.args(), (Args{"lookup", "service", kService, "account", "parent"}));

  tool.program("", 0);
  keychain.remove(kService, "parent");
  EXPECT_EQ(tool.args(), (Args{"clear", "service", kService, "account", "parent"}));
}

TEST(SecretToolKeychainTest, FailuresPointToFileBackendWhenNoKeyringAnswers) {
  TempDir dir;
  FakeTool tool(dir.path(), "secret-tool");
  SecretToolKeychain keychain(tool.path());
  tool.program("", 1);
  EXPECT_EQ(message([&] { keychain.load(kService, "client"); }),
            "desktop keyring: exit status 1: the item could not be found");

  tool.program("secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY\n", 1);
  std::string hint =
      "; no desktop keyring answered: set ZORV_CREDENTIAL_BACKEND=file to keep credentials in a user-only file";
  EXPECT_EQ(message([&] { keychain.save(kService, "client", "x"); }),
            "desktop keyring: exit status 1: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY" + hint);

  SecretToolKeychain absent(dir / "no-such-tool");
  EXPECT_EQ(message([&] { absent.remove(kService, "client"); }),
            "desktop keyring: fork/exec " + (dir / "no-such-tool") + ": no such file or directory" + hint);
}

}  // namespace
}  // namespace zorv::platform
