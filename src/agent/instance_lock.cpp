#include "agent/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/path.h"
#include "state/state.h"

namespace zorv::agent {

namespace {

// The pid the holder wrote ("<pid>\n"); nothing for a file that holds no
// whole one yet.
std::optional<long> holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
  long pid = 0;
  const char* end = buf + n - 1;
  auto [p, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

UniqueFd lockClientAgent(const std::string& path, const std::string& config_dir) {
  state::currentFileOps().mkdirAll(dirName(path), state::kPrivateDirMode);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, state::kPrivateFileMode));
  if (!fd) throw errnoError("open", path);
  try {
    lockFile(fd.get(), path);
  } catch (const PathError& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    std::string running = "a client agent is already running for " + config_dir;
    if (auto pid = holderPid(fd.get())) {
      std::string n = std::to_string(*pid);
      throw Error(running + " (pid " + n + "); stop it first (kill " + n + ") or use the one that runs");
    }
    throw Error(running + "; stop it first or use the one that runs");
  }
  // The pid only helps the message of a second agent: the lock holds
  // without it, so a full disk does not keep the agent, and the rollbacks
  // that free space, from starting. Written over what a killed holder left,
  // in the block that already holds it; a note cut short says nothing.
  const std::string note = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd.get(), note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()) ||
      ::ftruncate(fd.get(), static_cast<off_t>(note.size())) != 0) {
    if (::ftruncate(fd.get(), 0) != 0) {
      // Nothing more to try; the lock holds.
    }
  }
  return fd;
}

}  // namespace zorv::agent
