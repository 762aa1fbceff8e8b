#include "core/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fd.h"
#include "core/text.h"

namespace zorv {

std::string PathError::describe(std::error_code code) {
  // strerror's first letter is upper case; messages here are lower case.
  std::string m = code.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

PathError errnoError(const std::string& op, const std::string& path) {
  return PathError(op, path, std::error_code(errno, std::generic_category()));
}

void lockFile(int fd, const std::string& path, FileLock kind, bool wait) {
  const int op = (kind == FileLock::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw errnoError("flock", path);
}

bool isNotExist(const std::exception_ptr& e) {
  bool found = false;
  detail::walk(e, [&](const std::exception& ex) {
    if (const auto* p = dynamic_cast<const PathError*>(&ex)) {
      found = p->code() == std::errc::no_such_file_or_directory;
    }
    return found;
  });
  return found;
}

int openRegular(const std::string& path) {
  // Non-blocking, so that a FIFO standing in for the file cannot stall the
  // open; it is then refused like every other node that is not a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw errnoError("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = errnoError("stat", path);
    ::close(fd);
    throw err;
  }
  if (S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  // A directory keeps the error that reading it gives.
  if (S_ISDIR(st.st_mode)) throw PathError("read", path, std::make_error_code(std::errc::is_a_directory));
  throw Error("open " + path + ": not a regular file");
}

std::string readFile(const std::string& path) {
  UniqueFd fd(openRegular(path));
  std::string out;
  // Read in place at the file's size: growing the text by doubling would touch
  // about twice its size in fresh memory, which is slow to fault in.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t used = 0;
    while (used < out.size()) {
      ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw errnoError("read", path);
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    out.resize(used);
  }
  // Whatever the file gained since its size was taken, or all of a file
  // whose size says nothing.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && *result->pw_dir) {
    return result->pw_dir;
  }
  throw Error("$HOME is not defined");
}

}  // namespace zorv
