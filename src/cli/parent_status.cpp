// `parent status`, `parent pause`, `parent resume` and `parent forget`.
#include <fmt/format.h>

#include <map>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/root.h"
#include "core/fs.h"
#include "fleetapi/client.h"
#include "fleetapi/machine_access.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "protocol/envelope.h"

namespace zorv::cli {

namespace {

// A decoded JSON value written as the status lines show it.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return dumpJson(v);
}

std::string titleCase(std::string word) {
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// The saved parent profile file as it stands: no version test, no
// credential. Nullopt when it cannot be found, read or decoded.
std::optional<fleetstate::MachineProfile> savedParentProfileFile() {
  try {
    fleetstate::MachineProfile p;
    fromJsonValue(parseJson(readFile(fleetstate::profilePath(fleetstate::kRoleParent))), p, "parent profile");
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

// The status record, keyed by name so that it is written in byte order.
using StatusRecord = std::map<std::string, Json>;

StatusRecord parentStatus(const Context& ctx) {
  StatusRecord rec;
  rec["version"] = fleetstate::kProfileVersion;
  rec["product_version"] = std::string(kVersion);
  rec["enrolled"] = true;
  rec["running"] = false;
  rec["connected"] = false;
  rec["paused"] = false;
  rec["computer_name"] = protocol::computerName();

  Json health;
  std::exception_ptr health_err;
  try {
    v12ControlJSON(ctx, "GET", fleetapi::kDaemonHealthPath, nullptr, &health);
    if (!health.is_object()) throw Error("decode parent health: expected a JSON object");
  } catch (...) {
    health_err = std::current_exception();
  }

  if (!health_err) {
    for (const auto& [key, value] : health.items()) rec[key] = value;
    rec["name"] = health.contains("parent_name") ? health["parent_name"] : Json(nullptr);
    rec["running"] = true;
    if (auto saved = savedParentProfileFile()) {
      rec["saved_parent_id"] = saved->device_id;
      const Json& id = rec["parent_id"];
      rec["identity_mismatch"] = !(id.is_string() && id.get<std::string>() == saved->device_id);
    }
  } else {
    auto loaded = fleetstate::loadProfile(fleetstate::kRoleParent);
    rec["parent_id"] = loaded.profile.device_id;
    rec["name"] = loaded.profile.name;
    rec["relay_url"] = loaded.profile.url;
    rec["daemon_error"] = messageOf(health_err);
  }

  // Paused flag and update state of this parent's own machine record; an
  // inventory that cannot be read leaves them at their defaults.
  try {
    fleetapi::MachineAccess api = v12ParentAPI();
    protocol::FleetSnapshot snap = api.client.discover(ctx);
    const Json& id = rec["parent_id"];
    if (id.is_string() && snap.parents) {
      for (const auto& m : *snap.parents) {
        if (m.id != id.get<std::string>()) continue;
        rec["paused"] = m.paused;
        rec["update"] = toJsonValue(m.update);
      }
    }
  } catch (...) {
  }
  return rec;
}

}  // namespace

std::unique_ptr<Command> newV12ParentStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show enrollment and relay daemon status");
  cmd->setArgs(noArgs());
  cmd->setRun([](CommandContext& c) {
    StatusRecord rec = parentStatus(c.ctx);
    if (c.global.json) {
      writeJSONValue(c.out, toJsonValue(rec));
      return;
    }
    c.out << fmt::format(
        "Parent: {} ({})\nComputer: {}\nRelay: {}\nDaemon running: {}\nRelay connected: {}\nClaims paused: {}\n",
        plain(rec["name"]), plain(rec["parent_id"]), plain(rec["computer_name"]), plain(rec["relay_url"]),
        plain(rec["running"]), plain(rec["connected"]), plain(rec["paused"]));
    c.out.flush();
    c.out.clear();
    auto mismatch = rec.find("identity_mismatch");
    if (mismatch != rec.end() && mismatch->second == true) {
      c.err << fmt::format(
          "Saved enrollment {} differs from running parent {}; commands use the running parent. Restart the parent "
          "to use the saved enrollment.\n",
          plain(rec["saved_parent_id"]), plain(rec["parent_id"]));
      c.err.flush();
      c.err.clear();
    }
  });
  return cmd;
}

std::unique_ptr<Command> newV12MachinePauseCommand(const std::string& role, MachinePause action) {
  const bool pause = action == MachinePause::kPause;
  std::string word = pause ? "pause" : "resume";
  auto cmd = std::make_unique<Command>(word, titleCase(word) + " new fleet operations");
  cmd->setArgs(noArgs());
  cmd->setRun([role, pause](CommandContext& c) {
    fleetstate::loadProfile(role);
    fleetapi::MachineAccess api = v12ParentAPI();
    Json body{{"paused", pause}};
    api.client.json(c.ctx, "POST", "/v12/machines/pause", &body);
    if (c.global.json) {
      Json out = Json::object();
      out["device_id"] = api.profile.device_id;
      out["paused"] = pause;
      out["role"] = role;
      writeJSONValue(c.out, out);
      return;
    }
    c.out << fmt::format("{} {}.\n", titleCase(role), pause ? "paused" : "resumed");
    c.out.flush();
    c.out.clear();
  });
  return cmd;
}

std::unique_ptr<Command> newV12ParentForgetCommand() {
  auto cmd = std::make_unique<Command>("forget", "Revoke and remove this parent enrollment");
  cmd->setArgs(noArgs());
  cmd->setRun([](CommandContext& c) {
    const Context ctx = c.ctx;
    auto loaded = fleetstate::loadProfile(fleetstate::kRoleParent);
    const std::string id = loaded.profile.device_id;
    // Always straight to the relay: the credential being revoked is this one.
    fleetapi::Client relay = fleetapi::New(loaded.profile.url, loaded.credential);

    std::optional<fleetstate::Runtime> rt;
    try {
      rt = fleetstate::loadRuntime();
    } catch (...) {
    }
    if (rt && rt->parent_id != id) {
      throw Error(fmt::format(
          "running parent {} differs from saved enrollment {}; stop the running parent before forgetting an "
          "enrollment",
          rt->parent_id, id));
    }

    relay.revokeSelf(ctx);
    // The daemon's credential is dead now; stopping it is best effort and
    // not awaited.
    try {
      Json empty = Json::object();
      v12ControlJSON(ctx, "POST", "/v12/control/shutdown", &empty, nullptr);
    } catch (...) {
    }
    fleetstate::forgetProfile(fleetstate::kRoleParent);

    if (c.global.json) {
      Json out = Json::object();
      out["forgotten"] = true;
      out["parent_id"] = id;
      writeJSONValue(c.out, out);
      return;
    }
    c.out << fmt::format("Parent {} was revoked and forgotten. Existing v11 state was not changed.\n", id);
    c.out.flush();
    c.out.clear();
  });
  return cmd;
}

}  // namespace zorv::cli
