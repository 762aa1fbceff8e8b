// A stand-in for the menu-bar application's executable inside a test bundle
// (Contents/MacOS/ZORV Parent): it starts the bundle's own zorv as the parent
// daemon, as the application does, and on SIGTERM stops the daemon and
// ends. A bundle holding Contents/Resources/no-daemon starts no daemon, so
// its new version never reconnects. The daemon's output is appended to
// $ZORV_TEST_APP_LOG when that is set.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return 2;
  std::string exe(buf, static_cast<std::size_t>(n));
  const std::string suffix = "/Contents/MacOS/ZORV Parent";
  if (exe.size() < suffix.size() || exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) != 0) return 2;
  std::string bundle = exe.substr(0, exe.size() - suffix.size());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  pid_t daemon = 0;
  if (::access((bundle + "/Contents/Resources/no-daemon").c_str(), F_OK) != 0) {
    std::string program = bundle + "/Contents/Resources/zorv";
    const char* argv[] = {program.c_str(), "--log-format", "json", "parent", "run", "--control-listen", "127.0.0.1:0",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (const char* log = std::getenv("ZORV_TEST_APP_LOG")) {
      posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&daemon, program.c_str(), &actions, &attr, const_cast<char**>(argv), environ) != 0) return 3;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGCHLD) {
      // The application never restarts a daemon that ended.
      while (daemon > 0 && ::waitpid(daemon, nullptr, WNOHANG) == daemon) daemon = 0;
      continue;
    }
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
    return 0;
  }
}
