// Helpers for command-line tests: running a command tree in-process and the
// real program as a child process.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/root.h"

namespace zorv::cli::testing {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the entry function in-process on root with "zorv" prepended.
inline RunResult runMain(Command& root, const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  std::vector<std::string> argv{"zorv"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r;
  r.code = main(root, argv, IO{in, out, err});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Runs a command line on a fresh command tree, as the program would.
inline RunResult runRoot(const std::vector<std::string>& args, const std::string& input = "") {
  auto root = newRootCommand();
  return runMain(*root, args, input);
}

// Shell-quotes one word.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Path of the built program.
inline std::string zorvBinary() { return std::string(ZORV_BINARY_DIR) + "/zorv"; }

// Runs a command line with /bin/sh; its standard output and error are captured.
inline RunResult runShell(const std::string& command_line) {
  char dir_template[] = "/tmp/zorv-cli-test-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string out_path = dir + "/out", err_path = dir + "/err";
  std::string full = "(" + command_line + ") >" + out_path + " 2>" + err_path + " </dev/null";
  int status = std::system(full.c_str());
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  RunResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace zorv::cli::testing
