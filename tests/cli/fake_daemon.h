// A parent daemon stand-in for command tests: a scripted HTTP server on
// loopback published through a runtime file in a temporary configuration
// directory, so commands find it as they find the real daemon.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "support/http_server.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"

namespace zorv::cli::testing {

inline constexpr const char* kFakeParentID = "parent_1";

struct FakeDaemon {
  explicit FakeDaemon(zorv::testing::TestServer::Handler handler) : server(std::move(handler)) {
    fleetstate::Runtime rt;
    rt.control_url = server.url();
    rt.control_token = "tok";
    rt.parent_id = kFakeParentID;
    rt.parent_name = "laptop";
    rt.fleet_id = "fleet_1";
    rt.relay_url = "http://127.0.0.1:1";
    fleetstate::saveRuntime(rt);
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  zorv::testing::ScopedEnv backend_env{"ZORV_CREDENTIAL_BACKEND", "file"};
  zorv::testing::TestServer server;
};

// The id of a process that has ended and been reaped, as a killed daemon
// leaves in its runtime file.
inline pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A parent enrollment whose relay answers nothing.
inline void saveParentEnrollment() { zorv::testing::saveMachineProfile({.device_id = kFakeParentID}, "secret"); }

// The runtime file a killed daemon leaves behind.
inline void saveKilledDaemonRuntime() {
  fleetstate::Runtime rt;
  rt.control_url = "http://127.0.0.1:1";
  rt.control_token = "tok";
  rt.parent_id = kFakeParentID;
  rt.pid = deadPid();
  fleetstate::saveRuntime(rt);
}

// An NDJSON line of one envelope.
inline std::string event(const std::string& type, const std::string& payload, const std::string& request_id = "req_1") {
  return R"({"version":12,"type":")" + type + R"(","request_id":")" + request_id + R"(","payload":)" + payload + "}\n";
}

// The daemon's reply to an operation: its events as NDJSON, with the request
// id in the header (empty leaves the header out).
inline zorv::testing::TestResponse eventStream(std::string body, std::string request_id = "req_1") {
  zorv::testing::TestResponse r(200, "", std::move(body));
  r.headers = {{"Content-Type", "application/x-ndjson"}, {"X-ZORV-Request-ID", std::move(request_id)}};
  return r;
}

}  // namespace zorv::cli::testing
