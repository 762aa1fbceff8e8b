// Runs the zorv binary as a real child process for end-to-end tests, with its
// own environment and its output captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace zorv::testing {

// Where a started process reads its input and runs; empty keeps the test's.
struct ProcessIO {
  std::string stdin_path;
  std::string cwd;
};

class ZorvProcess {
 public:
  // Starts `zorv args...` with env added to (or replacing in) the current
  // environment; stdout and stderr go to files under dir.
  ZorvProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& dir, const ProcessIO& io = {})
      : seq_(next_seq()), out_path_(dir + "/stdout." + seq_), err_path_(dir + "/stderr." + seq_) {
    std::vector<std::string> argv = {ZORV_BINARY_DIR "/zorv"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Error("fork failed");
    if (pid_ == 0) {
      // A daemon never outlives the test that started it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != test) ::_exit(127);
      if (!io.cwd.empty() && ::chdir(io.cwd.c_str()) != 0) ::_exit(127);
      if (!io.stdin_path.empty()) {
        int in = ::open(io.stdin_path.c_str(), O_RDONLY);
        if (in < 0) ::_exit(127);
        ::dup2(in, 0);
      }
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      FILE* out = std::fopen(out_path_.c_str(), "w");
      FILE* err = std::fopen(err_path_.c_str(), "w");
      if (out) ::dup2(fileno(out), 1);
      if (err) ::dup2(fileno(err), 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~ZorvProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ZorvProcess(const ZorvProcess&) = delete;
  ZorvProcess& operator=(const ZorvProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code once the process ended within limit; -1 when still running.
  int wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
  }

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

  // Waits until stderr contains text; returns whether it did.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  static std::string next_seq() {
    static int n = 0;
    return std::to_string(n++);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string seq_, out_path_, err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace zorv::testing
