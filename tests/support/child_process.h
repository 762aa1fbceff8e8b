// A program started by a test in the background, with its standard output
// and error kept in files; killed and reaped when the test is done with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/fs.h"
#include "core/process.h"
#include "support/eventually.h"

extern char** environ;

namespace zorv::testing {

// Where a started process reads its input and runs; empty keeps the null
// device and the test's directory.
struct ProcessIO {
  std::string stdin_path;
  std::string cwd;
  // For ZorvProcess: the zorv program to run; empty means the build's.
  std::string program;
};

// The file's text; "" when it cannot be read. A file of /proc reads so
// once its process has ended, also when it ends while it is read (the read
// then fails), which a test never takes for an error.
inline std::string slurp(const std::string& path) {
  try {
    return readFile(path);
  } catch (const std::exception&) {
    return "";
  }
}

// Present and not a zombie waiting for its reaper: a killed process is
// still running until it is scheduled again.
inline bool processAlive(std::int64_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The live processes of a group, zombies left out.
inline std::vector<int> liveGroupMembers(int group) {
  std::vector<int> members;
  for (int pid : listPids()) {
    auto st = readProcStat(pid);
    if (st && st->pgrp == group && st->state != 'Z' && st->state != 'X') members.push_back(pid);
  }
  return members;
}

// Lets a program blocked reading the FIFO at path go on (it reads the end of
// the stream); false while nothing has the FIFO open for reading yet.
inline bool releaseFifoReader(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class ChildProcess {
 public:
  // Runs argv[0] (a path, or a name on the PATH) with the rest as arguments
  // and env added to (or replacing in) the test's environment; stdout and
  // stderr go to files under dir. It never outlives the thread that started
  // it. Throws when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, const std::string& dir,
               const std::map<std::string, std::string>& env = {}, const ProcessIO& io = {})
      : seq_(nextSeq()), out_path_(dir + "/stdout." + seq_), err_path_(dir + "/stderr." + seq_) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    SpawnOptions opts;
    opts.argv = argv;
    opts.env.emplace();
    for (const auto& [k, v] : merged) opts.env->push_back(k + "=" + v);
    opts.dir = io.cwd;
    UniqueFd out(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) throw errnoError("open", out_path_);
    if (!err) throw errnoError("open", err_path_);
    UniqueFd in;
    if (!io.stdin_path.empty()) {
      in.reset(::open(io.stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in) throw errnoError("open", io.stdin_path);
    }
    opts.stdin_fd = in.get();
    opts.stdout_fd = out.get();
    opts.stderr_fd = err.get();
    // In the test's group, so that an interrupted test run ends it too.
    opts.own_group = false;
    opts.die_with_parent = true;
    pid_ = spawnProcess(opts);
  }
  ~ChildProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      waitProcess(pid_);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Only while it has not been reaped: the pid may belong to someone else then.
  void signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }

  // The exit code once the process ended within limit (128 + the signal's
  // number after a signal); -1 when still running.
  int wait(std::chrono::milliseconds limit) {
    if (!exited_) {
      auto status = waitProcessFor(pid_, limit);
      if (!status) return -1;
      exited_ = true;
      code_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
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
  std::string seq_, out_path_, err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace zorv::testing
