// `zorv skill`: print the embedded agent guide, export the skill bundle to a
// folder, or install it for a coding agent. An existing bundle is replaced
// only with --force and only when it looks like one of ours; the new tree is
// swapped in by rename so a failure leaves or restores the previous copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/json.h"

namespace zorv::cli {

inline constexpr std::string_view kSkillStagingPattern = ".zorv-skill-export-*";
inline constexpr std::string_view kSkillBackupPattern = ".zorv-skill-backup-*";
inline constexpr std::string_view kCodexTarget = "codex";

// What export and install print.
struct SkillWriteResult {
  std::string name;
  std::string destination;  // absolute path of the bundle directory
  std::vector<std::string> files;
  bool overwritten = false;
  std::string target;  // left out when empty
};
void to_json(Json& j, const SkillWriteResult& r);

// Writes the bundle as directory/zorv-remote-development. Throws the
// failures the command reports; none leaves a staging or backup folder.
SkillWriteResult writeSkillBundle(const std::string& directory, bool force);

// $CODEX_HOME (blank-trimmed), else ~/.codex, joined with "skills", absolute.
std::string codexSkillsDirectory();

// Whether a bundle directory stands at path; throws for a symbolic link or
// anything that is not a directory.
bool skillDestinationExists(const std::string& path);

// Throws unless the tree at destination holds only regular files from
// `files` and their directories (missing files are fine).
void validateReplaceableSkillBundle(const std::string& destination, const std::vector<std::string>& files);

// A path in directory named by pattern with "*" replaced by a random number,
// free when this returns (reserved once, then released).
std::string unusedSiblingPath(const std::string& directory, std::string_view pattern);

void printSkillWriteResult(CommandContext& c, SkillWriteResult result);
void runSkillShow(CommandContext& c);

}  // namespace zorv::cli
