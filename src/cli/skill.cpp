#include "cli/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "skills/skills.h"
#include "state/state.h"

namespace zorv::cli {

namespace {

constexpr mode_t kSkillDirMode = 0755;
constexpr mode_t kSkillFileMode = 0644;
constexpr mode_t kStagingDirMode = 0700;
constexpr mode_t kPlaceholderMode = 0600;
constexpr std::string_view kStagedFilePrefix = ".zorv-skill-file-";

// Bundle folders and files honour the user's file-creation mask, as a plain
// mkdir or open would; the shared writers set modes exactly.
mode_t underUmask(mode_t mode) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

[[noreturn]] void rethrowWrapped(const std::string& context) { throw wrap(context, std::current_exception()); }

std::string randomDecimal() {
  std::string raw = randomBytes(4);
  std::uint32_t n = 0;
  std::memcpy(&n, raw.data(), sizeof n);
  return std::to_string(n);
}

// Creates a new entry in dir named by pattern ("*" replaced by a random
// number) with `create`, which returns false when the name is taken and
// throws any other failure. Returns the path.
template <typename Create>
std::string createUniqueSibling(const std::string& dir, std::string_view pattern, Create&& create) {
  std::size_t star = pattern.find('*');
  for (int attempt = 0; attempt < state::kTempNameAttempts; ++attempt) {
    std::string name(pattern);
    name.replace(star, 1, randomDecimal());
    std::string path = joinPath(dir, name);
    if (create(path)) return path;
  }
  throw PathError("open", joinPath(dir, std::string(pattern)), std::make_error_code(std::errc::file_exists));
}

std::string makeStagingDirectory(const std::string& root) {
  return createUniqueSibling(root, kSkillStagingPattern, [](const std::string& path) {
    if (::mkdir(path.c_str(), kStagingDirMode) == 0) return true;
    if (errno == EEXIST) return false;
    throw errnoError("mkdir", path);
  });
}

void walkBundle(const std::string& destination, const std::string& rel, const std::set<std::string>& expected_files,
                const std::set<std::string>& expected_dirs) {
  std::string dir = rel == "." ? destination : destination + "/" + rel;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) throw PathError("open", dir, ec);
  for (; it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) throw PathError("readdirent", dir, ec);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = rel == "." ? name : rel + "/" + name;
    std::string path = destination + "/" + child;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw errnoError("lstat", path);
    if (S_ISLNK(st.st_mode)) {
      throw Error("existing skill bundle contains symlink " + quote(child) + "; refusing --force replacement");
    }
    if (S_ISDIR(st.st_mode)) {
      if (!expected_dirs.count(child)) {
        throw Error("existing skill bundle contains unexpected directory " + quote(child) +
                    "; refusing --force replacement");
      }
      walkBundle(destination, child, expected_files, expected_dirs);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      throw Error("existing skill bundle contains non-regular file " + quote(child) + "; refusing --force replacement");
    }
    if (!expected_files.count(child)) {
      throw Error("existing skill bundle contains unexpected file " + quote(child) + "; refusing --force replacement");
    }
  }
}

std::string skillWriteVerb(const SkillWriteResult& r) {
  if (r.overwritten) return "Replaced";
  return r.target.empty() ? "Exported" : "Installed";
}

}  // namespace

void to_json(Json& j, const SkillWriteResult& r) {
  j = Json::object();
  put(j, "name", r.name);
  put(j, "destination", r.destination);
  put(j, "files", r.files);
  put(j, "overwritten", r.overwritten);
  putOmitempty(j, "target", r.target);
}

bool skillDestinationExists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw wrap("inspect skill destination " + quote(path), std::make_exception_ptr(errnoError("lstat", path)));
  }
  if (S_ISLNK(st.st_mode)) throw Error("skill destination " + quote(path) + " is a symlink; refusing to replace it");
  if (S_ISDIR(st.st_mode)) return true;
  throw Error("skill destination " + quote(path) + " exists and is not a directory");
}

void validateReplaceableSkillBundle(const std::string& destination, const std::vector<std::string>& files) {
  std::set<std::string> expected_files(files.begin(), files.end());
  std::set<std::string> expected_dirs{"."};
  for (const auto& f : files) {
    for (std::string d = dirName(f); d != "." && d != "/"; d = dirName(d)) expected_dirs.insert(d);
  }
  walkBundle(destination, ".", expected_files, expected_dirs);
}

std::string unusedSiblingPath(const std::string& directory, std::string_view pattern) {
  int fd = -1;
  std::string path;
  try {
    path = createUniqueSibling(directory, pattern, [&fd](const std::string& candidate) {
      fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPlaceholderMode);
      if (fd >= 0) return true;
      if (errno == EEXIST) return false;
      throw errnoError("open", candidate);
    });
  } catch (...) {
    rethrowWrapped("reserve skill backup path");
  }
  bool closed = ::close(fd) == 0;
  std::exception_ptr close_err = closed ? nullptr : std::make_exception_ptr(errnoError("close", path));
  bool removed = ::unlink(path.c_str()) == 0;
  std::exception_ptr remove_err = removed ? nullptr : std::make_exception_ptr(errnoError("remove", path));
  if (close_err) throw wrap("close skill backup placeholder", close_err);
  if (remove_err) throw wrap("remove skill backup placeholder", remove_err);
  return path;
}

SkillWriteResult writeSkillBundle(const std::string& directory, bool force) {
  state::FileOps& ops = state::currentFileOps();
  std::vector<std::string> files;
  try {
    files = skills::files();
  } catch (...) {
    rethrowWrapped("list embedded skill files");
  }
  std::string root;
  try {
    root = absPath(directory);
  } catch (...) {
    rethrowWrapped("resolve skill export directory");
  }
  try {
    ops.mkdirAll(root, underUmask(kSkillDirMode));
  } catch (...) {
    rethrowWrapped("create skill export directory");
  }
  std::string destination = joinPath(root, skills::kBundleName);
  bool exists = skillDestinationExists(destination);
  if (exists && !force) {
    throw Error("skill destination " + quote(destination) +
                " already exists; use --force to replace a recognized bundle");
  }
  if (exists) validateReplaceableSkillBundle(destination, files);

  std::string staging;
  try {
    staging = makeStagingDirectory(root);
  } catch (...) {
    rethrowWrapped("create skill export staging directory");
  }
  // Removed whatever state a failure left it in.
  ScopeExit remove_staging([&] {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  });
  for (const auto& rel : files) {
    std::string content;
    try {
      content = skills::readFile(rel);
    } catch (...) {
      rethrowWrapped("read embedded skill file " + quote(rel));
    }
    std::string target = joinPath(staging, rel);
    try {
      ops.mkdirAll(dirName(target), underUmask(kSkillDirMode));
    } catch (...) {
      rethrowWrapped("create directory for skill file " + quote(rel));
    }
    try {
      state::replaceFileContent(ops, target, content, underUmask(kSkillFileMode), kStagedFilePrefix, false);
    } catch (...) {
      rethrowWrapped("write staged skill file " + quote(rel));
    }
  }

  std::string backup;
  if (exists) {
    backup = unusedSiblingPath(root, kSkillBackupPattern);
    try {
      ops.rename(destination, backup);
    } catch (...) {
      rethrowWrapped("back up existing skill bundle");
    }
  }
  try {
    ops.rename(staging, destination);
  } catch (...) {
    std::exception_ptr install_err = std::current_exception();
    if (!backup.empty()) {
      try {
        ops.rename(backup, destination);
      } catch (...) {
        throw Error("install skill bundle: " + messageOf(install_err) +
                        " (also failed to restore previous bundle: " + messageOf(std::current_exception()) + ")",
                    install_err);
      }
    }
    throw wrap("install skill bundle", install_err);
  }
  if (!backup.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(backup, ec);
    if (ec) throw wrap("remove replaced skill backup " + quote(backup), std::make_exception_ptr(PathError("remove", backup, ec)));
  }
  return SkillWriteResult{std::string(skills::kBundleName), destination, files, exists, ""};
}

std::string codexSkillsDirectory() {
  const char* env = std::getenv("CODEX_HOME");
  std::string base(trimSpace(env ? env : ""));
  if (base.empty()) {
    try {
      base = joinPath(homeDirectory(), ".codex");
    } catch (...) {
      rethrowWrapped("resolve user home for Codex skill installation");
    }
  }
  try {
    return absPath(joinPath(base, "skills"));
  } catch (...) {
    rethrowWrapped("resolve Codex skills directory");
  }
}

void printSkillWriteResult(CommandContext& c, SkillWriteResult result) {
  std::sort(result.files.begin(), result.files.end());
  if (c.global.json) {
    writeHTMLSafeJSONValue(c.out, toJsonValue(result));
    return;
  }
  c.out << skillWriteVerb(result) << " " << result.name << (result.target.empty() ? "" : " for " + result.target)
        << " at " << result.destination << " (" << result.files.size() << " files)\n";
  flushOutput(c.out);
}

void runSkillShow(CommandContext& c) {
  std::string guide;
  try {
    guide = skills::standalone();
  } catch (...) {
    rethrowWrapped("read embedded skill");
  }
  if (c.global.json) {
    Json doc = Json::object();
    put(doc, "content", guide);
    put(doc, "format", std::string("markdown"));
    put(doc, "name", std::string(skills::kBundleName));
    writeHTMLSafeJSONValue(c.out, doc);
    return;
  }
  c.out << guide;
  flushOutput(c.out);
}

std::unique_ptr<Command> newSkillCommand() {
  auto group = std::make_unique<Command>("skill", "Show or install the version-matched agent skill");
  group->setLong(
      "Show, export, or install the ZORV remote-development skill embedded in this binary. The guide always matches "
      "this ZORV protocol version and works offline.");
  group->setArgs(noArgs());
  group->setRun(runSkillShow);

  auto show = std::make_unique<Command>("show", "Print the standalone agent guide");
  show->setArgs(noArgs());
  show->setRun(runSkillShow);
  group->add(std::move(show));

  auto exp = std::make_unique<Command>("export [directory]", "Export the complete skill bundle");
  exp->setLong(
      "Export the complete skill as <directory>/zorv-remote-development. The directory defaults to the current "
      "directory. Existing bundles are not replaced unless --force is set.");
  exp->setArgs(maximumNArgs(1));
  exp->flags().addBool("force", false, "replace a recognized existing ZORV skill bundle");
  exp->setRun([](CommandContext& c) {
    std::string directory = c.args.empty() ? "." : c.args[0];
    printSkillWriteResult(c, writeSkillBundle(directory, c.flags.getBool("force")));
  });
  group->add(std::move(exp));

  auto install = std::make_unique<Command>("install", "Install the skill for a supported coding agent");
  install->setLong(
      "Install the embedded skill into the selected coding agent's user skill directory. Existing bundles are not "
      "replaced unless --force is set.");
  install->setArgs(noArgs());
  install->flags().addString("target", std::string(kCodexTarget), "coding agent target (supported: codex)");
  install->flags().addBool("force", false, "replace a recognized existing ZORV skill bundle");
  install->setRun([](CommandContext& c) {
    const std::string& typed = c.flags.getString("target");
    std::string target = toLowerAscii(trimSpace(typed));
    if (target != kCodexTarget) throw Error("unsupported skill target " + quote(typed) + " (supported: codex)");
    SkillWriteResult result = writeSkillBundle(codexSkillsDirectory(), c.flags.getBool("force"));
    result.target = target;
    printSkillWriteResult(c, std::move(result));
  });
  group->add(std::move(install));
  return group;
}

}  // namespace zorv::cli
