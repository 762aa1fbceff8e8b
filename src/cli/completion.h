// Shell completion: `completion <shell>` prints a script for bash, zsh, fish
// or PowerShell; the scripts ask the program itself for candidates through
// the hidden `__complete` command, so they follow the command tree as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace zorv::cli {

// Directive bits on the last line of a completion answer (":<bits>").
inline constexpr int kCompDirectiveError = 1;
inline constexpr int kCompDirectiveNoSpace = 2;
inline constexpr int kCompDirectiveNoFileComp = 4;

inline constexpr const char* kCompleteCommand = "__complete";
inline constexpr const char* kCompleteNoDescCommand = "__completeNoDesc";

// The `completion` group with one subcommand per shell.
std::unique_ptr<Command> newCompletionCommand();
// The hidden `__complete` and `__completeNoDesc` commands: print the
// candidates one per line, then ":<directive>".
std::vector<std::unique_ptr<Command>> newCompletionRequestCommands();

struct Completion {
  std::vector<std::string> candidates;  // "word" or "word\tdescription"
  int directive = 0;
};

// Candidates for the last word of words (the word being typed, possibly
// empty) under root: subcommand names, or flag names when the word starts
// with "-"; none (so the shell completes file names) for arguments and flag
// values.
Completion completeWords(const Command& root, std::vector<std::string> words, bool descriptions);

}  // namespace zorv::cli
