// A virtual X server for end-to-end desktop tests: Xvfb on a display number
// it picks itself, exported as DISPLAY while the object lives, so a client
// agent started meanwhile captures its screen.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/process.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace zorv::testing {

inline constexpr int kVirtualScreenWidth = 320;
inline constexpr int kVirtualScreenHeight = 240;

class VirtualScreen {
 public:
  // Not ready() when Xvfb or ImageMagick's import is missing, or the server
  // does not report its display.
  explicit VirtualScreen(const std::string& dir) {
    using namespace std::chrono_literals;
    std::string xvfb;
    try {
      xvfb = lookPath("Xvfb");
      lookPath("import");
    } catch (const std::exception&) {
      return;
    }
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0",
                                 std::to_string(kVirtualScreenWidth) + "x" + std::to_string(kVirtualScreenHeight) +
                                     "x24",
                                 "-nolisten", "tcp"},
        dir);
    eventually([&] { return server_->out().find('\n') != std::string::npos; }, 30s);
    std::string out = server_->out();
    if (out.find('\n') == std::string::npos) return;
    display_ = ":" + out.substr(0, out.find('\n'));
    env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
  }
  bool ready() const { return !display_.empty(); }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace zorv::testing
