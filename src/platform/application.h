// The Linux steps of installing the menu-bar application, in place of the
// macOS tools the installer runs there (`ditto`, `ps`, `open`): unpacking a
// release archive, the program path of a process, and opening the
// application detached from its starter.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace zorv::platform {

// The absolute path of the running program. Throws PathError.
std::string runningExecutable();

// A program file to start as this program: an update or a reinstall may
// have replaced or removed the file it started from, whose path the system
// then gives with " (deleted)" appended. The running executable's path
// while it names the running file; else that path without the mark when an
// executable file is there now; else fallback when that is an absolute
// path of an executable file. Throws PathError when the running path cannot
// be read, or Error "the zorv program <path> was removed while it ran".
std::string startableProgram(const std::string& fallback = "");

// The system says there is no such process (kill with signal 0: ESRCH).
class ProcessGone : public Error {
 public:
  explicit ProcessGone(pid_t pid) : Error("process " + std::to_string(pid) + " does not exist") {}
};

// The absolute path of the program that process pid runs, as the kernel
// resolved it when the program started. Throws ProcessGone only when the
// system says the process does not exist; any other failure (no permission,
// a process that ended but was not yet reaped) is Error "read identity of
// process <pid>: <cause>".
std::string processPath(pid_t pid);

struct ProcessEntry {
  pid_t pid = 0;
  std::string path;
};
// Every process whose program path can be read (others are skipped). Throws
// PathError when the process table cannot be listed.
std::vector<ProcessEntry> listProcesses();

// Unpacks a ZIP archive into the existing directory dir. Entries keep their
// type and their owner's permissions; nothing is written outside dir and no
// set-id or group/other write bit is given. Throws "unpack <archive>:
// <reason>" with the archive library's reason.
void unpackZip(const std::string& archive, const std::string& dir);

// Starts an application's executable in a session of its own, with no
// arguments, the null device on its standard streams and "/" as working
// directory, and does not wait for it. Throws the start failure (PathError).
void openApplication(const std::string& executable);

}  // namespace zorv::platform
