// The repository registry commands: `repo add|remove`, `repo include
// add|remove|list` and `repos`. They work on the local registry file only.
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/repo_context.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "fleetstate/repos.h"
#include "snapshot/pathrules.h"
#include "state/state.h"

namespace zorv::cli {

namespace {

std::unique_ptr<Command> newRepoAddCommand() {
  auto cmd = std::make_unique<Command>("add [path]", "Register a local Git repository");
  cmd->setArgs(maximumNArgs(1));
  cmd->flags().addString("name", "", "readable repository name");
  cmd->setRun([](CommandContext& c) {
    std::string root = resolveRepo(c.args.empty() ? "." : c.args[0]);
    auto added = fleetstate::openRepos()->add(root, c.flags.getString("name"));
    if (c.global.json) {
      Json j = Json::object();
      j["registered"] = added.changed;
      j["repo"] = toJsonValue(added.repo);
      writeJSONValue(c.out, j);
      return;
    }
    c.out << fmt::format("Repository {} registered as {} ({}).\n", added.repo.path, added.repo.name, added.repo.id);
  });
  return cmd;
}

std::unique_ptr<Command> newRepoRemoveCommand() {
  auto cmd = std::make_unique<Command>("remove <name-or-id>", "Stop using a repository without deleting files");
  cmd->setArgs(exactArgs(1));
  cmd->setRun([](CommandContext& c) {
    auto repo = fleetstate::openRepos()->remove(c.args[0]);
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
    if (rel.empty() || rel == ".." || startsWith(rel, "../") || startsWith(rel, "/")) {
      throw Error("an external include requires --as <portable-repository-relative-path>");
    }
    dest = rel;
  }
  try {
    snapshot::validatePath(dest, snapshot::kWindowsTarget);
  } catch (...) {
    throw wrap("invalid include destination", std::current_exception());
  }
  return dest;
}

std::unique_ptr<Command> newRepoIncludeAddCommand() {
  auto cmd = std::make_unique<Command>("add <repo> <source>", "Persist one explicit sync source");
  cmd->setArgs(exactArgs(2));
  cmd->flags().addString("as", "", "portable destination relative to the synced repository");
  cmd->setRun([](CommandContext& c) {
    auto store = fleetstate::openRepos();
    auto repo = store->get(c.args[0], false);
    // A relative source belongs to the repository, wherever the user stands.
    std::string source = c.args[1];
    if (!startsWith(source, "/")) source = joinPath(repo.path, source);
    source = absPath(source);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      throw wrap("inspect include source", std::make_exception_ptr(errnoError("lstat", source)));
    }
    std::string dest = includeDestination(c.flags.getString("as"), source, repo.path);
    repo = store->addInclude(repo.id, {source, dest, {}});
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
  cmd->setArgs(exactArgs(2));
  cmd->setRun([](CommandContext& c) {
    auto repo = fleetstate::openRepos()->removeInclude(c.args[0], c.args[1]);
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
  cmd->setArgs(exactArgs(1));
  cmd->setRun([](CommandContext& c) {
    auto repo = fleetstate::openRepos()->get(c.args[0], false);
    if (c.global.json) {
      writeJSONValue(c.out, repo.includes.empty() ? Json(nullptr) : toJsonValue(repo.includes));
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
  cmd->setArgs(noArgs());
  cmd->flags().addBool("all", false, "include soft-removed repositories");
  cmd->setRun([](CommandContext& c) {
    auto repos = fleetstate::openRepos()->list(c.flags.getBool("all"));
    if (c.global.json) {
      writeJSONValue(c.out, repos.empty() ? Json::array() : toJsonValue(repos));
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
