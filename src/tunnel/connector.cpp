#include "tunnel/connector.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/process.h"
#include "core/scope.h"
#include "core/text.h"
#include "net/tcp.h"

extern char** environ;

namespace zorv::tunnel {

namespace {

// Compared in lower case: the filter ignores the letter case of names.
constexpr std::string_view kFilteredPrefix = "tunnel_";

// Reads fd to its end (or a failure), discarding what comes, then cancels
// ctx. Stopped early through the wake pipe.
class InputWatch {
 public:
  InputWatch(int fd, Context ctx) : wake_(makePipe("connector input watch")) {
    thread_ = std::thread([fd, ctx, wake = wake_.read.get()] {
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[1].revents) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
      }
      ctx.cancel();
    });
  }
  ~InputWatch() {
    char c = 1;
    [[maybe_unused]] auto n = writeNoSigpipe(wake_.write.get(), &c, 1);
    thread_.join();
  }
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

 private:
  Pipe wake_;
  std::thread thread_;
};

}  // namespace

std::string connectorConfigPath(const std::string& token_file) {
  return joinPath(dirName(token_file), "config-" + baseName(token_file));
}

std::vector<std::string> connectorEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    if (toLowerAscii(std::string_view(entry).substr(0, kFilteredPrefix.size())) == kFilteredPrefix) continue;
    out.push_back(entry);
  }
  return out;
}

void runConnector(const Context& ctx, const std::string& helper, const std::string& token_file,
                  const std::string& metrics, int stdin_fd) {
  bool loopback = false;
  try {
    loopback = net::splitHostPort(metrics).host == "127.0.0.1";
  } catch (const std::exception&) {
    loopback = false;
  }
  if (!loopback) throw Error("connector metrics must be loopback");
  if (helper.empty() || helper[0] != '/' || token_file.empty() || token_file[0] != '/') {
    throw Error("connector paths must be absolute");
  }
  ScopeExit remove_token([&] { ::unlink(token_file.c_str()); });
  Context run = ctx.child();
  ScopeExit cancel_run([&] { run.cancel(); });
  InputWatch input(stdin_fd, run);

  const std::string config_path = connectorConfigPath(token_file);
  UniqueFd config(::open(config_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!config) throw errnoError("create", config_path);
  ScopeExit remove_config([&] { ::unlink(config_path.c_str()); });
  writeAll(config.get(), "{}\n", config_path);
  config.reset();

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  SpawnOptions opts;
  opts.argv = {helper,    "tunnel",   "--config", config_path, "--no-autoupdate", "--metrics", metrics,
               "--loglevel", "error", "run",      "--token-file",    token_file};
  opts.env = connectorEnvironment(env);
  // It stays in the group the supervisor made, so a signal to the group reaches it.
  opts.own_group = false;
  pid_t pid = spawnProcess(opts);

  std::mutex mu;
  bool exited = false;
  auto kill_on_end = run.onCancel([&] {
    std::lock_guard lock(mu);
    // Never after the reap: the identifier may be someone else's by then.
    if (!exited) ::kill(pid, SIGKILL);
  });
  int status = waitExitThenReap(pid, [&] {
    {
      std::lock_guard lock(mu);
      exited = true;
    }
    kill_on_end.reset();
  });
  if (status == -1) throw Error("cloudflared: wait failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("cloudflared: " + describeExit(status));
}

}  // namespace zorv::tunnel
