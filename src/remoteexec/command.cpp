#include "remoteexec/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/process.h"
#include "core/text.h"

namespace zorv::remoteexec {

namespace {

const char* const kPowerShellStdinScript =
    "$ErrorActionPreference = 'Stop'; [Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false); "
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); & "
    "([scriptblock]::Create([Console]::In.ReadToEnd()))";

bool found(const std::string& name, std::string& path) {
  try {
    path = lookPath(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

}  // namespace

Resolved resolveShell(const std::string& shell) {
  std::string path;
  if (shell.empty() || shell == "auto") {
    if (!found("/bin/sh", path)) throw Error("/bin/sh was not found");
    return {"sh", path, {"-c"}};
  }
  if (shell == "sh") {
    if (!found("/bin/sh", path) && !found("sh", path)) throw Error("sh was not found");
    return {"sh", path, {"-c"}};
  }
  if (shell == "powershell") {
    for (const char* candidate : {"pwsh.exe", "powershell.exe", "pwsh", "powershell"}) {
      if (found(candidate, path)) return {"powershell", path, {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"}};
    }
    throw Error("PowerShell was not found");
  }
  if (shell == "cmd") {
    if (!found("cmd.exe", path)) throw Error("cmd.exe was not found");
    return {"cmd", path, {"/D", "/S", "/C"}};
  }
  throw Error("unsupported shell " + quote(shell) + "; use auto, powershell, cmd, or sh");
}

Resolved resolveStdinShell(const std::string& shell) {
  Resolved r = resolveShell(shell);
  if (r.name == "sh") {
    r.args = {"-s"};
  } else if (r.name == "cmd") {
    r.args = {"/D", "/Q"};
  } else {
    r.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", kPowerShellStdinScript};
  }
  return r;
}

Resolved resolveRuntime(const std::string& runtime) {
  std::string path;
  if (runtime == "node") {
    if (!found("node", path)) throw Error("Node.js was not found on the child");
    return {"node", path, {"-"}};
  }
  if (runtime == "python") {
    if (!found("python3", path) && !found("python", path)) throw Error("Python was not found on the child");
    return {"python", path, {"-"}};
  }
  throw Error("unsupported runtime " + quote(runtime) + "; use node or python");
}

std::vector<std::string> availableRuntimes() {
  std::vector<std::string> out;
  std::string path;
  for (const std::string name : {"node", "python3", "python"}) {
    if (!found(name, path)) continue;
    std::string reported = startsWith(name, "python") ? "python" : name;
    if (std::find(out.begin(), out.end(), reported) == out.end()) out.push_back(reported);
  }
  return out;
}

std::vector<std::string> availableShells() {
  std::string path;
  if (found("/bin/sh", path)) return {"sh"};
  return {};
}

BuiltCommand buildCommand(const Options& opts) {
  BuiltCommand cmd;
  if (!opts.argv.empty()) {
    if (!opts.command.empty() || !opts.runtime.empty() || opts.use_stdin) {
      throw Error("direct arguments cannot be combined with a shell command, runtime, or stdin script");
    }
    const std::string& program = opts.argv[0];
    // A relative path is looked for once the working directory is known.
    if (isRelativeProgramPath(program)) {
      cmd.path = program;
    } else {
      try {
        cmd.path = lookPath(program);
      } catch (const std::exception&) {
        throw wrap("find executable " + quote(program), std::current_exception());
      }
    }
    cmd.argv.push_back(cmd.path);
    cmd.argv.insert(cmd.argv.end(), opts.argv.begin() + 1, opts.argv.end());
    return cmd;
  }
  if (!opts.runtime.empty()) {
    if (!opts.use_stdin) throw Error("runtime execution requires --stdin");
    Resolved r = resolveRuntime(opts.runtime);
    cmd.path = r.path;
    cmd.argv = {r.path, "-"};
    cmd.runtime = r.name;
    return cmd;
  }
  if (opts.use_stdin) {
    Resolved r = resolveStdinShell(opts.shell);
    cmd.path = r.path;
    cmd.argv.push_back(r.path);
    cmd.argv.insert(cmd.argv.end(), r.args.begin(), r.args.end());
    cmd.shell = r.name;
    return cmd;
  }
  if (trimSpace(opts.command).empty()) throw Error("command is required");
  Resolved r = resolveShell(opts.shell);
  cmd.path = r.path;
  cmd.argv.push_back(r.path);
  cmd.argv.insert(cmd.argv.end(), r.args.begin(), r.args.end());
  cmd.argv.push_back(opts.command);
  cmd.shell = r.name;
  return cmd;
}

bool isRelativeProgramPath(const std::string& program) {
  return !program.empty() && program[0] != '/' && program.find('/') != std::string::npos;
}

void locateRelativeProgram(BuiltCommand& cmd, const Options& opts, const std::string& dir) {
  if (opts.argv.empty() || !isRelativeProgramPath(opts.argv[0])) return;
  std::string_view rest = opts.argv[0];
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  // ".." is left to the kernel: a symbolic link on the way decides where it leads.
  std::string path = dir + "/" + std::string(rest);
  try {
    cmd.path = lookPath(path);
  } catch (const std::exception&) {
    throw wrap("find executable " + quote(opts.argv[0]), std::current_exception());
  }
  cmd.argv.front() = cmd.path;
}

std::string resolveWorkingDirectory(const std::string& workspace, const std::string& cwd, bool allow_absolute) {
  std::string ws;
  try {
    ws = absPath(workspace);
  } catch (const std::exception&) {
    throw wrap("resolve workspace", std::current_exception());
  }
  std::string rel = cwd.empty() ? "." : cwd;
  if (rel[0] == '/') {
    if (!allow_absolute) throw Error("command working directory must be relative to the workspace");
    return cleanPath(rel);
  }
  std::string joined = joinPath(ws, rel);
  // Both are clean and absolute, so the relative form is what is left after
  // the common leading components.
  auto base = ws == "/" ? std::vector<std::string>{} : split(ws.substr(1), '/');
  auto target = joined == "/" ? std::vector<std::string>{} : split(joined.substr(1), '/');
  size_t common = 0;
  while (common < base.size() && common < target.size() && base[common] == target[common]) ++common;
  if (common < base.size()) throw Error("command working directory escapes the workspace");
  return joined;
}

}  // namespace zorv::remoteexec
