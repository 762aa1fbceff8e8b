// What a command request turns into: the program, its arguments, the shell
// or runtime that runs it, and the working directory inside the workspace.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zorv::remoteexec {

struct Options {
  std::string command{};           // command text, run by a shell in shell-command mode
  std::vector<std::string> argv{}; // direct argument vector; element 0 names the program
  std::string shell{};             // "", "auto", "sh", "powershell" or "cmd"
  std::string runtime{};           // "node" or "python"
  bool use_stdin = false;              // open a standard-input pipe
  std::string workspace{};         // directory Cwd is resolved against
  std::string cwd{};               // relative to Workspace; empty is the workspace itself
  std::chrono::nanoseconds timeout{0};  // read only by Run; zero or negative means none
  bool allow_absolute_cwd = false;   // accept an absolute Cwd as it is
  // The outcome also waits until no descendant holds the output open (as a
  // remote shell does), bounded by the wait's context; otherwise the output
  // is drained for a moment after the exit.
  bool await_output = false;
  // "NAME=value" entries set for the command on top of this program's
  // environment, replacing a variable of the same name.
  std::vector<std::string> env{};
};

// A resolved shell or runtime: its name, program path and leading arguments.
struct Resolved {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  bool operator==(const Resolved&) const = default;
};

// Shell for shell-command mode. Throws Error "unsupported shell <quoted name>; use
// auto, powershell, cmd, or sh" or "<shell> was not found".
Resolved resolveShell(const std::string& shell);
// The same shell with the arguments that make it read a script on standard input.
Resolved resolveStdinShell(const std::string& shell);
// Throws "unsupported runtime <quoted name>; use node or python" or "... was not found on the child".
Resolved resolveRuntime(const std::string& runtime);
// The runtimes and shells the hello reports.
std::vector<std::string> availableRuntimes();
std::vector<std::string> availableShells();

struct BuiltCommand {
  std::string path;               // the program that is executed
  std::vector<std::string> argv;  // argv[0] is path
  std::string shell;              // in stdin-script and shell-command modes
  std::string runtime;            // in runtime mode
};
// Chooses the mode and builds the argument vector; throws the mode's Error.
// A program named by a relative path with a slash is left for
// locateRelativeProgram.
BuiltCommand buildCommand(const Options& opts);

// Whether a program name is a relative path with a slash ("./x", "bin/x").
bool isRelativeProgramPath(const std::string& program);
// Such a program runs from the command's working directory dir, so it is
// looked for there and named by that path; throws "find executable ...".
void locateRelativeProgram(BuiltCommand& cmd, const Options& opts, const std::string& dir);

// The working directory, checked lexically against the workspace. Throws
// "resolve workspace: <cause>", "command working directory must be relative to
// the workspace" or "command working directory escapes the workspace".
std::string resolveWorkingDirectory(const std::string& workspace, const std::string& cwd, bool allow_absolute);

}  // namespace zorv::remoteexec
