#include "screencap/screencap.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "remoteexec/command.h"
#include "remoteexec/process.h"
#include "support/eventually.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::screencap {
namespace {

using namespace std::chrono_literals;

class CaptureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setBackend(nullptr);
    setCaptureTimeout(kCaptureTimeout);
  }
  // A fake capture program that records its arguments, then runs body.
  std::string fake(const std::string& name, const std::string& body) {
    return testing::writeScript(dir_ / name, "printf '%s\\n' \"$@\" > '" + dir_ / "args" + "'\n" + body);
  }
  std::string args() { return std::filesystem::exists(dir_ / "args") ? readFile(dir_ / "args") : ""; }
  std::string errorOf(const Context& ctx, const std::string& path, int index) {
    try {
      captureDisplay(ctx, path, index);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  testing::TempDir dir_;
};

TEST_F(CaptureTest, MacOSForm) {
  setBackend(macOsBackend(fake("screencapture", "echo noise; echo more >&2")));
  EXPECT_EQ(errorOf(Context(), dir_ / "shot.png", 0), "");
  EXPECT_EQ(args(), "-x\n" + dir_ / "shot.png\n");

  setBackend(macOsBackend(fake("screencapture-fails", "exit 1")));
  EXPECT_EQ(errorOf(Context(), dir_ / "shot.png", 0), "capture macOS screen: exit status 1");
  setBackend(macOsBackend(dir_ / "missing"));
  EXPECT_EQ(errorOf(Context(), dir_ / "shot.png", 0),
            "capture macOS screen: stat " + dir_ / "missing: no such file or directory");
}

TEST_F(CaptureTest, X11FormAndDisplayIndex) {
  setBackend(x11Backend(fake("import", "exit 0")));
  EXPECT_EQ(errorOf(Context(), dir_ / "shot", 0), "");
  EXPECT_EQ(args(), "-silent\n-window\nroot\npng:" + dir_ / "shot\n");
  std::filesystem::remove(dir_ / "args");
  for (int index : {1, -1}) {
    EXPECT_EQ(errorOf(Context(), dir_ / "shot", index),
              "selecting a non-default display is currently supported only on Windows");
  }
  EXPECT_EQ(args(), "");  // nothing ran
  EXPECT_EQ(displays(), (std::vector<protocol::Display>{{0, "default", {0, 0, 0, 0}, true}}));
}

// Deciding whether "screen" is offered runs nothing: a capture program that
// would hang or leave a screenshot behind is never started.
TEST_F(CaptureTest, AvailabilityIsACheapCheck) {
  std::string ran = dir_ / "ran";
  std::string program = fake("import", "touch '" + ran + "'; sleep 60");
  struct Case {
    const char* display;
    std::string program;
    bool want;
  } cases[] = {
      {":99", program, true},
      {"", program, false},
      {nullptr, program, false},
      {":99", dir_ / "missing", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
    setBackend(x11Backend(c.program));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(captureAvailable(), c.want) << (c.display ? c.display : "unset") << " " << c.program;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  }
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the availability check ran the capture program";
  EXPECT_EQ(args(), "");
}

// A capture program that hangs is stopped with its whole group, on the time
// limit and on cancellation.
TEST_F(CaptureTest, HangingCaptureIsKilled) {
  // The shell's background job ignores SIGINT: keep the wait for SIGKILL short.
  remoteexec::Settings old = remoteexec::currentSettings(), quick = old;
  quick.interrupt_grace = 200ms;
  remoteexec::setSettings(quick);
  std::string pidfile = dir_ / "pid";
  setBackend(x11Backend(fake("import", "sleep 60 & echo $! > '" + pidfile + "'; wait")));
  setCaptureTimeout(300ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(Context(), dir_ / "shot", 0), "capture X11 screen: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  int sleeper = std::stoi(readFile(pidfile));
  EXPECT_TRUE(remoteexec::verifyProcessTreeTerminated({{sleeper, 0, "", 0, 0, ""}}).verified);

  setCaptureTimeout(kCaptureTimeout);
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  EXPECT_EQ(errorOf(ctx, dir_ / "shot", 0), "capture X11 screen: context canceled");
  canceller.join();
  remoteexec::setSettings(old);
}

// A real screenshot of a virtual X server.
TEST_F(CaptureTest, RealScreenshotUnderXvfb) {
  std::string xvfb, import;
  try {
    xvfb = lookPath("Xvfb");
    import = lookPath("import");
  } catch (const std::exception&) {
    GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed (scripts/install-deps installs both)";
  }
  std::mutex mu;
  std::string out;
  // -displayfd picks a free display and reports its number on standard output.
  auto server = remoteexec::start({.argv = {xvfb, "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"}},
                                  [&](std::string_view stream, std::string chunk) {
                                    std::lock_guard lock(mu);
                                    if (stream == "stdout") out += chunk;
                                  });
  std::string display;
  zorv::testing::eventually([&] {
    std::lock_guard lock(mu);
    if (out.find('\n') != std::string::npos) display = ":" + out.substr(0, out.find('\n'));
    return !display.empty();
  });
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  {
    testing::ScopedEnv env("DISPLAY", display);
    setBackend(x11Backend(import));
    EXPECT_TRUE(captureAvailable());
    std::string shot = dir_ / "screen";
    ASSERT_EQ(errorOf(Context(), shot, 0), "");
    std::string png = readFile(shot);
    ASSERT_GT(png.size(), 24U);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Width and height from the IHDR chunk.
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 320);
    EXPECT_EQ(be32(20), 240);
  }
  Context stop;
  stop.cancel();
  EXPECT_TRUE(server->wait(stop, 0ns).termination_verified);
}

}  // namespace
}  // namespace zorv::screencap
