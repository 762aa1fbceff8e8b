#include "support/fleet.h"

#include <signal.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "fleetstate/profile.h"
#include "support/eventually.h"
#include "support/machine_profile.h"
#include "support/script.h"

namespace zorv::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 25ms;
constexpr const char* kParentCredential = "parent-cred";
constexpr const char* kClientCredentials[2] = {"client-cred", "client2-cred"};

// Saves a machine profile into a configuration directory of its own.
void saveProfile(const std::string& config, const std::string& home, const std::string& role, const std::string& id,
                 const std::string& name, const std::string& url, const std::string& credential) {
  ScopedEnv c("ZORV_CONFIG_DIR", config);
  ScopedEnv b("ZORV_CREDENTIAL_BACKEND", "file");
  ScopedEnv h("HOME", home);
  saveMachineProfile({.role = role, .device_id = id, .name = name, .url = url, .fleet_id = Fleet::kFleetID},
                     credential);
}

std::map<std::string, std::string> machineEnv(const std::string& config, const std::string& home) {
  return {{"ZORV_CONFIG_DIR", config}, {"ZORV_CREDENTIAL_BACKEND", "file"}, {"HOME", home}};
}

// SIGTERM, then SIGKILL when it does not end in time.
int stopProcess(std::unique_ptr<ZorvProcess>& p) {
  if (!p) return -1;
  p->signal(SIGTERM);
  int code = p->wait(kFleetStopTimeout);
  p.reset();
  return code;
}

}  // namespace

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  enrolled_clients_ = options_.second_client ? 2 : 1;
  std::vector<std::string> args = options_.relay_args;
  args.insert(args.end(), {"--machine", std::string("parent:") + kParentID + ":" + kParentCredential + ":" + kParentName});
  for (int i = 0; i < enrolled_clients_; ++i) {
    args.insert(args.end(), {"--machine", std::string("client:") + kClientIDs[i] + ":" + kClientCredentials[i] + ":" +
                                              kClientNames[i]});
  }
  relay_ = std::make_unique<relaysim::RelaySimProcess>(args);

  std::filesystem::create_directories(parentHome());
  saveProfile(parentConfigDir(), parentHome(), "parent", kParentID, kParentName, relay_->url(), kParentCredential);
  {
    ScopedEnv c("ZORV_CONFIG_DIR", parentConfigDir());
    runtime_path_ = fleetstate::runtimePath();
  }
  for (int i = 0; i < enrolled_clients_; ++i) {
    std::filesystem::create_directories(clientHome(i));
    saveProfile(clientConfigDir(i), clientHome(i), "client", kClientIDs[i], kClientNames[i], relay_->url(),
                kClientCredentials[i]);
  }

  // Each daemon takes seconds to start under a sanitizer: they start at once.
  int parent_hellos = options_.start_parent ? launchParent({}) : 0;
  std::vector<int> client_hellos;
  if (options_.start_client) {
    for (int i = 0; i < enrolled_clients_; ++i) client_hellos.push_back(launchClient(i, {}));
  }
  if (options_.start_parent) awaitParent(parent_hellos);
  for (int i = 0; i < static_cast<int>(client_hellos.size()); ++i) awaitClient(i, client_hellos[i]);
}

Fleet::~Fleet() {
  // The daemons wind down side by side; the relay they talk to goes last.
  for (auto* p : {&clients_[0], &clients_[1], &parent_}) {
    if (*p) (*p)->signal(SIGTERM);
  }
  for (auto* p : {&clients_[0], &clients_[1], &parent_}) {
    if (*p) (*p)->wait(kFleetStopTimeout);
    p->reset();
  }
  relay_->stop();
}

std::map<std::string, std::string> Fleet::parentEnv() const { return machineEnv(parentConfigDir(), parentHome()); }

std::map<std::string, std::string> Fleet::clientEnv(int i) const {
  return machineEnv(clientConfigDir(i), clientHome(i));
}

std::string Fleet::clientHome(int i) const { return dir_ / ("client" + std::to_string(i) + "/home"); }
std::string Fleet::clientConfigDir(int i) const { return dir_ / ("client" + std::to_string(i) + "/config"); }

fleetstate::Runtime Fleet::runtime() const { return parseJson(readFile(runtime_path_)).get<fleetstate::Runtime>(); }

RunResult Fleet::runParent(const std::vector<std::string>& args, const RunInput& in) const {
  return run(parentEnv(), parentHome(), args, in);
}

std::vector<RunResult> Fleet::runParentAll(const std::vector<RunRequest>& runs) const {
  std::vector<RunResult> results(runs.size());
  std::vector<std::exception_ptr> failures(runs.size());
  std::atomic<std::size_t> next = 0;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kFleetParallelRuns; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < runs.size();) {
          try {
            results[i] = runParent(runs[i].args, runs[i].in);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        }
      });
    }
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return results;
}

RunResult Fleet::runClient(const std::vector<std::string>& args, const RunInput& in, int i) const {
  return run(clientEnv(i), clientHome(i), args, in);
}

RunResult Fleet::run(const std::map<std::string, std::string>& env, const std::string& home,
                     const std::vector<std::string>& args, const RunInput& in) const {
  static std::atomic<int> runs = 0;  // tests may run commands from several threads
  std::string input = writeFile(dir_ / ("stdin." + std::to_string(runs++)), in.stdin_text, 0600);
  auto all = env;
  for (const auto& [k, v] : in.env) all[k] = v;
  ZorvProcess p(args, all, dir_.path(), ProcessIO{input, in.cwd.empty() ? home : in.cwd, in.program});
  RunResult r;
  r.code = p.wait(kFleetRunTimeout);
  r.out = p.out();
  r.err = p.err();
  return r;
}

void Fleet::startParent(const std::vector<std::string>& extra) { awaitParent(launchParent(extra)); }

int Fleet::launchParent(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--log-format", "json", "parent", "run", "--control-listen", "127.0.0.1:0"};
  args.insert(args.end(), options_.parent_args.begin(), options_.parent_args.end());
  args.insert(args.end(), extra.begin(), extra.end());
  int before = hellosFrom(kParentID);
  parent_ = std::make_unique<ZorvProcess>(args, parentEnv(), dir_.path(), ProcessIO{"/dev/null", parentHome()});
  return before;
}

void Fleet::awaitParent(int before) {
  bool up = eventually(
      [&] {
        if (parent_->wait(0ms) >= 0) throw errorf("zorv parent run ended early: {}", parent_->err());
        try {
          // The file of this daemon, not one left behind by a predecessor,
          // and its hello at the relay.
          if (runtime().pid == parent_->pid() && hellosFrom(kParentID) > before) {
            auto h = control("GET", "/v12/control/health");
            return h.status == 200 && parseJson(h.body).value("connected", false);
          }
        } catch (const std::exception&) {
          // Not written yet, or written while we read it.
        }
        return false;
      },
      kFleetStartTimeout, kPoll);
  if (!up) throw errorf("zorv parent run did not come up: {}", parent_->err());
}

int Fleet::stopParent() { return stopProcess(parent_); }

HttpReply Fleet::control(const std::string& method, const std::string& path, std::optional<std::string> body,
                         std::optional<std::string> token) const {
  auto rt = runtime();
  return httpDo({.method = method,
                 .url = rt.control_url + path,
                 .headers = {"Authorization: Bearer " + token.value_or(rt.control_token)},
                 .body = std::move(body),
                 .timeout_ms = 60000,
                 .on_data = nullptr});
}

void Fleet::startClient(int i, const std::vector<std::string>& extra) { awaitClient(i, launchClient(i, extra)); }

int Fleet::launchClient(int i, const std::vector<std::string>& extra) {
  if (i < 0 || i >= enrolled_clients_) throw errorf("client {} is not enrolled", i);
  int before = hellosFrom(kClientIDs[i]);
  std::vector<std::string> args = {"--log-format", "json", "client", "run"};
  args.insert(args.end(), options_.client_args.begin(), options_.client_args.end());
  args.insert(args.end(), extra.begin(), extra.end());
  clients_[i] = std::make_unique<ZorvProcess>(args, clientEnv(i), dir_.path(), ProcessIO{"/dev/null", clientHome(i)});
  return before;
}

void Fleet::awaitClient(int i, int before) {
  const std::string id = kClientIDs[i];
  bool online = eventually(
      [&] {
        if (clients_[i]->wait(0ms) >= 0) throw errorf("zorv client run ended early: {}", clients_[i]->err());
        // The relay marks a socket online before it has read the hello.
        return hellosFrom(id) > before && clientOnline(id);
      },
      kFleetStartTimeout, kPoll);
  if (!online) throw errorf("zorv client run did not come online: {}", clients_[i]->err());
}

int Fleet::stopClient(int i) { return stopProcess(clients_[i]); }

Json Fleet::sentBy(const std::string& machine_id) const {
  return relay_->admin("GET", "/admin/messages?machine_id=" + machine_id + "&direction=from")["messages"];
}

Json Fleet::sentOfType(const std::string& machine_id, const std::string& type) const {
  Json out = Json::array();
  for (const auto& m : sentBy(machine_id)) {
    if (m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

int Fleet::hellosFrom(const std::string& machine_id) const {
  int n = 0;
  for (const auto& m : sentBy(machine_id)) n += m.value("type", "") == "hello";
  return n;
}

bool Fleet::clientOnline(const std::string& machine_id) const {
  Json state = relay_->admin("GET", "/admin/state");
  for (const auto& m : state["machines"]) {
    if (m.value("id", "") == machine_id) return m.value("online", false);
  }
  return false;
}

}  // namespace zorv::testing
