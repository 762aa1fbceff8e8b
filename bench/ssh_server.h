// An OpenSSH server of the benchmark's own on 127.0.0.1, with throwaway host
// and user keys, so a benchmark can compare against what a user would type
// over SSH (rsync -e ssh, ssh host command) without touching the machine's
// own sshd or the user's keys.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorv::bench {

struct SshServerOptions {
  // Program paths; settings so a machine with them elsewhere can still run.
  std::string sshd = "/usr/sbin/sshd";
  std::string ssh = "ssh";
  std::string ssh_keygen = "ssh-keygen";
  // How long the server may take until a first login works.
  std::chrono::milliseconds ready_timeout{15000};
};

// Starts sshd in the foreground as a child of this process, listening on a
// free 127.0.0.1 port and admitting only the fresh user key, for the user
// that runs the benchmark. The destructor stops that child (and only it).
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
  std::vector<std::string> ssh_command() const;
  // The same as one shell-quoted string, for rsync's -e.
  std::string rsh() const;
  // ssh_command + destination + remote command (run through the remote shell).
  std::vector<std::string> ssh_argv(const std::string& remote_command) const;

 private:
  void start_once();
  bool login_works() const;
  void stop();

  SshServerOptions options_;
  std::string dir_;
  std::string user_;
  std::string user_key_;
  std::string known_hosts_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zorv::bench
