// The command tree every zorv command is declared on: commands with a use
// line, an argument rule, flags and a run function; parsing that behaves like
// the Go command library the rest of the program's wording comes from
// (interspersed flags, persistent flags inherited by subcommands, "--" ending
// flag parsing, its error texts).
//
// Declaring a command:
//
//   std::unique_ptr<Command> newOperationStatusCommand() {
//     auto cmd = std::make_unique<Command>("status <request-id>", "Read one retained outcome");
//     cmd->set_args(ExactArgs(1));
//     cmd->flags().add_duration("timeout", 30s, "how long to wait");
//     cmd->set_run([](CommandContext& c) {
//       auto timeout = c.flags.get_duration("timeout");
//       if (c.global.json) writeJSONValue(c.out, ...); else c.out << ...;
//       // failures are thrown (remoteExitError, reportedError, zorv::Error)
//     });
//     return cmd;
//   }
//
// A top-level command goes into the table in root.cpp (its slot is there)
// and its constructor into commands.h; subcommands are add()ed to a group.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"

namespace zorv::cli {

enum class FlagType { kBool, kString, kInt, kInt64, kDuration, kStringSlice, kStringArray };

// The flag library's type name: "bool", "string", "int", "int64",
// "duration", "stringSlice", "stringArray".
std::string_view flagTypeName(FlagType type);

// The words a boolean flag value may be: 1, t, T, true, TRUE, True and their
// false forms; nothing for any other word.
std::optional<bool> parseBoolWord(std::string_view s);

using FlagValue =
    std::variant<bool, std::string, std::int64_t, std::chrono::nanoseconds, std::vector<std::string>>;

class Flag {
 public:
  Flag(std::string name, FlagType type, FlagValue default_value, std::string usage);

  Flag& shorthand(char c);
  Flag& hidden(bool on = true);
  // The command refuses to run without it ("required flag(s) ... not set").
  Flag& required(bool on = true);

  const std::string& name() const { return name_; }
  char shortName() const { return shorthand_; }
  FlagType type() const { return type_; }
  const std::string& usage() const { return usage_; }
  const FlagValue& defaultValue() const { return default_; }
  bool isHidden() const { return hidden_; }
  bool isRequired() const { return required_; }
  bool isBool() const { return type_ == FlagType::kBool; }
  // The default as the flag library renders it: "false", "", "0", "30m0s", "[]", "[a,b]".
  std::string defaultText() const;

 private:
  std::string name_;
  FlagType type_;
  FlagValue default_;
  std::string usage_;
  char shorthand_ = 0;
  bool hidden_ = false;
  bool required_ = false;
};

// The flags declared on one command, in declaration order. Declaring a name
// twice is a programming error (std::logic_error).
class FlagSet {
 public:
  Flag& addBool(std::string name, bool def, std::string usage);
  Flag& addString(std::string name, std::string def, std::string usage);
  Flag& addInt(std::string name, std::int64_t def, std::string usage);
  Flag& addInt64(std::string name, std::int64_t def, std::string usage);
  Flag& addDuration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // Repeatable; each value may hold several comma-separated items.
  Flag& addStringSlice(std::string name, std::vector<std::string> def, std::string usage);
  // Repeatable; each value is one item, commas included.
  Flag& addStringArray(std::string name, std::vector<std::string> def, std::string usage);

  // Null when absent.
  const Flag* find(std::string_view name) const;
  const Flag* findShort(char c) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Parsed flag values of the command being run: its own flags, the persistent
// flags it inherits and "help". Asking for an undeclared name or the wrong
// type is a programming error (std::logic_error).
class FlagValues {
 public:
  bool getBool(std::string_view name) const;
  const std::string& getString(std::string_view name) const;
  std::int64_t getInt(std::string_view name) const;  // int and int64 flags
  std::chrono::nanoseconds getDuration(std::string_view name) const;
  const std::vector<std::string>& getStrings(std::string_view name) const;  // slice and array flags
  // Whether the flag was given on the command line (even with its default value).
  bool changed(std::string_view name) const;
  bool has(std::string_view name) const { return values_.count(std::string(name)) != 0; }

  void set(const std::string& name, FlagValue value, bool changed);

 private:
  struct Entry {
    FlagValue value;
    bool changed = false;
  };
  const Entry& entry(std::string_view name) const;
  std::map<std::string, Entry, std::less<>> values_;
};

// Values of the root's persistent flags, read by any command.
struct GlobalOptions {
  std::string log_level = "info";
  std::string log_format = "text";
  bool json = false;
};

inline constexpr std::string_view kLogLevelFlag = "log-level";
inline constexpr std::string_view kLogFormatFlag = "log-format";
inline constexpr std::string_view kJSONFlag = "json";

// The process's streams, handed to every command.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

class Command;

// What a run function receives.
struct CommandContext {
  const Command& command;
  // Positional arguments, those after "--" included (the argument rule sees the same list).
  std::vector<std::string> args;
  // How many of args came before "--"; -1 when no "--" was given.
  int args_len_at_dash = -1;
  FlagValues flags;
  GlobalOptions global;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // The command's one root context; for a command that catches signals it
  // ends on SIGINT or SIGTERM.
  Context ctx;

  // The arguments after the first "--" (empty without one).
  std::vector<std::string> argsAfterDash() const;
};

// A run function reports failure by throwing.
using RunFunc = std::function<void(CommandContext&)>;

// Checks the positional arguments; throws zorv::Error with the library's text.
using ArgsRule = std::function<void(const Command&, const std::vector<std::string>&)>;

// "unknown command <quoted name> for <quoted name>" for any argument.
ArgsRule noArgs();
ArgsRule arbitraryArgs();
// "accepts %d arg(s), received %d".
ArgsRule exactArgs(int n);
// "requires at least %d arg(s), only received %d".
ArgsRule minimumNArgs(int n);
// "accepts at most %d arg(s), received %d".
ArgsRule maximumNArgs(int n);
// "accepts between %d and %d arg(s), received %d".
ArgsRule rangeArgs(int min, int max);

class Command {
 public:
  // use: the name followed by an argument synopsis ("status <request-id>").
  Command(std::string use, std::string short_help);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& setLong(std::string text);
  // Shown under "Examples:" in help, as written (lines indented by two blanks).
  Command& setExample(std::string text);
  Command& setAliases(std::vector<std::string> aliases);
  Command& setHidden(bool on = true);
  // Without a rule: any arguments, except that the root with subcommands
  // refuses them as unknown commands.
  Command& setArgs(ArgsRule rule);
  Command& setRun(RunFunc run);
  // Root only: adds --version/-v printing "<name> version <version>".
  Command& setVersion(std::string version);
  // Every argument, flags and "--" included, goes to the command as is.
  Command& setDisableFlagParsing(bool on = true);
  // While it runs, SIGINT and SIGTERM end its context instead of the
  // process (the daemons and enrollment); other commands end at once.
  Command& setCatchesSignals(bool on = true);
  // A long-running daemon role: the allocator gets the daemon settings
  // (tuneDaemonAllocator) before the command starts its first thread.
  Command& setDaemon(bool on = true);

  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistent_flags_; }
  const FlagSet& flags() const { return flags_; }
  const FlagSet& persistentFlags() const { return persistent_flags_; }

  // Adds a subcommand and returns it.
  Command& add(std::unique_ptr<Command> child);

  const std::string& use() const { return use_; }
  // The first word of the use line.
  std::string name() const;
  const std::string& shortHelp() const { return short_; }
  const std::string& longHelp() const { return long_; }
  const std::string& example() const { return example_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::string& version() const { return version_; }
  bool isHidden() const { return hidden_; }
  bool runnable() const { return static_cast<bool>(run_); }
  bool flagParsingDisabled() const { return disable_flag_parsing_; }
  const Command* parent() const { return parent_; }
  const Command& root() const;
  // "zorv operation status".
  std::string commandPath() const;
  // The path with the use line's synopsis, plus " [flags]".
  std::string useLine() const;
  // Subcommands ascending by name.
  std::vector<const Command*> commands() const;
  // A visible, runnable-or-non-empty subcommand exists.
  bool hasAvailableSubcommands() const;
  // Visible and either runnable or holding visible subcommands ("help" always).
  bool isAvailable() const;
  // Subcommand by name or alias, hidden ones included; null when absent.
  const Command* findChild(std::string_view word) const;

  // The flag set the command runs with: its own flags, its own and its
  // ancestors' persistent flags, "help" and, on the root, "version"; by name.
  std::vector<const Flag*> mergedFlags() const;
  // The persistent flags of its ancestors, by name (the "Global Flags").
  std::vector<const Flag*> inheritedFlags() const;
  // Its own local and persistent flags with "help" (and "version"), by name.
  std::vector<const Flag*> localFlags() const;
  // Whether `name` belongs to merged_flags().
  const Flag* lookupFlag(std::string_view name) const;
  const Flag* lookupShort(char c) const;

  // Help and usage in the library's layout.
  std::string helpText() const;
  std::string usageText() const;

  // Finds the command that args name, parses its flags and runs it (or
  // prints help or the version). Throws the command's failure or the
  // library's parse failure. `globals` is set once the flags parsed; ctx is
  // the root of the command's context.
  void execute(const std::vector<std::string>& args, const IO& io, std::optional<GlobalOptions>& globals,
               const Context& ctx = Context()) const;

  // The index in args of the first word that is neither a flag nor a flag's
  // value (a flag this command does not know is taken to have a value), up
  // to "--"; nullopt when there is none.
  std::optional<std::size_t> firstWord(const std::vector<std::string>& args) const;

  // Finds the command that args name, as the library's finder does: the
  // first word that is not a flag picks a subcommand, level by level.
  // Returns the command and the arguments without the command path.
  // Throws "unknown command <quoted name> for <quoted name>" when the root gets an unknown word.
  std::pair<const Command*, std::vector<std::string>> find(const std::vector<std::string>& args) const;

 private:
  void runFound(const std::vector<std::string>& args, const IO& io, std::optional<GlobalOptions>& globals,
                 const Context& ctx) const;

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::string version_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;
  bool disable_flag_parsing_ = false;
  bool catches_signals_ = false;
  bool daemon_ = false;
  ArgsRule args_rule_;
  RunFunc run_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  // The library's own flags, made on first use (see local_flags).
  mutable std::unique_ptr<Flag> help_flag_;
  mutable std::unique_ptr<Flag> version_flag_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::size_t max_child_name_len_ = 0;
};

}  // namespace zorv::cli
