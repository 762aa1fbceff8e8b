#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/fs.h"

extern char** environ;

namespace zorv::platform {
namespace {

class MissingOpener : public BrowserOpener {
 public:
  void open(const std::string&) override { throw Error(std::string(kXdgOpenTool) + " was not found on PATH"); }
};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

void CommandBrowserOpener::open(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv = {const_cast<char*>(tool_.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = tool_.find('/') == std::string::npos
               ? posix_spawnp(&pid, tool_.c_str(), &actions, nullptr, argv.data(), environ)
               : posix_spawn(&pid, tool_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw PathError("fork/exec", tool_, std::error_code(rc, std::generic_category()));
  // Not waited for by the caller; reaped in the background so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::unique_ptr<BrowserOpener> NewSystemBrowserOpener(const std::string& tool_path) {
  if (!tool_path.empty()) return std::make_unique<CommandBrowserOpener>(tool_path);
#if defined(__APPLE__)
  return std::make_unique<CommandBrowserOpener>(kOpenToolPath);
#else
  if (!on_path(kXdgOpenTool)) return std::make_unique<MissingOpener>();
  return std::make_unique<CommandBrowserOpener>(kXdgOpenTool);
#endif
}

}  // namespace zorv::platform
