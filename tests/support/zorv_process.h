// Runs the zorv binary as a real child process for end-to-end tests, with its
// own environment and its output captured in files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zorv::testing {

class ZorvProcess : public ChildProcess {
 public:
  // Starts `zorv args...` with env added to (or replacing in) the current
  // environment; stdout and stderr go to files under dir.
  ZorvProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& dir, const ProcessIO& io = {})
      : ChildProcess(argvOf(args, io), dir, env, io) {}

 private:
  static std::vector<std::string> argvOf(const std::vector<std::string>& args, const ProcessIO& io) {
    std::vector<std::string> argv = {io.program.empty() ? std::string(ZORV_BINARY_DIR "/zorv") : io.program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace zorv::testing
