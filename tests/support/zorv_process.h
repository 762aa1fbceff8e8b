// Runs the zorv binary as a real child process for end-to-end tests, with its
// own environment and its output captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/eventually.h"

namespace zorv::testing {

// Where a started process reads its input and runs; empty keeps the test's.
struct ProcessIO {
  std::string stdin_path;
  std::string cwd;
  // The zorv program to run; empty means the build's.
  std::string program;
};

class ZorvProcess {
 public:
  // Starts `zorv args...` with env added to (or replacing in) the current
  // environment; stdout and stderr go to files under dir.
  ZorvProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& dir, const ProcessIO& io = {})
      : seq_(nextSeq()), out_path_(dir + "/stdout." + seq_), err_path_(dir + "/stderr." + seq_) {
    std::vector<std::string> argv = {io.program.empty() ? std::string(ZORV_BINARY_DIR "/zorv") : io.program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything that allocates happens before fork: tests start processes
    // while other threads of theirs run.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = io.stdin_path.empty() ? -1 : ::open(io.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    const char* cwd = io.cwd.empty() ? nullptr : io.cwd.c_str();
    pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Error("fork failed");
    if (pid_ == 0) {
      // A daemon never outlives the test that started it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != test) ::_exit(127);
      if (out < 0 || err < 0 || (!io.stdin_path.empty() && in < 0)) ::_exit(127);
      if (cwd && ::chdir(cwd) != 0) ::_exit(127);
      if (in >= 0) ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    for (int fd : {out, err, in}) {
      if (fd >= 0) ::close(fd);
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
  // Only while it has not been reaped: the pid may belong to someone else then.
  void signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }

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
    return eventually([&] { return err().find(text) != std::string::npos; }, limit);
  }

 private:
  static std::string nextSeq() {
    static std::atomic<int> n = 0;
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
