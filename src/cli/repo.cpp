// The repository registry commands: `repo add|remove`, `repo include
// add|remove|list` and `repos`. They work on the local registry file only.
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/repo_context.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetstate/repos.h"
#include "snapshot/pathrules.h"
#include "state/state.h"

namespace zorv::cli {

namespace {

std::unique_ptr<Command> newRepoAddCommand() {
  auto cmd = std::make_unique<Command>("add [path]", "Register a local Git repository");
  cmd->set_args(MaximumNArgs(1));
  cmd->flags().add_string("name", "", "readable repository name");
  cmd->set_run([](CommandContext& c) {
    std::string root = resolveRepo(c.args.empty() ? "." : c.args[0]);
    auto added = fleetstate::OpenRepos()->Add(root, c.flags.get_string("name"));
    if (c.global.json) {
      Json j = Json::object();
      j["registered"] = added.changed;
      j["repo"] = to_json_value(added.repo);
      writeJSONValue(c.out, j);
      return;
    }
    c.out << fmt::format("Repository {} registered as {} ({}).\n", added.repo.path, added.repo.name, added.repo.id);
  });
  return cmd;
}

std::unique_ptr<Command> newRepoRemoveCommand() {
  auto cmd = std::make_unique<Command>("remove <name-or-id>", "Stop using a repository without deleting files");
  cmd->set_args(ExactArgs(1));
  cmd->set_run([](CommandContext& c) {
    auto repo = fleetstate::OpenRepos()->Remove(c.args[0]);
    if (c.global.json) {
      writeJSONValue(c.out, repo);
      return;
    }
    c.out << fmt::format("Repository {} removed from the local registry; no files were deleted.\n", repo.name);
  });
  return cmd;
}

// The portable destination of an include: --as, else the source's place
// inside the worktree.
std::string includeDestination(const std::string& as, const std::string& source, const std::string& repo_path) {
  std::string dest = as;
  if (dest.empty()) {
    std::string rel = std::filesystem::path(source).lexically_relative(repo_path).generic_string();
    if (rel.empty() || rel == ".." || starts_with(rel, "../") || starts_with(rel, "/")) {
      throw Error("an external include requires --as <portable-repository-relative-path>");
    }
    dest = rel;
  }
  try {
    snapshot::ValidatePath(dest, snapshot::kWindowsTarget);
  } catch (...) {
    throw wrap("invalid include destination", std::current_exception());
  }
  return dest;
}

std::unique_ptr<Command> newRepoIncludeAddCommand() {
  auto cmd = std::make_unique<Command>("add <repo> <source>", "Persist one explicit sync source");
  cmd->set_args(ExactArgs(2));
  cmd->flags().add_string("as", "", "portable destination relative to the synced repository");
  cmd->set_run([](CommandContext& c) {
    auto store = fleetstate::OpenRepos();
    auto repo = store->Get(c.args[0], false);
    // A relative source belongs to the repository, wherever the user stands.
    std::string source = c.args[1];
    if (!starts_with(source, "/")) source = state::JoinPath(repo.path, source);
    source = state::AbsPath(source);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      throw wrap("inspect include source", std::make_exception_ptr(errno_error("lstat", source)));
    }
    std::string dest = includeDestination(c.flags.get_string("as"), source, repo.path);
    repo = store->AddInclude(repo.id, {source, dest, {}});
    if (c.global.json) {
      writeJSONValue(c.out, repo);
      return;
    }
    c.out << fmt::format("Included {} as {} for {}.\n", source, dest, repo.name);
  });
  return cmd;
}

std::unique_ptr<Command> newRepoIncludeRemoveCommand() {
  auto cmd = std::make_unique<Command>("remove <repo> <destination>", "Remove one explicit sync source");
  cmd->set_args(ExactArgs(2));
  cmd->set_run([](CommandContext& c) {
    auto repo = fleetstate::OpenRepos()->RemoveInclude(c.args[0], c.args[1]);
    if (c.global.json) {
      writeJSONValue(c.out, repo);
      return;
    }
    c.out << fmt::format("Removed include {} from {}.\n", c.args[1], repo.name);
  });
  return cmd;
}

std::unique_ptr<Command> newRepoIncludeListCommand() {
  auto cmd = std::make_unique<Command>("list <repo>", "List explicit sync sources");
  cmd->set_args(ExactArgs(1));
  cmd->set_run([](CommandContext& c) {
    auto repo = fleetstate::OpenRepos()->Get(c.args[0], false);
    if (c.global.json) {
      writeJSONValue(c.out, repo.includes.empty() ? Json(nullptr) : to_json_value(repo.includes));
      return;
    }
    TableWriter table(c.out);
    table.write("DESTINATION\tSOURCE\n");
    for (const auto& inc : repo.includes) table.write(inc.destination + "\t" + inc.source_path + "\n");
    table.flush();
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newRepoCommand() {
  auto group = std::make_unique<Command>("repo", "Manage local repositories used for delta sync");
  group->add(newRepoAddCommand());
  group->add(newRepoRemoveCommand());
  auto include = std::make_unique<Command>("include", "Manage ignored or external repository sync sources");
  include->add(newRepoIncludeAddCommand());
  include->add(newRepoIncludeRemoveCommand());
  include->add(newRepoIncludeListCommand());
  group->add(std::move(include));
  return group;
}

std::unique_ptr<Command> newReposCommand() {
  auto cmd = std::make_unique<Command>("repos", "List locally registered repositories");
  cmd->set_args(NoArgs());
  cmd->flags().add_bool("all", false, "include soft-removed repositories");
  cmd->set_run([](CommandContext& c) {
    auto repos = fleetstate::OpenRepos()->List(c.flags.get_bool("all"));
    if (c.global.json) {
      writeJSONValue(c.out, repos.empty() ? Json::array() : to_json_value(repos));
      return;
    }
    TableWriter table(c.out);
    table.write("NAME\tSLUG\tSTATUS\tPATH\tID\n");
    for (const auto& r : repos) {
      table.write(r.name + "\t" + r.slug + "\t" + (r.removed_at ? "removed" : "active") + "\t" + r.path + "\t" + r.id +
                  "\n");
    }
    table.flush();
  });
  return cmd;
}

}  // namespace zorv::cli
