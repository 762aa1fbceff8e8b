#include "cli/repo_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/daemon_client.h"
#include "core/text.h"
#include "fleetstate/repos.h"
#include "platform/command.h"
#include "state/state.h"

namespace zorv::cli {

namespace {

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The current directory as the shell names it: $PWD when it is this very
// directory (so a path reached through a link keeps its form), else the
// resolved one.
std::string currentDirectory() {
  struct stat dot {}, pwd_st {};
  const char* pwd = std::getenv("PWD");
  if (pwd && pwd[0] == '/' && ::stat(".", &dot) == 0 && ::stat(pwd, &pwd_st) == 0 && dot.st_dev == pwd_st.st_dev &&
      dot.st_ino == pwd_st.st_ino) {
    return pwd;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string();
}

}  // namespace

bool isRemoteAbsolutePath(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return true;
  return p.size() >= 3 && isASCIILetter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string resolveRepo(const std::string& path) {
  // Git's warnings on standard error must not be taken for the path.
  auto r = platform::runCommand("git", {"-C", path, "rev-parse", "--show-toplevel"}, std::nullopt,
                                platform::StandardError::kDiscarded);
  if (r.failure) throw Error(quote(path) + " is not a Git worktree");
  // Only the line end is Git's: a top level may itself end with white
  // space, and trimming that would name another directory.
  std::string_view top = r.output;
  if (top.ends_with('\n')) top.remove_suffix(1);
  if (top.ends_with('\r')) top.remove_suffix(1);
  return state::canonicalPath(std::string(top));
}

RepoContext inferV12RepoContext(const std::string& cwd) {
  if (isRemoteAbsolutePath(cwd)) return {{}, cwd};
  RepoContext fallback{{}, cwd.empty() ? "." : cwd};
  fleetstate::Repo repo;
  fleetstate::MachineProfile identity;
  try {
    auto repos = fleetstate::openRepos();
    // With no active repository registered nothing can match, so the Git
    // run (a process start on every remote command) is left out.
    if (!repos->hasActive()) return fallback;
    std::string root = resolveRepo(".");
    repo = repos->byPath(root);
    identity = v12ParentAPI().profile;
  } catch (...) {
    return fallback;
  }
  RepoContext out;
  out.workspace = {repo.id, repo.name, repo.slug, identity.device_id};
  if (!cwd.empty()) {
    out.cwd = cwd;
    return out;
  }
  std::string here = currentDirectory();
  auto rel = here.empty() ? std::filesystem::path() : std::filesystem::path(here).lexically_relative(repo.path);
  out.cwd = rel.empty() ? "." : rel.string();
  return out;
}

}  // namespace zorv::cli
