// `zorv update`: compares a fleet machine's version with the newest stable
// release and asks the relay to queue or cancel its update, optionally
// following it to a final state. The machine's own update watcher installs.
#include <algorithm>
#include <map>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "core/text.h"
#include "updater/relay.h"
#include "updater/release.h"

namespace zorv::cli {

namespace {

using namespace std::chrono_literals;

// Steps up to the request or cancel share one limit.
constexpr auto kUpdateCommandTimeout = 30s;
constexpr auto kUpdatePollInterval = 1s;
constexpr auto kUpdatePollTimeout = 5s;

// The one machine of the listing that id_or_name names: its id exactly, or
// its name in any letter case.
protocol::Machine findTarget(const protocol::FleetSnapshot& snap, const std::string& wanted) {
  std::optional<protocol::Machine> found;
  std::string lower = toLowerAscii(wanted);
  for (const auto* list : {&snap.parents, &snap.clients}) {
    if (!*list) continue;
    for (const auto& m : **list) {
      if (m.id != wanted && toLowerAscii(m.name) != lower) continue;
      if (found) throw Error("ambiguous machine name; use its ID");
      found = m;
    }
  }
  if (!found) throw Error("machine was not found");
  return *found;
}

// What the target lacks before any release lookup: the version its daemon
// reports once it has connected.
void requireReportedVersion(const protocol::Machine& m) {
  if (!m.version.empty()) return;
  throw errorf("{} has not reported its version yet; start its daemon (`zorv {} run`) and let it connect, then run "
               "`zorv update` again",
               m.name, m.role == "client" ? "client" : "parent");
}

// Whether the target can install an update, from the capability its daemon
// announces, before anything is queued: an update it cannot install would
// stay queued for good.
void requireUpdateCapability(const protocol::Machine& m) {
  if (std::find(m.capabilities.begin(), m.capabilities.end(), "update") != m.capabilities.end()) return;
  if (m.role == "parent") {
    throw errorf("{} cannot install updates: its parent daemon was not started from the installed ZORV Parent app; "
                 "start the app, which runs its own daemon, then run `zorv update` again (nothing was queued)",
                 m.name);
  }
  // A platform without packages says so in its own words.
  updater::assetName(m.version, m.os, m.arch);
  throw errorf("{} cannot install updates: its daemon does not offer them (nothing was queued)", m.name);
}

void writeStatus(CommandContext& c, const protocol::UpdateStatus& status) {
  writeJSONValue(c.out, status);
  if (status.state == "failed" || status.state == "rolled_back") {
    throw ReportedError(std::make_exception_ptr(errorf("update {}: {}", status.state, status.message)));
  }
}

// Polls the listing until the update with status's id is in a final state,
// or the limit passes.
protocol::UpdateStatus waitForFinal(const Context& ctx, const std::string& machine_id,
                                    protocol::UpdateStatus status) {
  for (;;) {
    if (!sleepFor(ctx, kUpdatePollInterval)) break;
    try {
      fleetapi::MachineAccess api = v12ParentAPI();
      Context poll = ctx.withTimeout(kUpdatePollTimeout);
      protocol::FleetSnapshot snap = api.client.discover(poll);
      for (const auto* list : {&snap.parents, &snap.clients}) {
        if (!*list) continue;
        for (const auto& m : **list) {
          if (m.id != machine_id || !m.update || m.update->id != status.id) continue;
          status = *m.update;
          if (status.state != "queued" && status.state != "installing") return status;
        }
      }
    } catch (const std::exception&) {
      // A failed poll is tried again at the next one.
    }
  }
  throw wrap("update remains queued or in progress", ctx.err());
}

}  // namespace

std::unique_ptr<Command> newUpdateCommand() {
  auto cmd = std::make_unique<Command>("update [client]", "Check, queue, or wait for a verified app update; defaults to this parent");
  cmd->setArgs(maximumNArgs(1));
  cmd->flags().addBool("check", false, "show installed and latest release versions");
  cmd->flags().addBool("reinstall", false, "reinstall the latest stable release, retaining enrollment and settings");
  cmd->flags().addBool("cancel", false, "cancel an update that is still queued");
  cmd->flags().addDuration("wait", 0s, "wait for verified completion, for example 15m; default returns the queued update");
  cmd->setRun([](CommandContext& c) {
    bool check = c.flags.getBool("check");
    bool reinstall = c.flags.getBool("reinstall");
    bool cancel = c.flags.getBool("cancel");
    auto wait = c.flags.getDuration("wait");
    if ((check && (reinstall || cancel || wait > 0s)) || (cancel && reinstall)) {
      throw Error("--check, --cancel, and --reinstall are mutually exclusive");
    }
    Context ctx = c.ctx.withTimeout(kUpdateCommandTimeout);
    fleetapi::MachineAccess api = v12ParentAPI();
    protocol::FleetSnapshot snap = api.client.discover(ctx);
    protocol::Machine target = findTarget(snap, c.args.empty() ? api.profile.device_id : c.args[0]);

    protocol::UpdateStatus status;
    if (cancel) {
      Json body = Json::object();
      body["machine_id"] = target.id;
      body["cancel"] = true;
      api.client.json(ctx, "POST", "/v12/machines/update", &body, fleetapi::into(status));
    } else {
      requireReportedVersion(target);
      updater::CheckResult result = updater::check(ctx, target.version);
      if (check) {
        // Keys in ascending order.
        Json record = Json::object();
        record["available"] = result.available;
        record["current_version"] = result.current;
        record["latest_version"] = result.latest;
        record["machine_id"] = target.id;
        record["release_url"] = result.url;
        record["update"] = target.update ? toJsonValue(*target.update) : Json(nullptr);
        writeJSONValue(c.out, record);
        return;
      }
      if (!result.available && !reinstall) {
        if (c.global.json) {
          Json record = Json::object();
          record["status"] = "up_to_date";
          record["version"] = target.version;
          writeJSONValue(c.out, record);
        } else {
          c.out << "Already up to date: " << escapeForTerminal(target.version) << "\n";
        }
        return;
      }
      requireUpdateCapability(target);
      status = updater::request(ctx, api.client, target.id, result.latest, reinstall);
    }
    if (wait > 0s && !cancel) {
      status = waitForFinal(c.ctx.withTimeout(wait), target.id, status);
    }
    writeStatus(c, status);
  });
  return cmd;
}

}  // namespace zorv::cli
