// Opening a URL in the user's browser through the platform's opener program.
#pragma once

#include <memory>
#include <string>

namespace zorv::platform {

inline constexpr const char* kOpenToolPath = "/usr/bin/open";  // macOS
inline constexpr const char* kXdgOpenTool = "xdg-open";        // Linux desktops, found on PATH

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Starts the opener with url as its only argument and does not wait for
  // it. Throws Error (a PathError when the program cannot be started).
  virtual void open(const std::string& url) = 0;
};

// Runs a given opener program.
class CommandBrowserOpener : public BrowserOpener {
 public:
  explicit CommandBrowserOpener(std::string tool_path) : tool_(std::move(tool_path)) {}
  void open(const std::string& url) override;

 private:
  std::string tool_;
};

// The opener of the running system: `open` on macOS; on Linux `xdg-open`
// when it is on PATH, otherwise one that fails with "xdg-open was not found
// on PATH". A non-empty tool_path replaces the program.
std::unique_ptr<BrowserOpener> newSystemBrowserOpener(const std::string& tool_path = "");

}  // namespace zorv::platform
