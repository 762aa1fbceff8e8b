// What the menu-bar model needs from its surroundings, each behind a small
// interface so tests can answer in its place: running `zorv`, starting
// long-lived processes, the model's thread and timers, the clock, the login
// item and the file viewer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorv::menubar {

// What a finished short command gave.
struct CommandOutput {
  // The termination status: the exit code, the signal number for a program
  // ended by a signal, or -1 when it could not be started.
  int status = -1;
  // Standard output and standard error as written, decoded as UTF-8 with
  // invalid sequences replaced and white space trimmed from both ends; the
  // start failure's description when it could not be started.
  std::string output;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs program with args (not including the program) to its end. Never
  // throws; callable from any thread.
  virtual CommandOutput execute(const std::string& program, const std::vector<std::string>& args) = 0;
};

// A started long-lived process.
class LaunchedProcess {
 public:
  virtual ~LaunchedProcess() = default;
  virtual pid_t pid() const = 0;
  // Sends SIGTERM and does not wait; harmless after the process ended.
  virtual void terminate() = 0;
};

struct LaunchRequest {
  std::string program;
  std::vector<std::string> args;
  // Standard output and standard error are appended to this file, created
  // when missing; when it cannot be opened they are inherited from this
  // program. Empty sends both to the null device.
  std::string append_output_to;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the process with this program's environment and working
  // directory; on_exit is called once, from another thread, with the
  // termination status (as CommandOutput::status) when it ends, whatever
  // the reason. Throws Error describing why it could not be started.
  virtual std::shared_ptr<LaunchedProcess> launch(const LaunchRequest& request, std::function<void(int)> on_exit) = 0;
};

class RepeatingTimer {
 public:
  // Destroying the timer stops it.
  virtual ~RepeatingTimer() = default;
};

// The model's thread (the application's main thread) and work off it.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs task later on the model's thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs work on some other thread and does not wait for it.
  virtual void detach(std::function<void()> work) = 0;
  // Calls fire on the model's thread every interval, the first time one
  // interval from now, until the returned timer is destroyed.
  virtual std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval, std::function<void()> fire) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// The application as a login item of the current user.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the application starts at login; false when that cannot be told.
  virtual bool enabled() const = 0;
  // Each throws Error describing the failure; the setting is then unchanged.
  virtual void enable() = 0;
  virtual void disable() = 0;
};

// The desktop's file viewer.
class FileViewer {
 public:
  virtual ~FileViewer() = default;
  // Shows path selected in a file-viewer window; a viewer that cannot be
  // asked shows nothing. Never throws.
  virtual void reveal(const std::string& path) = 0;
};

}  // namespace zorv::menubar
