#include "updater/helper.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "updater/installed.h"
#include "updater/watcher.h"

namespace zorv::updater {

namespace {

std::exception_ptr attempt(const std::function<void()>& step) {
  try {
    step();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

std::exception_ptr joined(std::exception_ptr cause, std::exception_ptr more) {
  return joinErrors({std::move(cause), std::move(more)});
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

SwapOutcome rollBack(const Plan& plan, const SwapSteps& steps, std::exception_ptr cause) {
  if (auto err = attempt(steps.stop_replacement)) {
    return {"failed", joined(cause, std::make_exception_ptr(wrap(
                                        "could not stop replacement; previous version retained at " + plan.backup, err)))};
  }
  if (exists(plan.target)) {
    std::string failed = joinPath(plan.directory, kFailedInstallation);
    if (auto err = attempt([&] { steps.rename(plan.target, failed); })) return {"failed", joined(cause, err)};
  }
  if (auto err = attempt([&] { steps.rename(plan.backup, plan.target); })) {
    return {"failed", joined(cause, std::make_exception_ptr(wrap("restore previous installation", err)))};
  }
  if (auto err = attempt(steps.launch)) {
    return {"failed", joined(cause, std::make_exception_ptr(wrap("restart previous installation", err)))};
  }
  return {"rolled_back", cause};
}

}  // namespace

void renameInstallation(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throw errnoError("rename", from);
}

void removeInstallation(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw PathError("remove", path, ec);
}

SwapOutcome replaceAndVerifyWithRename(const Plan& plan, const SwapSteps& steps) {
  // Until target is moved aside the installed bundle stays in place and is
  // started again.
  if (auto err = attempt([&] { steps.remove(plan.backup); })) return {"failed", joined(err, attempt(steps.launch))};
  if (auto err = attempt([&] { steps.rename(plan.target, plan.backup); })) {
    return {"failed", joined(err, attempt(steps.launch))};
  }
  if (auto err = attempt([&] { steps.rename(plan.staged, plan.target); })) return rollBack(plan, steps, err);
  if (auto err = attempt(steps.launch)) return rollBack(plan, steps, err);
  if (auto err = attempt(steps.verify)) return rollBack(plan, steps, err);
  return {"succeeded", nullptr};
}

void waitForReconnect(const Context& ctx, const fleetapi::Client& client, const Plan& plan, const Timings& t) {
  using Clock = Context::Clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(t.reconnect_limit);
  for (;;) {
    try {
      Context read = ctx.withTimeout(t.reconnect_read);
      protocol::Machine self = client.ownMachine(read, plan.machine_id);
      if (self.online && self.version == plan.version && self.update && self.update->id == plan.id &&
          self.update->state == "succeeded") {
        return;
      }
    } catch (const std::exception&) {
      // Not back yet; asked again after the pause.
    }
    ctx.throwIfDone();
    if (Clock::now() >= deadline) break;
    auto pause = std::min(std::chrono::duration_cast<Clock::duration>(t.reconnect_pause), deadline - Clock::now());
    if (!sleepFor(ctx, pause)) ctx.throwIfDone();
    if (Clock::now() >= deadline) break;
  }
  throw Error("replacement did not reconnect with the expected version within 90 seconds");
}

Plan readPlan(const std::string& path) {
  Plan plan = decodeJson<Plan>(readFile(path), "plan");
  bool valid = !plan.id.empty() && plan.pid > 1 && !plan.target.empty() && plan.target[0] == '/' &&
               dirName(cleanPath(path)) == plan.directory &&
               dirName(cleanPath(plan.staged)) == plan.directory &&
               plan.backup == plan.target + kBackupSuffix;
  if (!valid) throw Error("invalid update handoff plan");
  return plan;
}

void apply(const Plan& plan) {
  Logger logger(std::cerr, LogLevel::kInfo, LogFormat::kJson);
  const Timings t = timings();
  Context limit = Context().withTimeout(t.install_limit);
  fleetapi::MachineAccess access = fleetapi::machineAccess(plan.role, fleetapi::DaemonFirst::kNo);
  if (access.profile.device_id != plan.machine_id) throw Error("enrollment changed during update");

  auto report = [&](const std::string& state, const std::string& message) {
    try {
      reportFailure(access.client, plan.id, state, message, "installing", t.report_limit);
    } catch (...) {
      logger.error("update status report failed", {{"error", std::current_exception()}});
    }
  };
  try {
    verifyPackage(limit, plan.staged);
    protocol::Machine self = access.client.ownMachine(limit, plan.machine_id);
    if (!self.update || self.update->id != plan.id || self.update->state != "installing") {
      throw Error("update reservation no longer belongs to this installer");
    }
    logger.info("update replacement starting", {{"update_id", plan.id}, {"version", plan.version}});
    stopInstalled(limit, plan, t);
    SwapSteps steps{
        .launch = [&] { launchInstalled(plan, t); },
        .stop_replacement =
            [&] {
              // Its own limit: the roll back must stop the replacement even
              // when the installation's limit has passed.
              Context own = Context().withTimeout(t.stop_replacement_limit);
              stopReplacement(own, plan, t);
            },
        .verify = [&] { waitForReconnect(limit, access.client, plan, t); },
        .rename = renameInstallation,
        .remove = removeInstallation,
    };
    SwapOutcome outcome = replaceAndVerifyWithRename(plan, steps);
    // Once the installed bundle is settled the staged package, the program
    // copy and a failed installation are no longer needed; after a failure
    // they stay for whoever repairs it.
    auto discardStaging = [&] {
      try {
        removeInstallation(plan.directory);
      } catch (...) {
        logger.warn("update staging not removed", {{"update_id", plan.id}, {"error", std::current_exception()}});
      }
    };
    if (outcome.word == "rolled_back") {
      report("rolled_back", messageOf(outcome.error));
      logger.warn("previous version restored", {{"update_id", plan.id}, {"reason", outcome.error}});
      discardStaging();
      return;
    }
    if (outcome.error) std::rethrow_exception(outcome.error);
    logger.info("update verified after reconnect", {{"update_id", plan.id}, {"version", plan.version}});
    discardStaging();
  } catch (...) {
    auto err = std::current_exception();
    logger.error("update failed", {{"update_id", plan.id}, {"error", err}});
    report("failed", messageOf(err));
    throw;
  }
}

HelperOutcome handleHelper(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != kHelperMarker) return {};
  HelperOutcome out{.handled = true, .error = nullptr};
  try {
    if (args.size() != 3) throw Error("update helper needs a private plan");
    apply(readPlan(args[2]));
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace zorv::updater
