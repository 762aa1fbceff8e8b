#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"

namespace zorv::state {

namespace {

const RE2& deviceNamePattern() {
  static const RE2 kPattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return kPattern;
}

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string userConfigDir() {
#if defined(__APPLE__)
  std::string home = getenvString("HOME");
  if (home.empty()) throw Error("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  std::string xdg = getenvString("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg.front() != '/') throw Error("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  std::string home = getenvString("HOME");
  if (home.empty()) throw Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

FileOps* g_ops = nullptr;

}  // namespace

std::string configDir() {
  std::string env(trimSpace(getenvString("ZORV_CONFIG_DIR")));
  if (!env.empty()) return absPath(env);
  std::string base;
  try {
    base = userConfigDir();
  } catch (...) {
    throw wrap("find user config directory", std::current_exception());
  }
  return cleanPath(base + "/zorv");
}

std::string canonicalPath(const std::string& path) {
  std::string abs;
  try {
    abs = absPath(path);
  } catch (...) {
    throw wrap("resolve " + quote(path), std::current_exception());
  }
  std::string current = abs;
  std::vector<std::string> missing;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(current.c_str(), buf)) {
      std::string out(buf);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out += "/" + *it;
      return cleanPath(out);
    }
    if (errno != ENOENT) {
      throw wrap("resolve symlinks for " + quote(abs), std::make_exception_ptr(errnoError("lstat", current)));
    }
    std::string parent = dirName(current);
    if (parent == current) return abs;
    missing.push_back(baseName(current));
    current = parent;
  }
}

void validateDeviceName(std::string_view name) {
  std::string_view trimmed = trimSpace(name);
  if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), deviceNamePattern())) {
    throw Error("device name must be 1-64 letters, numbers, dots, underscores, or hyphens");
  }
}

// --- file operations ----------------------------------------------------------

void RealFileOps::mkdirAll(const std::string& path, mode_t mode) {
  std::string clean = cleanPath(path);
  std::vector<std::string> chain;
  for (std::string p = clean;; p = dirName(p)) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw PathError("mkdir", p, std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) throw errnoError("mkdir", p);
    chain.push_back(p);
    if (dirName(p) == p) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      struct stat st{};
      if (errno == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw errnoError("mkdir", *it);
    }
    // mkdir applies the umask; new state directories get exactly `mode`.
    if (::chmod(it->c_str(), mode) != 0) throw errnoError("chmod", *it);
  }
}

int RealFileOps::createTemp(const std::string& dir, std::string_view prefix, std::string& name) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string candidate = joinPath(dir, std::string(prefix) + hexEncode(randomBytes(6)));
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) throw errnoError("open", candidate);
  }
  throw PathError("open", joinPath(dir, std::string(prefix) + "*"), std::make_error_code(std::errc::file_exists));
}

void RealFileOps::chmod(int fd, const std::string& name, mode_t mode) {
  if (::fchmod(fd, mode) != 0) throw errnoError("chmod", name);
}

void RealFileOps::write(int fd, const std::string& name, std::string_view data) { writeAll(fd, data, name); }

void RealFileOps::sync(int fd, const std::string& name) {
  if (::fsync(fd) != 0) throw errnoError("sync", name);
}

void RealFileOps::close(int fd, const std::string& name) {
  if (::close(fd) != 0) throw errnoError("close", name);
}

void RealFileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int saved = errno;
    throw PathError("rename", from + " " + to, std::error_code(saved, std::generic_category()));
  }
}

void RealFileOps::remove(const std::string& path) noexcept { ::unlink(path.c_str()); }

FileOps& currentFileOps() {
  static RealFileOps real;
  return g_ops ? *g_ops : real;
}

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(g_ops) { g_ops = &ops; }
ScopedFileOps::~ScopedFileOps() { g_ops = previous_; }

// --- atomic writers -------------------------------------------------------------

void replaceFile(FileOps& ops, const std::string& tmp, const std::string& target) { ops.rename(tmp, target); }

void replaceFileContent(FileOps& ops, const std::string& target, std::string_view data, mode_t mode,
                        std::string_view prefix, bool annotate, Durability durability) {
  auto fail = [annotate](const char* step) -> Error {
    if (!annotate) std::rethrow_exception(std::current_exception());
    return wrap(step, std::current_exception());
  };
  std::string tmp;
  int fd = -1;
  try {
    fd = ops.createTemp(dirName(target), prefix, tmp);
  } catch (...) {
    throw fail("create temporary state");
  }
  ScopeExit remove_temp([&] { ops.remove(tmp); });
  auto close_quietly = [&] {
    try {
      ops.close(fd, tmp);
    } catch (...) {
    }
  };
  try {
    ops.chmod(fd, tmp, mode);
  } catch (...) {
    close_quietly();
    throw fail("protect temporary state");
  }
  try {
    ops.write(fd, tmp, data);
  } catch (...) {
    close_quietly();
    throw fail("write temporary state");
  }
  try {
    if (durability == Durability::kSynced) ops.sync(fd, tmp);
  } catch (...) {
    close_quietly();
    throw fail("sync temporary state");
  }
  try {
    ops.close(fd, tmp);
  } catch (...) {
    throw fail("close temporary state");
  }
  try {
    replaceFile(ops, tmp, target);
  } catch (...) {
    throw fail("replace state");
  }
}

void atomicJSON(const std::string& path, const std::function<Json()>& encode, mode_t mode) {
  FileOps& ops = currentFileOps();
  try {
    ops.mkdirAll(dirName(path), kPrivateDirMode);
  } catch (...) {
    throw wrap("create state directory", std::current_exception());
  }
  std::string data;
  try {
    data = dumpJsonIndented(encode());
  } catch (...) {
    throw wrap("encode state", std::current_exception());
  }
  data += '\n';
  replaceFileContent(ops, path, data, mode, kTempStatePrefix, true);
}

}  // namespace zorv::state
