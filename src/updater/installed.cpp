#include "updater/installed.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/path.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/application.h"
#include "updater/archive.h"
#include "updater/signature.h"

namespace zorv::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgramSuffix = "/Contents/Resources/zorv";
constexpr std::string_view kAppSuffix = ".app";
constexpr const char* kPackageExtension = ".zip";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string fileDigest(const std::string& path) {
  FileReader in(path, O_NOFOLLOW);
  return sha256(in).sha256;
}

// The one package in the bundle's folder, which the bundle was unpacked from.
std::string packageBeside(const std::string& bundle) {
  std::string found;
  for (const auto& e : fs::directory_iterator(dirName(bundle))) {
    std::string name = e.path().filename().string();
    if (!endsWith(name, kPackageExtension) || !e.is_regular_file()) continue;
    if (!found.empty()) throw Error("more than one package beside the bundle");
    found = e.path().string();
  }
  if (found.empty()) throw Error("no signed package beside the bundle");
  return found;
}

// Whether the bundle on disk holds exactly what the package holds: the same
// entries, each of the same type, files with the same content and links
// with the same target.
void checkBundleMatches(const std::string& package, const std::string& bundle) {
  const std::string dir = dirName(bundle);
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) throw Error("read update archive: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable zip archive");
  }
  auto differs = [](const std::string& name) { return Error("bundle differs from the signed package at " + name); };
  std::set<std::string> expected;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw Error(archive_error_string(a.get()));
    std::string name = cleanPath(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      expected.insert(name.substr(0, slash));
    }
    expected.insert(name);
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw differs(name);
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (!S_ISDIR(st.st_mode)) throw differs(name);
    } else if (type == AE_IFLNK) {
      std::error_code ec;
      auto target = fs::read_symlink(path, ec);
      const char* want = archive_entry_symlink(entry);
      if (ec || target.string() != (want ? want : "")) throw differs(name);
    } else {
      if (!S_ISREG(st.st_mode)) throw differs(name);
      Sha256 h;
      std::string buf(1 << 16, '\0');
      la_ssize_t n;
      while ((n = archive_read_data(a.get(), buf.data(), buf.size())) > 0) h.update(buf.data(), n);
      if (n < 0) throw Error(archive_error_string(a.get()));
      if (h.finishHex() != fileDigest(path)) throw differs(name);
    }
  }
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = std::string(kBundleName) + "/" + fs::relative(it->path(), bundle).string();
    if (!expected.count(name)) throw differs(name);
  }
}

// Both executables are regular files that their owner may run.
void checkPolicy(const std::string& bundle) {
  for (const char* exe : {kAppExecutable, kBundledProgram}) {
    struct stat st {};
    std::string path = bundle + "/" + exe;
    if (::lstat(path.c_str(), &st) != 0) throw errnoError("stat", path);
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) throw Error(path + " is not a runnable program");
  }
}

}  // namespace

InstalledApp installedTargetOf(std::string_view role, const std::string& program, pid_t parent) {
  std::error_code ec;
  std::string resolved = fs::canonical(program, ec).string();
  if (ec) throw PathError("resolve", program, ec);
  if (role != "parent" || !endsWith(resolved, kProgramSuffix)) {
    throw Error("updates require the installed ZORV Parent app");
  }
  std::string bundle = resolved.substr(0, resolved.size() - kProgramSuffix.size());
  if (!endsWith(bundle, kAppSuffix)) throw Error("invalid parent app location");
  return {bundle, parent};
}

InstalledApp installedTarget(std::string_view role) {
  return installedTargetOf(role, platform::runningExecutable(), ::getppid());
}

std::string stagePackage(const Context& ctx, const std::string& archive, const std::string& dir) {
  validateAppArchive(archive);
  try {
    verifyPackageSignature(archive);
  } catch (...) {
    throw wrap("Vantrel Developer ID verification", std::current_exception());
  }
  ctx.throwIfDone();
  try {
    platform::unpackZip(archive, dir);
  } catch (...) {
    throw wrap("extract update", std::current_exception());
  }
  return joinPath(dir, kBundleName);
}

void verifyPackage(const Context& ctx, const std::string& bundle) {
  try {
    std::string package = packageBeside(bundle);
    verifyPackageSignature(package);
    ctx.throwIfDone();
    checkBundleMatches(package, bundle);
  } catch (...) {
    throw wrap("Vantrel Developer ID verification", std::current_exception());
  }
  try {
    checkPolicy(bundle);
  } catch (...) {
    throw wrap("release trust verification", std::current_exception());
  }
}

void stopPID(const Context& ctx, pid_t pid, const std::string& expected, const Timings& t) {
  if (pid <= 1) throw Error("invalid app process ID");
  std::string path;
  try {
    path = platform::processPath(pid);
  } catch (const platform::ProcessGone&) {
    return;
  }
  if (path != expected) throw Error("process identity changed before update");
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) throw errnoError("kill", std::to_string(pid));
  for (int i = 0; i < t.stop_probes; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    if (!sleepFor(ctx, t.stop_probe_pause)) ctx.throwIfDone();
  }
  throw Error("app did not stop within 10 seconds");
}

void stopInstalled(const Context& ctx, const Plan& plan, const Timings& t) {
  stopPID(ctx, plan.app_pid, joinPath(plan.target, kAppExecutable), t);
  stopPID(ctx, plan.pid, joinPath(plan.target, kBundledProgram), t);
}

void stopReplacement(const Context& ctx, const Plan& plan, const Timings& t) {
  const std::string app = joinPath(plan.target, kAppExecutable);
  const std::string program = joinPath(plan.target, kBundledProgram);
  for (const auto& p : platform::listProcesses()) {
    if (p.path == app || p.path == program) stopPID(ctx, p.pid, p.path, t);
  }
}

void launchInstalled(const Plan& plan, const Timings& t) {
  platform::openApplication(joinPath(plan.target, kAppExecutable));
  RunOptions opts;
  opts.argv = {joinPath(plan.target, kBundledProgram), "skill", "install", "--target", "codex", "--force"};
  opts.merge_stderr = true;
  opts.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(t.skill_limit);
  RunResult r = runProcess(Context::background(), opts);
  if (r.succeeded()) return;
  std::string how = r.timed_out ? "time limit exceeded" : describeExit(r.status);
  std::string out(trimSpace(r.out));
  throw Error("install skill: " + how + (out.empty() ? "" : ": " + out));
}

}  // namespace zorv::updater
