// An enrolled fleet for end-to-end tests, all real processes: relay-sim, a
// parent machine running `zorv parent run` and one or two client machines
// running `zorv client run`. Each machine has its own configuration
// directory and home, as separate users would; commands run as `zorv ...`
// with the environment of the machine they run on.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleetstate/runtime.h"
#include "tools/relay-sim/process.h"
#include "support/http_client.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv::testing {

// Generous: the machine running the tests may be heavily loaded.
inline constexpr auto kFleetStartTimeout = std::chrono::seconds(90);
inline constexpr auto kFleetStopTimeout = std::chrono::seconds(30);
inline constexpr auto kFleetRunTimeout = std::chrono::seconds(240);
// Commands that runParentAll runs at once.
inline constexpr int kFleetParallelRuns = 4;

struct FleetOptions {
  bool start_parent = true;
  bool start_client = true;
  // Enrolls and starts a second client ("client_e2e2", named "box2").
  bool second_client = false;
  std::vector<std::string> relay_args;
  // Added after `zorv parent run` / `zorv client run`.
  std::vector<std::string> parent_args;
  std::vector<std::string> client_args;
};

// What a synchronous `zorv ...` gave.
struct RunResult {
  int code = -1;  // 128+signal when killed; -1 after the run timeout
  std::string out;
  std::string err;
};

// Input of a synchronous run: standard input, working directory (default the
// machine's home) and extra environment.
struct RunInput {
  std::string stdin_text;
  std::string cwd;
  std::map<std::string, std::string> env;
  // The zorv program to run; empty means the build's.
  std::string program;
};

// One of several commands run side by side.
struct RunRequest {
  std::vector<std::string> args;
  RunInput in;
};

class Fleet {
 public:
  static constexpr const char* kFleetID = "fleet_sim";
  static constexpr const char* kParentID = "parent_e2e";
  static constexpr const char* kParentName = "pc";
  static constexpr const char* kClientIDs[2] = {"client_e2e", "client_e2e2"};
  static constexpr const char* kClientNames[2] = {"box", "box2"};

  // Starts everything the options ask for and waits until it is ready.
  // Throws Error (with the daemons' standard error) when something does not
  // come up within kFleetStartTimeout.
  explicit Fleet(FleetOptions options = {});
  // Stops the daemons (SIGTERM, then SIGKILL) and relay-sim.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  relaysim::RelaySimProcess& relay() { return *relay_; }
  const std::string& dir() const { return dir_.path(); }

  // --- the parent machine ---------------------------------------------------
  std::map<std::string, std::string> parentEnv() const;
  std::string parentHome() const { return dir_ / "parent/home"; }
  std::string parentConfigDir() const { return dir_ / "parent/config"; }
  // The daemon's runtime-v12.json.
  const std::string& runtimePath() const { return runtime_path_; }
  // The runtime file as it stands; throws when it is missing or invalid.
  fleetstate::Runtime runtime() const;
  // `zorv args...` as the parent user, waited for.
  RunResult runParent(const std::vector<std::string>& args, const RunInput& in = {}) const;
  // Several `zorv ...` as the parent user, a few at a time side by side, as
  // each takes seconds to start under a sanitizer; the results in order.
  std::vector<RunResult> runParentAll(const std::vector<RunRequest>& runs) const;
  // Starts `zorv parent run` and waits until its control API answers and it
  // is connected to the relay, which has its new hello. Throws Error when it
  // does not.
  void startParent(const std::vector<std::string>& extra = {});
  // SIGTERM and wait; returns the exit code (-1 when it had to be killed).
  int stopParent();
  void restartParent() {
    stopParent();
    startParent();
  }
  ZorvProcess* parentDaemon() { return parent_.get(); }
  // One control API call with the daemon's token (or the one given).
  HttpReply control(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::optional<std::string> token = std::nullopt) const;

  // --- client machines (index 0 or 1) ---------------------------------------
  std::map<std::string, std::string> clientEnv(int i = 0) const;
  std::string clientHome(int i = 0) const;
  std::string clientConfigDir(int i = 0) const;
  RunResult runClient(const std::vector<std::string>& args, const RunInput& in = {}, int i = 0) const;
  // Starts `zorv client run` and waits until the relay lists it online and
  // has its new hello. Throws Error when it does not.
  void startClient(int i = 0, const std::vector<std::string>& extra = {});
  int stopClient(int i = 0);
  void restartClient(int i = 0) {
    stopClient(i);
    startClient(i);
  }
  ZorvProcess* clientDaemon(int i = 0) { return clients_[i].get(); }
  // Whether the relay lists the machine as online.
  bool clientOnline(const std::string& machine_id) const;

  // Messages the relay received from a machine (its /admin/messages log).
  Json sentBy(const std::string& machine_id) const;
  // Those of one envelope type, in order.
  Json sentOfType(const std::string& machine_id, const std::string& type) const;

 private:
  RunResult run(const std::map<std::string, std::string>& env, const std::string& home,
                const std::vector<std::string>& args, const RunInput& in) const;
  int hellosFrom(const std::string& machine_id) const;
  // A daemon's start in two halves, so the fleet starts its daemons side by
  // side: launch returns the machine's hellos so far, which await needs.
  int launchParent(const std::vector<std::string>& extra);
  void awaitParent(int hellos_before);
  int launchClient(int i, const std::vector<std::string>& extra);
  void awaitClient(int i, int hellos_before);

  FleetOptions options_;
  TempDir dir_;
  std::unique_ptr<relaysim::RelaySimProcess> relay_;
  std::string runtime_path_;
  std::unique_ptr<ZorvProcess> parent_;
  std::unique_ptr<ZorvProcess> clients_[2];
  int enrolled_clients_ = 1;
};

}  // namespace zorv::testing
