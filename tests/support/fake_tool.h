// A fake external tool: a shell script that records its arguments (one per
// line) and its standard input, prints a fixed text and exits with a fixed
// status.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"

namespace zorv::testing {

class FakeTool {
 public:
  // dir must exist and outlive the tool.
  FakeTool(const std::string& dir, const std::string& name) : dir_(dir), path_(dir + "/" + name) { program("", 0); }

  // Makes the next runs print `output` and exit with `status`.
  void program(const std::string& output, int status) {
    {
      std::ofstream(dir_ + "/output", std::ios::binary) << output;
      std::ofstream f(path_);
      f << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << dir_ << "/args'\n"
        << "cat > '" << dir_ << "/stdin'\n"
        << "cat '" << dir_ << "/output'\n"
        << "exit " << status << "\n";
    }
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  // The arguments of the last run.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/args");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // The standard input of the last run.
  std::string stdinText() const { return readFile(dir_ + "/stdin"); }

 private:
  std::string dir_, path_;
};

}  // namespace zorv::testing
