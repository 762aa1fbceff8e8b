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
  std::vector<std::string> command(const std::string& path) const override {
    return {lookPath(program_), "-x", path};
  }
  std::string failurePrefix() const override { return "capture macOS screen"; }
  bool hasDisplay() const override { return true; }

 private:
  std::string program_;
};

class X11 : public Backend {
 public:
  explicit X11(std::string program) : program_(std::move(program)) {}
  std::vector<std::string> command(const std::string& path) const override {
    // "png:" fixes the format whatever the file name; -silent keeps it from ringing the bell.
    return {lookPath(program_), "-silent", "-window", "root", "png:" + path};
  }
  std::string failurePrefix() const override { return "capture X11 screen"; }
  bool hasDisplay() const override {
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

std::string exitText(const remoteexec::Result& r) {
  return r.exit_code >= 0 ? "exit status " + std::to_string(r.exit_code) : std::string("terminated by a signal");
}

}  // namespace

std::shared_ptr<const Backend> macOsBackend(std::string program) {
  return std::make_shared<MacOS>(std::move(program));
}
std::shared_ptr<const Backend> x11Backend(std::string program) { return std::make_shared<X11>(std::move(program)); }

std::shared_ptr<const Backend> currentBackend() {
  std::lock_guard lock(config().mu);
  if (config().backend) return config().backend;
#ifdef __APPLE__
  return macOsBackend();
#else
  return x11Backend();
#endif
}

void setBackend(std::shared_ptr<const Backend> backend) {
  std::lock_guard lock(config().mu);
  config().backend = std::move(backend);
}

std::chrono::milliseconds captureTimeout() {
  std::lock_guard lock(config().mu);
  return config().timeout;
}

void setCaptureTimeout(std::chrono::milliseconds limit) {
  std::lock_guard lock(config().mu);
  config().timeout = limit;
}

void captureDisplay(const Context& ctx, const std::string& path, int index, const std::vector<std::string>& env) {
  if (index != 0) throw Error("selecting a non-default display is currently supported only on Windows");
  auto backend = currentBackend();
  std::vector<std::string> argv;
  try {
    argv = backend->command(path);
  } catch (const std::exception&) {
    throw wrap(backend->failurePrefix(), std::current_exception());
  }
  remoteexec::Result r = remoteexec::run(ctx, {.argv = argv, .timeout = captureTimeout(), .env = env}, nullptr);
  if (r.err) throw wrap(backend->failurePrefix(), r.err);
  if (r.cancelled) throw wrap(backend->failurePrefix(), ctx.err() ? ctx.err() : std::make_exception_ptr(Canceled()));
  if (r.exit_code != 0) throw wrap(backend->failurePrefix(), std::make_exception_ptr(Error(exitText(r))));
}

std::vector<protocol::Display> displays() { return {protocol::Display{0, "default", {0, 0, 0, 0}, true}}; }

bool captureAvailable() {
  auto backend = currentBackend();
  if (!backend->hasDisplay()) return false;
  try {
    backend->command("probe.png");  // finds the capture program, runs nothing
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zorv::screencap
