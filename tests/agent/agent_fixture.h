// A client agent built on temporary directories, and a message writer that
// records what handlers send.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "agent/agent.h"
#include "protocol/peer.h"
#include "remoteexec/settings.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"

namespace zorv::agent::testing {

class RecordingWriter : public protocol::MessageWriter {
 public:
  using protocol::MessageWriter::writeMessage;
  void writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                    const Json& payload) override {
    ctx.throwIfDone();
    std::lock_guard lock(mu_);
    protocol::Envelope e;
    e.version = 12;
    e.type = type;
    e.request_id = request_id;
    e.payload = payload;
    sent_.push_back(e);
    cv_.notify_all();
  }
  std::vector<protocol::Envelope> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until an envelope of the type was sent; returns it.
  // Generous: the machine running the tests may be loaded.
  protocol::Envelope waitFor(const std::string& type, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    protocol::Envelope found;
    bool ok = cv_.wait_for(lock, limit, [&] {
      for (const auto& e : sent_) {
        if (e.type == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    if (!ok) throw Error("no " + type + " was sent");
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Envelope> sent_;
};

// Stop timings of the process runner while a test runs: short by default;
// a long interrupt grace keeps a process that ignores the interrupt alive
// until the test lets it end.
class ScopedRunnerSettings {
 public:
  explicit ScopedRunnerSettings(std::chrono::milliseconds interrupt_grace = std::chrono::milliseconds(300))
      : saved_(remoteexec::currentSettings()) {
    remoteexec::Settings s = saved_;
    s.interrupt_grace = interrupt_grace;
    s.kill_grace = std::chrono::milliseconds(2000);
    s.recheck_delay = std::chrono::milliseconds(10);
    remoteexec::setSettings(s);
  }
  ~ScopedRunnerSettings() { remoteexec::setSettings(saved_); }
  ScopedRunnerSettings(const ScopedRunnerSettings&) = delete;
  ScopedRunnerSettings& operator=(const ScopedRunnerSettings&) = delete;

 private:
  remoteexec::Settings saved_;
};

struct AgentFixture {
  zorv::testing::TempDir dir;
  std::shared_ptr<Agent> agent;

  explicit AgentFixture(int max_jobs = 4) { build(max_jobs); }
  void build(int max_jobs = 4) {
    fleetstate::MachineProfile p =
        zorv::testing::machineProfile({.role = "client", .device_id = "client_1", .name = "box"});
    std::filesystem::create_directories(dir / "home");
    FleetOptions o;
    o.max_jobs = max_jobs;
    agent = Agent::newForTest(p, "secret", dir / "home", dir / "data", o);
  }
  std::string jobsDir() const { return dir / "data/jobs"; }
};

}  // namespace zorv::agent::testing
