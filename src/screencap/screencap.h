// Screen capture of the default display through the platform's capture
// program: macOS's screencapture, or ImageMagick's import of the X11 root
// window where that is the platform.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "protocol/inventory.h"

namespace zorv::screencap {

// A capture program that hangs must never wedge the agent.
inline constexpr std::chrono::milliseconds kCaptureTimeout{60000};

// One way of capturing the default display into a PNG file.
class Backend {
 public:
  virtual ~Backend() = default;
  // The argument vector that writes a PNG of the default display to path;
  // throws Error when the capture program cannot be found.
  virtual std::vector<std::string> command(const std::string& path) const = 0;
  // Prefix of capture failures ("capture macOS screen").
  virtual std::string failurePrefix() const = 0;
  // Whether this backend can be tried at all here (a display to capture);
  // never throws.
  virtual bool hasDisplay() const = 0;
};

// `screencapture -x <path>`; program is found on the PATH when bare.
std::shared_ptr<const Backend> macOsBackend(std::string program = "screencapture");
// `import -silent -window root png:<path>` on the display named by DISPLAY.
std::shared_ptr<const Backend> x11Backend(std::string program = "import");

// The backend of this platform, unless one was set (tests put fakes there).
std::shared_ptr<const Backend> currentBackend();
void setBackend(std::shared_ptr<const Backend> backend);
// The capture time limit; tests shorten it.
std::chrono::milliseconds captureTimeout();
void setCaptureTimeout(std::chrono::milliseconds limit);

// Captures display `index` (only 0, the default display) to path. The
// capture runs in its own process group, which is killed when ctx ends or
// the time limit passes, with env ("NAME=value" entries, a claim's mark)
// set over this program's environment. Throws "selecting a non-default
// display is currently supported only on Windows" or "<prefix>: <cause>".
void captureDisplay(const Context& ctx, const std::string& path, int index, const std::vector<std::string>& env = {});

// The one display that capture knows.
std::vector<protocol::Display> displays();

// Whether a capture can be tried here: the backend has a display and its
// capture program is found. Cheap: nothing is run and no screenshot taken.
bool captureAvailable();

}  // namespace zorv::screencap
