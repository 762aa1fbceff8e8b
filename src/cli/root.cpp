#include "cli/root.h"

#include <istream>
#include <ostream>

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/job.h"
#include "cli/output.h"
#include "core/text.h"
#include "updater/helper.h"

namespace zorv::cli {

namespace {

using Builder = std::unique_ptr<Command> (*)();

struct TopLevelCommand {
  std::string_view name;
  Builder build;  // null until the command family is built
  // The command reads the whole tree (the schema), so it never runs alone.
  bool reads_tree = false;
};

// The top-level commands in the order the root adds them.
const TopLevelCommand kTopLevelCommands[] = {
    // Enroll and run this controlling parent machine
    {"parent", newParentCommand},
    // Enroll and run this remotely controlled client machine
    {"client", newClientCommand},
    // Inspect the enrolled ZORV fleet parents
    {"parents", newV12ParentsCommand},
    // Inspect the enrolled ZORV fleet clients
    {"clients", newV12ClientsCommand},
    // Inspect the enrolled ZORV fleet sessions
    {"sessions", newV12SessionsCommand},
    // Inspect the enrolled ZORV fleet discover
    {"discover", newV12DiscoverCommand},
    // Describe this binary's commands and flags as JSON
    {"schema", newSchemaCommand, true},
    // Check, queue, or wait for a verified app update; defaults to this parent
    {"update", newUpdateCommand},
    // Claim and release exclusive client sessions
    {"session", newSessionCommand},
    // Manage local repositories used for delta sync
    {"repo", newRepoCommand},
    // List locally registered repositories
    {"repos", newReposCommand},
    // Delta-sync a Git repository into its ZORV-owned client directory
    {"sync", newSyncCommand},
    // Run a command with the claimed client account privileges
    {"exec", newV12ExecCommand},
    // Manage persistent claimed-session jobs
    {"job", newV12JobCommand},
    // Retrieve one exact file without reverse syncing source
    {"pull", newPullCommand},
    // Deliver one verified, session-scoped file outside source sync
    {"push", newPushCommand},
    // Prepare project dependencies without forwarding registry credentials
    {"deps", newDepsCommand},
    // Read exact remote files
    {"file", newFileCommand},
    // Manage capability-scoped desktop control sessions
    {"control", newControlCommand},
    // Inspect displays and capture screenshots
    {"screen", newScreenCommand},
    // Control the Windows mouse and keyboard
    {"input", newInputCommand},
    // Read, write, or clear Windows clipboard text
    {"clipboard", newClipboardCommand},
    // Inspect and operate Windows UI Automation elements
    {"ui", newUICommand},
    // Forward a local loopback port to client loopback
    {"forward", newForwardCommand},
    // Expose this machine's local HTTP server publicly through Cloudflare
    {"tunnel", newTunnelCommand},
    // List persistent public tunnel reservations
    {"tunnels", newTunnelsCommand},
    // Review or report ZORV workflow feedback
    {"feedback", newFeedbackCommand},
    // Read retained command outcomes without replaying work
    {"operation", newOperationCommand},
    // Show or install the version-matched agent skill
    {"skill", newSkillCommand},
};

std::string formatHelpTopic(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " `" : "`") + args[i] + "`";
  return out + "]";
}

std::unique_ptr<Command> newHelpCommand() {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->setLong(
      "Help provides help for any command in the application.\n"
      "Simply type zorv help [path to command] for full details.");
  cmd->setRun([](CommandContext& c) {
    const Command& root = c.command.root();
    const Command* topic = nullptr;
    try {
      topic = root.find(c.args).first;
    } catch (const std::exception&) {
      topic = nullptr;
    }
    if (!topic) {
      throw Error("unknown help topic " + formatHelpTopic(c.args) + "; run `" + root.name() +
                  " help` to list the commands");
    }
    c.out << topic->helpText();
  });
  return cmd;
}

// Whether --json is switched on among the arguments before "--"; used when
// parsing failed before the flag's value was known.
bool prescanJson(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--json") json = true;
    if (startsWith(a, "--json=")) {
      json = parseBoolWord(a.substr(7)).value_or(false);
    }
  }
  return json;
}

}  // namespace

void addLibraryCommands(Command& root) {
  root.add(newHelpCommand());
  root.add(newCompletionCommand());
  for (auto& cmd : newCompletionRequestCommands()) root.add(std::move(cmd));
}

std::unique_ptr<Command> newBareRootCommand() {
  auto root = std::make_unique<Command>(
      "zorv", "Control an enrolled remote machine fleet through " + std::string(kDefaultServiceHost));
  root->setVersion(std::string(kVersion));
  root->persistentFlags().addString(std::string(kLogLevelFlag), "info", "log level: debug, info, warn, error");
  root->persistentFlags().addString(std::string(kLogFormatFlag), "text", "log format: text or json");
  root->persistentFlags().addBool(std::string(kJSONFlag), false, "emit machine-readable JSON or NDJSON");
  addLibraryCommands(*root);
  return root;
}

namespace {

void addTopLevel(Command& root, const TopLevelCommand& entry) {
  auto cmd = entry.build();
  if (cmd->name() != entry.name) throw std::logic_error("top-level command out of place: " + cmd->name());
  root.add(std::move(cmd));
}

// The root with only the top-level command that args name, when that is all
// running them needs: building every command family costs each start more
// than many commands take to run. Null when the whole tree is needed (help,
// completion, the schema, a word that names no command, or none at all
// other than the version flag).
std::unique_ptr<Command> newRootCommandFor(const std::vector<std::string>& args) {
  auto root = newBareRootCommand();
  // The version alone is printed by the root itself.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) return root;
  auto word = root->firstWord(args);
  if (!word) return nullptr;
  for (const auto& entry : kTopLevelCommands) {
    if (entry.name != args[*word]) continue;
    if (!entry.build || entry.reads_tree) return nullptr;
    addTopLevel(*root, entry);
    return root;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Command> newRootCommand() {
  auto root = newBareRootCommand();
  for (const auto& entry : kTopLevelCommands) {
    if (entry.build) addTopLevel(*root, entry);
  }
  return root;
}

std::exception_ptr execute(Command& root, const std::vector<std::string>& args, const IO& io, const Context& ctx) {
  std::optional<GlobalOptions> globals;
  std::exception_ptr err;
  try {
    root.execute(args, io, globals, ctx);
  } catch (...) {
    err = std::current_exception();
  }
  io.out.flush();
  if (!err) return nullptr;
  bool json = globals ? globals->json : prescanJson(args);
  if (!json) return err;
  Json obj = Json::object();
  obj["error"] = messageOf(err);
  obj["type"] = "error";
  try {
    writeJSONValue(io.err, obj);
  } catch (...) {
    // Nothing more can be reported; the exit status still tells.
  }
  return std::make_exception_ptr(ReportedError(err));
}

int main(Command& root, const std::vector<std::string>& argv, const IO& io) {
  updater::HelperOutcome helper = updater::handleHelper(argv);
  if (helper.handled) {
    if (!helper.error) return 0;
    io.err << messageOf(helper.error) << "\n";
    io.err.flush();
    return 1;
  }
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  std::exception_ptr err = execute(root, args, io, Context::background());
  if (!err) return 0;
  if (auto code = exitCode(err)) return *code;
  if (is<ReportedError>(err)) return 1;
  // Messages carry text from clients and the relay: no control sequence of
  // theirs reaches the terminal.
  io.err << "error: " << escapeForTerminal(messageOf(err)) << "\n";
  io.err.flush();
  return 1;
}

int main(const std::vector<std::string>& argv, const IO& io) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  auto root = newRootCommandFor(args);
  if (!root) root = newRootCommand();
  return main(*root, argv, io);
}

}  // namespace zorv::cli
