#include "platform/browser.h"

#include "core/error.h"
#include "core/reaper.h"

namespace zorv::platform {
namespace {

class MissingOpener : public BrowserOpener {
 public:
  void open(const std::string&) override { throw Error(std::string(kXdgOpenTool) + " was not found on PATH"); }
};

bool onPath(const std::string& name) {
  try {
    lookPath(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void CommandBrowserOpener::open(const std::string& url) {
  // Its own process group: a Ctrl-C meant for this program leaves the browser alone.
  SpawnOptions opts;
  opts.argv = {tool_, url};
  // Not waited for by the caller; reaped in the background so it leaves no zombie.
  spawnDetached(opts);
}

std::unique_ptr<BrowserOpener> newSystemBrowserOpener(const std::string& tool_path) {
  if (!tool_path.empty()) return std::make_unique<CommandBrowserOpener>(tool_path);
#if defined(__APPLE__)
  return std::make_unique<CommandBrowserOpener>(kOpenToolPath);
#else
  if (!onPath(kXdgOpenTool)) return std::make_unique<MissingOpener>();
  return std::make_unique<CommandBrowserOpener>(kXdgOpenTool);
#endif
}

}  // namespace zorv::platform
