#include "bench/ssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zorv::bench {

namespace {

namespace fs = std::filesystem;

// A port picked by bind(0) may be taken again before sshd binds it.
constexpr int kStartAttempts = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(3);
// Where a root sshd insists on its privilege-separation directory.
constexpr const char* kPrivsepDir = "/run/sshd";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Spawns argv with stdin from /dev/null and stdout and stderr appended to
// log (or /dev/null). Returns the pid; throws when it cannot start.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void runOk(const std::vector<std::string>& args, const std::string& log) {
  if (waitExit(spawn(args, log)) != 0) {
    throw std::runtime_error(args[0] + " failed; see " + (log.empty() ? std::string("its output") : log));
  }
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind a loopback port: ") + std::strerror(errno));
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

SshServer::SshServer(const std::string& work_dir, SshServerOptions options)
    : options_(std::move(options)), dir_(fs::absolute(work_dir).string()) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  // What the login user must reach (its key list, its home) sits in a folder
  // of its own that others may pass through but not list; a short path, as
  // the master connection's socket lives there too.
  std::string tmpl = "/tmp/zorv-bench-ssh-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  shared_dir_ = tmpl;
  fs::permissions(shared_dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  control_path_ = shared_dir_ + "/master";
  on_interrupt_ = std::make_unique<OnInterrupt>([this] { tearDown(); });
  try {
    start();
  } catch (...) {
    stop();
    removeUser();
    std::error_code ec;
    fs::remove_all(shared_dir_, ec);
    throw;
  }
}

void SshServer::start() {
  if (::geteuid() == 0) {
    createUser();
  } else if (const passwd* pw = ::getpwuid(::geteuid())) {
    user_ = pw->pw_name;
  }
  if (user_.empty()) throw std::runtime_error("cannot name the current user");
  if (!fs::exists(options_.sshd)) {
    throw std::runtime_error(options_.sshd + " is missing; install openssh-server (scripts/install-deps)");
  }
  log_ = dir_ + "/sshd.log";
  user_key_ = dir_ + "/user_ed25519";
  known_hosts_ = dir_ + "/known_hosts";
  for (const auto& key : {dir_ + "/host_ed25519", user_key_}) {
    fs::remove(key);
    fs::remove(key + ".pub");
    runOk({options_.ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-C", "zorv-bench", "-f", key}, log_);
  }
  fs::copy_file(user_key_ + ".pub", shared_dir_ + "/authorized_keys", fs::copy_options::overwrite_existing);
  fs::permissions(shared_dir_ + "/authorized_keys", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                                 fs::perms::group_read);
  if (::geteuid() == 0 && !fs::exists(kPrivsepDir)) {
    fs::create_directories(kPrivsepDir);
    ::chmod(kPrivsepDir, 0755);
  }

  for (int attempt = 1;; ++attempt) {
    startOnce();
    auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        pid_ = -1;
        break;
      }
      if (loginWorks()) return;
      std::this_thread::sleep_for(kPollInterval);
    }
    if (!exited) {
      stop();
      throw std::runtime_error("sshd on 127.0.0.1:" + std::to_string(port_) + " admitted no login; see " + log_);
    }
    if (attempt == kStartAttempts) throw std::runtime_error("sshd did not start; see " + log_);
  }
}

SshServer::~SshServer() { tearDown(); }

void SshServer::tearDown() {
  if (!control_path_.empty() && fs::exists(control_path_)) {
    auto args = sshCommand();
    args.insert(args.end(), {"-o", "ControlPath=" + control_path_, "-O", "exit", destination()});
    waitExit(spawn(args, ""));
  }
  std::vector<pid_t> forwards;
  {
    std::lock_guard lock(forwards_mu_);
    forwards.swap(forwards_);
  }
  for (pid_t pid : forwards) {
    ::kill(pid, SIGTERM);
    waitExit(pid);
  }
  stop();
  removeUser();
  std::error_code ec;
  fs::remove_all(shared_dir_, ec);
}

void SshServer::createUser() {
  std::string name = "zorvbench" + std::to_string(::getpid());
  std::string home = shared_dir_ + "/home";
  // A password of "*" admits no password but, unlike the default "!", does
  // not mark the account locked, which sshd without PAM would refuse.
  runOk({options_.useradd, "--no-create-home", "--home-dir", home, "--shell", "/bin/sh", "--user-group",
          "--password", "*", name},
         "");
  user_ = name;
  throwaway_user_ = true;
  fs::create_directories(home);
  give(home);
}

void SshServer::removeUser() {
  if (!throwaway_user_) return;
  // A login still ending (or left by a killed run) must not keep the account.
  waitExit(spawn({options_.pkill, "-KILL", "-u", user_}, ""));
  waitExit(spawn({options_.userdel, "--force", user_}, ""));
  std::error_code ec;
  fs::remove_all(shared_dir_ + "/home", ec);
  throwaway_user_ = false;
}

std::string SshServer::scratch(const std::string& name) const {
  std::string path = shared_dir_ + "/" + name;
  fs::remove_all(path);
  fs::create_directories(path);
  give(path);
  return path;
}

void SshServer::give(const std::string& path) const {
  if (!throwaway_user_) return;
  const passwd* pw = ::getpwnam(user_.c_str());
  if (!pw || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("hand " + path + " to " + user_ + ": " + std::strerror(errno));
  }
}

std::vector<std::string> SshServer::masterSshArgv(const std::string& remote_command) const {
  auto args = sshCommand();
  args.insert(args.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path_, "-o",
                           "ControlPersist=600", destination(), remote_command});
  return args;
}

void SshServer::openMaster() {
  if (waitExit(spawn(masterSshArgv("true"), log_)) != 0) {
    throw std::runtime_error("ssh master connection did not open; see " + log_);
  }
}

pid_t SshServer::startForward(int local_port, const std::string& remote) {
  auto args = sshCommand();
  args.insert(args.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                           "127.0.0.1:" + std::to_string(local_port) + ":" + remote, destination()});
  pid_t pid = spawn(args, log_);
  std::lock_guard lock(forwards_mu_);
  forwards_.push_back(pid);
  return pid;
}

void SshServer::stopForward(pid_t pid) {
  if (pid <= 0) return;
  {
    std::lock_guard lock(forwards_mu_);
    std::erase(forwards_, pid);
  }
  ::kill(pid, SIGTERM);
  waitExit(pid);
}

void SshServer::startOnce() {
  port_ = freeLoopbackPort();
  std::string config = dir_ + "/sshd_config";
  {
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << dir_ << "/host_ed25519\n"
        << "PidFile none\n"
        << "AuthorizedKeysFile " << shared_dir_ << "/authorized_keys\n"
        << "AllowUsers " << user_ << "\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "PermitRootLogin prohibit-password\n"
        << "UsePAM no\n"
        // The work directory may sit in a shared temporary folder.
        << "StrictModes no\n"
        << "MaxStartups 64\n"
        << "LogLevel ERROR\n";
  }
  {
    std::ofstream out(known_hosts_, std::ios::trunc);
    out << "[127.0.0.1]:" << port_ << " " << readText(dir_ + "/host_ed25519.pub");
  }
  pid_ = spawn({options_.sshd, "-D", "-e", "-f", config}, log_);
}

bool SshServer::loginWorks() const {
  auto args = sshArgv("true");
  return waitExit(spawn(args, log_)) == 0;
}

void SshServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::string SshServer::destination() const { return user_ + "@127.0.0.1"; }

std::vector<std::string> SshServer::sshCommand() const {
  return {options_.ssh,
          "-F", "/dev/null",
          "-i", user_key_,
          "-p", std::to_string(port_),
          "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + known_hosts_,
          "-o", "ConnectTimeout=5",
          "-o", "LogLevel=ERROR"};
}

std::string SshServer::rsh() const {
  std::string out;
  for (const auto& a : sshCommand()) {
    if (!out.empty()) out += ' ';
    out += shellQuote(a);
  }
  return out;
}

std::vector<std::string> SshServer::sshArgv(const std::string& remote_command) const {
  auto args = sshCommand();
  args.push_back(destination());
  args.push_back(remote_command);
  return args;
}

}  // namespace zorv::bench
