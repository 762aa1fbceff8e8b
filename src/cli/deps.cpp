// `deps prepare`: the private packages of a project's npm lockfile, fetched
// on this parent with its own registry access, verified against the
// lockfile and delivered into the client's npm cache; no credential leaves
// this machine.
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/files.h"
#include "cli/output.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "npmbridge/npmbridge.h"

namespace zorv::cli {

namespace {

namespace fs = std::filesystem;

// npm's words for the client's operating system and processor.
std::string npmOS(const std::string& os) { return os == "windows" ? "win32" : os; }
std::string npmCPU(const std::string& arch) {
  if (arch == "amd64") return "x64";
  if (arch == "386") return "ia32";
  return arch;
}

// The integrities the client's npm cache lacks.
std::set<std::string> probe(const Context& ctx, const std::string& client_id, const std::string& npm,
                            const std::vector<npmbridge::Package>& plan) {
  protocol::NPMProbe payload;
  payload.npm = npm;
  payload.integrities = std::vector<std::string>{};
  for (const auto& p : plan) payload.integrities->push_back(p.integrity);
  auto stream = v12Operation(ctx, client_id, "npm.probe", toJsonValue(payload), {"npm.probe.result"});
  std::set<std::string> missing;
  scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
    if (e.type != "npm.probe.result") return false;
    auto result = protocol::decodePayload<protocol::NPMProbeResult>(e);
    for (auto& m : result.missing.value_or(std::vector<std::string>{})) missing.insert(m);
    return true;
  });
  return missing;
}

void writeLine(CommandContext& c, const Json& line) { writeJSONValue(c.out, line); }

std::unique_ptr<Command> newDepsPrepareCommand() {
  auto cmd = std::make_unique<Command>("prepare <client> [project-directory]",
                                       "Bridge lockfile-verified private npm packages into the client cache");
  cmd->setArgs(rangeArgs(1, 2));
  cmd->flags().addString("manager", "npm", "package manager (npm only)");
  cmd->flags().addStringSlice("registry-host", {std::string(kDefaultRegistryHost)},
                                "authorized private registry hosts; repeat or comma-separate");
  cmd->flags().addString("remote-npm", "", "exact client npm executable when not on PATH");
  cmd->flags().addBool("dry-run", false, "list selected packages without claiming, downloading or changing the client");
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    if (c.flags.getString("manager") != "npm") throw Error("only --manager npm is supported");
    const std::string project = absPath(c.args.size() > 1 ? c.args[1] : ".");
    const bool dry_run = c.flags.getBool("dry-run");
    const std::string& remote_npm = c.flags.getString("remote-npm");
    const Context& ctx = c.ctx;

    fleetapi::MachineAccess api = v12ParentAPI();
    protocol::Machine client = resolveTransferClient(ctx, api.client, c.args[0]);
    auto plan = npmbridge::plan(joinPath(project, "package-lock.json"), npmOS(client.os), npmCPU(client.arch),
                                c.flags.getStrings("registry-host"));
    std::set<std::string> missing;
    if (!dry_run && !plan.empty()) missing = probe(ctx, client.id, remote_npm, plan);

    for (const auto& pkg : plan) {
      if (c.global.json) {
        Json line = Json::object();
        line["dry_run"] = dry_run;
        line["name"] = pkg.name;
        line["type"] = "deps.package";
        line["version"] = pkg.version;
        writeLine(c, line);
      } else {
        c.err << fmt::format("Private dependency: {}@{}\n", escapeForTerminal(pkg.name),
                             escapeForTerminal(pkg.version));
      }
      if (dry_run) continue;
      if (!missing.count(pkg.integrity)) {
        if (c.global.json) {
          Json line = Json::object();
          line["name"] = pkg.name;
          line["type"] = "deps.cached";
          line["version"] = pkg.version;
          writeLine(c, line);
        } else {
          c.err << "Already present in the verified client cache\n";
        }
        continue;
      }
      TempDirectory dir(fs::temp_directory_path().string(), std::string(kNpmBridgeDirPattern));
      std::string archive = npmbridge::fetch(ctx, project, dir.path(), pkg);
      deliverFile(ctx, c, client.id, archive, Delivery::kNpmCache, remote_npm);
    }

    if (c.global.json) {
      Json line = Json::object();
      line["client_id"] = client.id;
      line["dry_run"] = dry_run;
      line["packages"] = static_cast<std::int64_t>(plan.size());
      line["type"] = "deps.prepared";
      writeLine(c, line);
      return;
    }
    c.out << fmt::format(
        "{} private packages {}. Public dependencies remain npm's responsibility; install with npm ci "
        "--prefer-offline.\n",
        plan.size(), dry_run ? "planned" : "prepared");
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newDepsCommand() {
  auto group = std::make_unique<Command>("deps", "Prepare project dependencies without forwarding registry credentials");
  group->add(newDepsPrepareCommand());
  return group;
}

}  // namespace zorv::cli
