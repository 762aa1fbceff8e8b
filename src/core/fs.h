// File helpers with errors that name the operation and the path
// ("open /x: no such file or directory").
#pragma once

#include <string>
#include <system_error>

#include "core/error.h"

namespace zorv {

class PathError : public Error {
 public:
  PathError(std::string op, std::string path, std::error_code code)
      : Error(op + " " + path + ": " + describe(code)), op_(std::move(op)), path_(std::move(path)), code_(code) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::error_code code() const { return code_; }

 private:
  static std::string describe(std::error_code code);
  std::string op_, path_;
  std::error_code code_;
};

// A PathError for the current errno.
PathError errnoError(const std::string& op, const std::string& path);

// True when e (or a cause) is a PathError for a missing file.
bool isNotExist(const std::exception_ptr& e);

// Opens a regular file for reading and returns its descriptor, which the
// caller closes. Anything else (a FIFO, device or socket) is refused at once
// without blocking: throws PathError, or Error "open %s: not a regular file".
int openRegular(const std::string& path);

// Reads a whole regular file; throws as openRegular, or PathError.
std::string readFile(const std::string& path);

enum class FileLock { kExclusive, kShared };

// Takes an advisory lock (flock) on the whole open file, exclusive or shared
// with other shared holders, without waiting unless wait is set; it lasts
// while the open file does, and the kernel drops it when the holder dies.
// Throws PathError "flock <path>: ..." (code EWOULDBLOCK when another open
// file holds it).
void lockFile(int fd, const std::string& path, FileLock kind = FileLock::kExclusive, bool wait = false);

// $HOME, else the account's home from the password database. Throws Error
// "$HOME is not defined" when neither gives one.
std::string homeDirectory();

}  // namespace zorv
