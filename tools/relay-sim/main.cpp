// relay-sim: the stand-in relay for end-to-end tests and demos. Prints its
// base URL as the first line of output once it accepts connections, and
// the address of its tunnel edge as the second.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>

#include "core/alloc.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/text.h"
#include "tools/relay-sim/artifacts.h"
#include "tools/relay-sim/enrollment.h"
#include "tools/relay-sim/faults.h"
#include "tools/relay-sim/feedback.h"
#include "tools/relay-sim/relay.h"
#include "tools/relay-sim/router.h"
#include "tools/relay-sim/server.h"
#include "tools/relay-sim/edge.h"
#include "tools/relay-sim/process.h"
#include "tools/relay-sim/tunnels.h"

namespace {

// "role:id:credential[:name]"
zorv::relaysim::Relay::NewMachine parseMachine(const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = spec.find(':', start);
    parts.push_back(spec.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 4 || parts[1].empty() || parts[2].empty()) {
    throw zorv::errorf("invalid --machine {}: want role:id:credential[:name]", zorv::quote(spec));
  }
  zorv::relaysim::Relay::NewMachine m;
  m.role = parts[0];
  m.id = parts[1];
  m.credential = parts[2];
  if (parts.size() == 4) m.name = parts[3];
  return m;
}


}  // namespace

int main(int argc, char** argv) {
  zorv::tuneAllocator();
  CLI::App app("stand-in fleet relay for tests and demos", "relay-sim");
  std::string host = "127.0.0.1";
  int port = 0;
  zorv::relaysim::Relay::Options options;
  std::vector<std::string> machines;
  std::vector<std::string> tunnel_domains;
  app.add_option("--host", host, "loopback address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on (0 picks a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--fleet-id", options.fleet_id, "fleet of machines added without one")->capture_default_str();
  app.add_option("--state-dir", options.state_dir, "folder that keeps the state across restarts");
  std::string artifact_dir;
  app.add_option("--artifact-dir", artifact_dir,
                 "folder for artifact chunks (default: under --state-dir, else a temporary folder)");
  app.add_option("--machine", machines, "seed a machine: role:id:credential[:name] (repeatable)");
  app.add_option("--tunnel-domain", tunnel_domains,
                 "approve a tunnel domain for the default fleet; the first is primary (repeatable)");
  bool auto_approve = false;
  app.add_flag("--auto-approve", auto_approve, "approve every enrollment at once (demos)");
  CLI11_PARSE(app, argc, argv);

  zorv::Logger logger(std::cerr, zorv::LogLevel::kInfo, zorv::LogFormat::kText);
  try {
    if (host != "127.0.0.1" && host != "::1") throw zorv::Error("relay-sim listens on loopback only (127.0.0.1 or ::1)");
    zorv::relaysim::Relay relay(options, logger);
    for (const auto& spec : machines) {
      auto m = parseMachine(spec);
      if (relay.roleOf(m.id).empty()) relay.addMachine(m);
    }
    zorv::relaysim::Router router([&relay](const std::string& credential) { return relay.authenticate(credential); });
    relay.registerRoutes(router);
    relay.registerMachineRoutes(router);
    relay.registerUpdateRoutes(router);
    zorv::relaysim::Server server(relay, router, logger, host, static_cast<std::uint16_t>(port));

    auto lookup = [&relay](const std::string& id) { return relay.lookup(id); };
    zorv::relaysim::FaultSet faults;
    router.addFilter(faults.filter());
    faults.registerRoutes(router);
    // Artifact chunks live in the folder given for them, else under the state
    // folder, else in a temporary folder removed at exit.
    std::string artifacts_at = artifact_dir.empty() && !options.state_dir.empty() ? options.state_dir + "/artifacts"
                                                                                 : artifact_dir;
    std::optional<zorv::TempDirectory> temporary_artifacts;
    if (artifacts_at.empty()) {
      temporary_artifacts.emplace(std::filesystem::temp_directory_path().string(), "relay-sim-artifacts-");
      artifacts_at = temporary_artifacts->path();
    } else {
      std::filesystem::create_directories(artifacts_at);
    }
    zorv::relaysim::ArtifactStore artifacts(artifacts_at, lookup, &faults);
    artifacts.registerRoutes(router);
    zorv::relaysim::TunnelStore tunnels(lookup, [&relay](const std::string& id) { return relay.nameOf(id); });
    for (const auto& name : tunnel_domains) tunnels.addDomain(options.fleet_id, name, false);
    tunnels.registerRoutes(router);
    tunnels.setConnectUrl(server.url());
    zorv::relaysim::Edge edge(tunnels, logger, host);
    edge.registerRoutes(router);
    zorv::relaysim::FeedbackStore feedback(lookup, [&relay](const std::string& id) { return relay.nameOf(id); },
                                           options.fleet_id);
    feedback.registerRoutes(router);
    auto register_machine = [&relay](const zorv::relaysim::EnrollingMachine& m) {
      zorv::relaysim::Relay::NewMachine added = relay.addMachine({m.role, "", m.name, m.fleet_id, ""});
      return zorv::relaysim::EnrolledMachine{added.fleet_id, added.id, added.credential, added.name};
    };
    std::set<std::string> approve_roles;
    if (auto_approve) approve_roles = {"parent", "client"};
    zorv::relaysim::EnrollmentStore enrollment(server.url(), register_machine, lookup, approve_roles);
    enrollment.registerRoutes(router);

    std::cout << server.url() << "\n" << zorv::relaysim::kEdgeLinePrefix << edge.url() << std::endl;
    logger.info("relay-sim listening", {{"url", server.url()}, {"tunnel_edge", edge.url()}});
    server.run();
    relay.stop();
  } catch (const std::exception& e) {
    std::cerr << "relay-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
