// An OpenSSH server of the benchmark's own on 127.0.0.1, with throwaway host
// and user keys, so a benchmark can compare against what a user would type
// over SSH (rsync -e ssh, ssh host command) without touching the machine's
// own sshd or the user's keys.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace zorv::bench {

struct SshServerOptions {
  // Program paths; settings so a machine with them elsewhere can still run.
  std::string sshd = "/usr/sbin/sshd";
  std::string ssh = "ssh";
  std::string ssh_keygen = "ssh-keygen";
  std::string useradd = "/usr/sbin/useradd";
  std::string userdel = "/usr/sbin/userdel";
  std::string pkill = "pkill";
  // How long the server may take until a first login works.
  std::chrono::milliseconds ready_timeout{15000};
};

// Starts sshd in the foreground as a child of this process, listening on a
// free 127.0.0.1 port and admitting only the fresh user key, for the user
// that runs the benchmark. Run as root, the logins go to a throwaway user
// with /bin/sh and an empty home instead, so the remote side starts the same
// shell with no start-up files as the client agent's commands do; the user
// and its home are removed again. The destructor stops that child (and only
// it) and any master connection, as does an interrupt (OnInterrupt).
class SshServer {
 public:
  // Keys, configuration and the server's log go into work_dir (created when
  // missing). Throws std::runtime_error when a program is missing, the
  // server does not start, or no login succeeds within ready_timeout; the
  // message names the server's log.
  explicit SshServer(const std::string& work_dir, SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  // "user@127.0.0.1".
  std::string destination() const;
  // The ssh program and its options, to be followed by the destination and
  // a remote command.
  std::vector<std::string> sshCommand() const;
  // The same as one shell-quoted string, for rsync's -e.
  std::string rsh() const;
  // ssh_command + destination + remote command (run through the remote shell).
  std::vector<std::string> sshArgv(const std::string& remote_command) const;
  // The same through a master connection (ControlMaster), which the first
  // use opens and keeps; call open_master() before timing.
  std::vector<std::string> masterSshArgv(const std::string& remote_command) const;
  void openMaster();
  // Starts `ssh -N -L 127.0.0.1:<local_port>:<remote>` in the background,
  // the SSH form of a port forward, and returns its pid once started (the
  // caller waits for the port to answer). stop_forward ends it.
  pid_t startForward(int local_port, const std::string& remote);
  void stopForward(pid_t pid);
  // The login user: the throwaway one when running as root.
  const std::string& user() const { return user_; }
  // An empty folder the login user may write, made afresh; for copies
  // that go through SSH.
  std::string scratch(const std::string& name) const;

 private:
  void startOnce();
  bool loginWorks() const;
  void stop();
  void start();
  void give(const std::string& path) const;
  void createUser();
  void removeUser();
  // Ends the master connection, the forwards and the server, and removes
  // the throwaway user and the shared folder; also what an interrupt runs.
  void tearDown();

  SshServerOptions options_;
  std::string dir_;
  std::string user_;
  bool throwaway_user_ = false;
  std::string shared_dir_;
  std::string control_path_;
  std::string user_key_;
  std::string known_hosts_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::mutex forwards_mu_;  // an interrupt ends the forwards from another thread
  std::vector<pid_t> forwards_;
  std::unique_ptr<OnInterrupt> on_interrupt_;  // the user, the server and the folder go with a killed run
};

}  // namespace zorv::bench
