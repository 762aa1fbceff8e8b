// The program's command tree and its outcome: the root command, running it on
// the process arguments, and turning a failure into the exit status.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/build.h"
#include "core/version.h"

namespace zorv::cli {

inline const std::string_view& kVersion = kProgramVersion;

// The root command "zorv" with its persistent flags, its top-level commands
// in their order, and the library's help and completion commands.
std::unique_ptr<Command> newRootCommand();
// The root with its flags and the library's commands only, for tests of the
// framework that must not change as commands are added.
std::unique_ptr<Command> newBareRootCommand();

// Adds the library's `help` command, the `completion` commands and the hidden
// completion request command to a root (newRootCommand does this).
void addLibraryCommands(Command& root);

// Runs root on args (program name excluded). Returns the failure or null. In
// JSON mode (the parsed --json, or when parsing failed, a --json found among
// the arguments before "--") the failure is written to io.err as
// {"error":message,"type":"error"} and returned wrapped in reportedError.
// ctx is the root of every command's context.
std::exception_ptr execute(Command& root, const std::vector<std::string>& args, const IO& io,
                           const Context& ctx = Context());

// The process entry: the update-helper test, then the command tree built by
// newRootCommand; returns the exit status. argv holds the program path first.
int main(const std::vector<std::string>& argv, const IO& io);
// The same with a given root command instead of newRootCommand.
int main(Command& root, const std::vector<std::string>& argv, const IO& io);

}  // namespace zorv::cli
