#include "cli/schema.h"

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/root.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;
using testing::runMain;

std::unique_ptr<Command> leaf(const std::string& use) {
  auto cmd = std::make_unique<Command>(use, "");
  cmd->setRun([](CommandContext&) {});
  return cmd;
}

TEST(SchemaTest, WalksVisibleRunnableCommandsByName) {
  auto root = newBareRootCommand();
  root->add(newSchemaCommand());
  // A group with a hidden subcommand, a hidden flag, an alias and every
  // flag type, added out of name order.
  auto group = std::make_unique<Command>("tunnel <PORT>", "Tunnels");
  group->setRun([](CommandContext&) {});
  // Inherited by its subcommands, unlike the root's own.
  group->persistentFlags().addString("role", "", "");
  group->add(leaf("supervise")).setHidden();
  auto& remove = group->add(leaf("remove <id>"));
  remove.setAliases({"rm"});
  auto ops = std::make_unique<Command>("operation", "Group without action");
  ops->add(leaf("status <request-id>"));
  auto exec = leaf("exec <client> [-- <command>]");
  exec->flags().addString("shell", "auto", "");
  exec->flags().addDuration("timeout", 30min, "");
  exec->flags().addBool("stdin", false, "");
  exec->flags().addString("runtime", "", "");
  exec->flags().addString("cwd", "", "");
  exec->flags().addStringSlice("tag", {}, "").hidden();
  auto odd = leaf("odd");
  odd->flags().addInt("count", 3, "");
  odd->flags().addStringArray("env", {"A=1"}, "");
  odd->flags().addStringSlice("labels", {}, "");
  root->add(std::move(group));
  root->add(std::move(ops));
  root->add(std::move(exec));
  root->add(std::move(odd));

  auto r = runMain(*root, {"schema"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"commands":[)"
            R"({"path":"zorv completion bash","use":"bash","flags":[{"name":"no-descriptions","type":"bool","default":"false"}]},)"
            R"({"path":"zorv completion fish","use":"fish","flags":[{"name":"no-descriptions","type":"bool","default":"false"}]},)"
            R"({"path":"zorv completion powershell","use":"powershell","flags":[{"name":"no-descriptions","type":"bool","default":"false"}]},)"
            R"({"path":"zorv completion zsh","use":"zsh","flags":[{"name":"no-descriptions","type":"bool","default":"false"}]},)"
            R"({"path":"zorv exec","use":"exec <client> [-- <command>]","flags":[)"
            R"({"name":"cwd","type":"string","default":""},{"name":"runtime","type":"string","default":""},)"
            R"({"name":"shell","type":"string","default":"auto"},{"name":"stdin","type":"bool","default":"false"},)"
            R"({"name":"timeout","type":"duration","default":"30m0s"}]},)"
            R"({"path":"zorv help","use":"help [command]"},)"
            R"({"path":"zorv odd","use":"odd","flags":[{"name":"count","type":"int","default":"3"},)"
            R"({"name":"env","type":"stringArray","default":"[A=1]"},{"name":"labels","type":"stringSlice","default":"[]"}]},)"
            R"({"path":"zorv operation status","use":"status <request-id>"},)"
            R"({"path":"zorv schema","use":"schema","flags":[{"name":"help","type":"bool","default":"false"},)"
            R"({"name":"json","type":"bool","default":"false"},{"name":"log-format","type":"string","default":"text"},)"
            R"({"name":"log-level","type":"string","default":"info"}]},)"
            R"({"path":"zorv tunnel","use":"tunnel <PORT>","flags":[{"name":"role","type":"string","default":""}]},)"
            R"({"path":"zorv tunnel remove","use":"remove <id>","aliases":["rm"],)"
            R"("flags":[{"name":"role","type":"string","default":""}]}],)"
            R"("protocol":12,"version":")" + std::string(kProgramVersion) + "\"}\n");

  // The same document whether or not --json is given.
  auto j = runMain(*root, {"--json", "schema"});
  EXPECT_EQ(j.out, r.out);
  j = runMain(*root, {"schema", "--json"});
  EXPECT_EQ(j.out, r.out);
}

TEST(SchemaTest, RefusesArguments) {
  auto root = newBareRootCommand();
  root->add(newSchemaCommand());
  auto r = runMain(*root, {"schema", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown command \"extra\" for \"zorv schema\"\n");
}

}  // namespace
}  // namespace zorv::cli
