// `zorv schema`: the command tree as one JSON document, so agents and
// scripts learn this build's commands and flags without parsing help text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/json.h"

namespace zorv::cli {

struct FlagSchema {
  std::string name;
  std::string type;
  std::string default_;
};
void to_json(Json& j, const FlagSchema& f);

struct CommandSchema {
  std::string path;
  std::string use;
  std::vector<std::string> aliases;  // left out when empty
  std::vector<FlagSchema> flags;     // left out when empty
};
void to_json(Json& j, const CommandSchema& c);

// Entries of every runnable, visible command below root, depth first with
// subcommands by name. `running` (the command being run) lists the flags it
// runs with, inherited ones and "help" included; the others list only the
// flags declared on them.
std::vector<CommandSchema> describeCommands(const Command& root, const Command* running);

// {"commands":[...],"protocol":12,"version":"v<program version>"}.
Json schemaDocument(const Command& root, const Command* running);

}  // namespace zorv::cli
