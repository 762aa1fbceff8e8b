// Stand-ins for the menu-bar model's services: a runner that answers canned
// output by argument list, a launcher whose processes end when the test
// says, an executor the test drains by hand, a settable clock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "menubar/services.h"

namespace zorv::menubar::testing {

inline std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class FakeRunner : public CommandRunner {
 public:
  // Answers every later run of args (joined by blanks) with this output.
  void answer(const std::string& args, int status, std::string output) {
    std::lock_guard lock(mu_);
    answers_[args] = CommandOutput{status, std::move(output)};
  }
  CommandOutput execute(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    program_ = program;
    calls_.push_back(joinArgs(args));
    auto it = answers_.find(calls_.back());
    if (it == answers_.end()) return CommandOutput{-1, "no canned answer for " + calls_.back()};
    return it->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(const std::string& args) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == args;
    return n;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, CommandOutput> answers_;
  std::vector<std::string> calls_;
  std::string program_;
};

class FakeProcess : public LaunchedProcess {
 public:
  explicit FakeProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  void terminate() override { ++terminations; }
  int terminations = 0;

 private:
  pid_t pid_;
};

class FakeLauncher : public ProcessLauncher {
 public:
  struct Launch {
    LaunchRequest request;
    std::shared_ptr<FakeProcess> process;
    std::function<void(int)> on_exit;
  };
  std::shared_ptr<LaunchedProcess> launch(const LaunchRequest& request, std::function<void(int)> on_exit) override {
    if (!fail_with.empty()) throw Error(fail_with);
    launches.push_back(Launch{request, std::make_shared<FakeProcess>(next_pid++), std::move(on_exit)});
    return launches.back().process;
  }
  // Ends the i-th launched process with status (calls its handler once).
  void exit(std::size_t i, int status) {
    auto handler = std::move(launches.at(i).on_exit);
    launches.at(i).on_exit = nullptr;
    handler(status);
  }
  std::string fail_with;
  pid_t next_pid = 4100;
  std::vector<Launch> launches;
};

class ManualExecutor : public Executor {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  void detach(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    detached_.push_back(std::move(work));
  }
  std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval, std::function<void()> fire) override {
    auto timer = std::make_unique<Timer>(interval, std::move(fire));
    timers_.push_back(timer->alive);
    return timer;
  }

  // Runs detached work and posted tasks, and what they start, until none is left.
  void drain() {
    while (true) {
      std::function<void()> next;
      {
        std::lock_guard lock(mu_);
        auto& queue = !detached_.empty() ? detached_ : posted_;
        if (queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      next();
    }
  }
  std::size_t pendingDetached() const {
    std::lock_guard lock(mu_);
    return detached_.size();
  }
  // Fires every live timer once; returns how many fired.
  int fireTimers() {
    int fired = 0;
    for (auto& weak : timers_) {
      if (auto t = weak.lock(); t && t->fire) {
        t->fire();
        ++fired;
      }
    }
    return fired;
  }
  std::vector<std::chrono::milliseconds> liveTimerIntervals() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto& weak : timers_) {
      if (auto t = weak.lock()) out.push_back(t->interval);
    }
    return out;
  }

 private:
  struct TimerState {
    std::chrono::milliseconds interval;
    std::function<void()> fire;
  };
  struct Timer : RepeatingTimer {
    Timer(std::chrono::milliseconds interval, std::function<void()> fire)
        : alive(std::make_shared<TimerState>(TimerState{interval, std::move(fire)})) {}
    std::shared_ptr<TimerState> alive;
  };
  mutable std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> detached_;
  std::vector<std::weak_ptr<TimerState>> timers_;
};

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return current; }
  void advance(std::chrono::seconds d) { current += d; }
  std::chrono::system_clock::time_point current = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

class FakeLoginItem : public LoginItem {
 public:
  bool enabled() const override { return is_enabled; }
  void enable() override {
    if (!fail_with.empty()) throw Error(fail_with);
    is_enabled = true;
  }
  void disable() override {
    if (!fail_with.empty()) throw Error(fail_with);
    is_enabled = false;
  }
  bool is_enabled = false;
  std::string fail_with;
};

class FakeFileViewer : public FileViewer {
 public:
  void reveal(const std::string& path) override { revealed.push_back(path); }
  std::vector<std::string> revealed;
};

// The model's events as the messages the logger wrote.
class EventLog {
 public:
  Logger logger() { return Logger(out_, LogLevel::kInfo, LogFormat::kJson); }
  std::vector<std::string> messages() const {
    std::vector<std::string> msgs;
    std::istringstream in(out_.str());
    std::string line;
    while (std::getline(in, line)) msgs.push_back(parseJson(line).at("msg").get<std::string>());
    return msgs;
  }
  std::vector<Json> records() const {
    std::vector<Json> recs;
    std::istringstream in(out_.str());
    std::string line;
    while (std::getline(in, line)) recs.push_back(parseJson(line));
    return recs;
  }
  int count(const std::string& msg) const {
    int n = 0;
    for (const auto& m : messages()) n += m == msg;
    return n;
  }

 private:
  std::ostringstream out_;
};

}  // namespace zorv::menubar::testing
