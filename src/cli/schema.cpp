#include "cli/schema.h"

#include <algorithm>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/root.h"
#include "protocol/envelope.h"

namespace zorv::cli {

void to_json(Json& j, const FlagSchema& f) {
  j = Json::object();
  put(j, "name", f.name);
  put(j, "type", f.type);
  put(j, "default", f.default_);
}

void to_json(Json& j, const CommandSchema& c) {
  j = Json::object();
  put(j, "path", c.path);
  put(j, "use", c.use);
  putOmitempty(j, "aliases", c.aliases);
  putOmitempty(j, "flags", c.flags);
}

namespace {

void walk(const Command& cmd, const Command* running, std::vector<CommandSchema>& out) {
  if (cmd.isHidden()) return;
  if (cmd.runnable()) {
    CommandSchema entry{cmd.commandPath(), cmd.use(), cmd.aliases(), {}};
    std::vector<const Flag*> flags;
    if (&cmd == running) {
      flags = cmd.mergedFlags();
    } else {
      for (const auto& f : cmd.flags().all()) flags.push_back(f.get());
      // Persistent flags apply below where they are declared; the root's
      // own are not repeated on every entry.
      for (const Command* at = &cmd; at && at->parent(); at = at->parent()) {
        for (const auto& f : at->persistentFlags().all()) flags.push_back(f.get());
      }
      std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    }
    for (const Flag* f : flags) {
      if (f->isHidden()) continue;
      entry.flags.push_back({f->name(), std::string(flagTypeName(f->type())), f->defaultText()});
    }
    out.push_back(std::move(entry));
  }
  for (const Command* child : cmd.commands()) walk(*child, running, out);
}

}  // namespace

std::vector<CommandSchema> describeCommands(const Command& root, const Command* running) {
  std::vector<CommandSchema> out;
  walk(root, running, out);
  return out;
}

Json schemaDocument(const Command& root, const Command* running) {
  Json doc = Json::object();
  put(doc, "commands", describeCommands(root, running));
  put(doc, "protocol", protocol::kVersion);
  put(doc, "version", std::string(kVersion));
  return doc;
}

std::unique_ptr<Command> newSchemaCommand() {
  auto cmd = std::make_unique<Command>("schema", "Describe this binary's commands and flags as JSON");
  cmd->setArgs(noArgs());
  cmd->setRun([](CommandContext& c) { writeJSONValue(c.out, schemaDocument(c.command.root(), &c.command)); });
  return cmd;
}

}  // namespace zorv::cli
