#include "screencap/screencap.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/error.h"
#include "core/process.h"
#include "remoteexec/command.h"
#include "remoteexec/process.h"

namespace zorv::screencap {

namespace {

class MacOS : public Backend {
 public:
  explicit MacOS(std::string program) : program_(std::move(program)) {}
  std::vector<std::string> Command(const std::string& path) const override {
    return {lookPath(program_), "-x", path};
  }
  std::string FailurePrefix() const override { return "capture macOS screen"; }
  bool HasDisplay() const override { return true; }

 private:
  std::string program_;
};

class X11 : public Backend {
 public:
  explicit X11(std::string program) : program_(std::move(program)) {}
  std::vector<std::string> Command(const std::string& path) const override {
    // "png:" fixes the format whatever the file name; -silent keeps it from ringing the bell.
    return {lookPath(program_), "-silent", "-window", "root", "png:" + path};
  }
  std::string FailurePrefix() const override { return "capture X11 screen"; }
  bool HasDisplay() const override {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
  }

 private:
  std::string program_;
};

struct Config {
  std::mutex mu;
  std::shared_ptr<const Backend> backend;
  std::chrono::milliseconds timeout = kCaptureTimeout;
};
Config& config() {
  static auto* c = new Config();
  return *c;
}

std::string exit_text(const remoteexec::Result& r) {
  return r.ExitCode >= 0 ? "exit status " + std::to_string(r.ExitCode) : std::string("terminated by a signal");
}

}  // namespace

std::shared_ptr<const Backend> MacOSBackend(std::string program) {
  return std::make_shared<MacOS>(std::move(program));
}
std::shared_ptr<const Backend> X11Backend(std::string program) { return std::make_shared<X11>(std::move(program)); }

std::shared_ptr<const Backend> CurrentBackend() {
  std::lock_guard lock(config().mu);
  if (config().backend) return config().backend;
#ifdef __APPLE__
  return MacOSBackend();
#else
  return X11Backend();
#endif
}

void SetBackend(std::shared_ptr<const Backend> backend) {
  std::lock_guard lock(config().mu);
  config().backend = std::move(backend);
}

std::chrono::milliseconds CaptureTimeout() {
  std::lock_guard lock(config().mu);
  return config().timeout;
}

void SetCaptureTimeout(std::chrono::milliseconds limit) {
  std::lock_guard lock(config().mu);
  config().timeout = limit;
}

void CaptureDisplay(const Context& ctx, const std::string& path, int index) {
  if (index != 0) throw Error("selecting a non-default display is currently supported only on Windows");
  auto backend = CurrentBackend();
  std::vector<std::string> argv;
  try {
    argv = backend->Command(path);
  } catch (const std::exception&) {
    throw wrap(backend->FailurePrefix(), std::current_exception());
  }
  remoteexec::Result r = remoteexec::Run(ctx, {.Argv = argv, .Timeout = CaptureTimeout()}, nullptr);
  if (r.Err) throw wrap(backend->FailurePrefix(), r.Err);
  if (r.Cancelled) throw wrap(backend->FailurePrefix(), ctx.err() ? ctx.err() : std::make_exception_ptr(Canceled()));
  if (r.ExitCode != 0) throw wrap(backend->FailurePrefix(), std::make_exception_ptr(Error(exit_text(r))));
}

std::vector<protocol::Display> Displays() { return {protocol::Display{0, "default", {0, 0, 0, 0}, true}}; }

bool CaptureAvailable() {
  auto backend = CurrentBackend();
  if (!backend->HasDisplay()) return false;
  try {
    backend->Command("probe.png");  // finds the capture program, runs nothing
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zorv::screencap
