#include "cli/schema.h"

#include <algorithm>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/root.h"
#include "protocol/envelope.h"

namespace zorv::cli {

void to_json(Json& j, const flagSchema& f) {
  j = Json::object();
  put(j, "name", f.name);
  put(j, "type", f.type);
  put(j, "default", f.default_);
}

void to_json(Json& j, const commandSchema& c) {
  j = Json::object();
  put(j, "path", c.path);
  put(j, "use", c.use);
  put_omitempty(j, "aliases", c.aliases);
  put_omitempty(j, "flags", c.flags);
}

namespace {

void walk(const Command& cmd, const Command* running, std::vector<commandSchema>& out) {
  if (cmd.is_hidden()) return;
  if (cmd.runnable()) {
    commandSchema entry{cmd.command_path(), cmd.use(), cmd.aliases(), {}};
    std::vector<const Flag*> flags;
    if (&cmd == running) {
      flags = cmd.merged_flags();
    } else {
      for (const auto& f : cmd.flags().all()) flags.push_back(f.get());
      for (const auto& f : cmd.persistent_flags().all()) flags.push_back(f.get());
      std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    }
    for (const Flag* f : flags) {
      if (f->is_hidden()) continue;
      entry.flags.push_back({f->name(), std::string(flag_type_name(f->type())), f->default_text()});
    }
    out.push_back(std::move(entry));
  }
  for (const Command* child : cmd.commands()) walk(*child, running, out);
}

}  // namespace

std::vector<commandSchema> describeCommands(const Command& root, const Command* running) {
  std::vector<commandSchema> out;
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
  cmd->set_args(NoArgs());
  cmd->set_run([](CommandContext& c) { writeJSONValue(c.out, schemaDocument(c.command.root(), &c.command)); });
  return cmd;
}

}  // namespace zorv::cli
