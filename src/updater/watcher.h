// The update watcher of the parent daemon: it notices an update that the
// relay queued for this machine, prepares it (release, verified download,
// unpacking and checks), waits until the relay lets it start, and hands it
// to the update helper, a detached copy of this program.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "fleetapi/client.h"
#include "fleetapi/machine_access.h"
#include "fleetstate/profile.h"
#include "protocol/inventory.h"
#include "updater/installed.h"
#include "updater/plan.h"
#include "updater/release.h"

namespace zorv::updater {

// A failed preparation, with the state the update record was left in
// ("queued" or "installing"). Its message is the cause's.
class PreparationError : public Error {
 public:
  PreparationError(std::string state, std::exception_ptr cause)
      : Error(messageOf(cause), cause), state_(std::move(state)) {}
  const std::string& state() const { return state_; }

 private:
  std::string state_;
};

// Tells the relay that update id ended as state ("failed" or "rolled_back")
// while the sender believed it expected_state. Runs under limit alone, so
// that it is sent even while the caller stops. Throws the request's failure.
void reportFailure(const fleetapi::Client& client, const std::string& id, const std::string& state,
                   const std::string& message, const std::string& expected_state, std::chrono::nanoseconds limit);

// What a preparation reaches outside itself.
struct PrepareSteps {
  std::function<InstalledApp()> locate;       // the installed application
  std::function<void(const Plan&)> hand_off;  // starts the update helper
  std::shared_ptr<const ReleaseHTTP> http;    // the feed and the downloads
  Timings timings;
};
// The steps of the running program for role.
PrepareSteps installedSteps(std::string_view role);

// One preparation of update, which the relay has queued. Refuses a record
// without a version ("update record has no version") or with an id that
// cannot name a file ("update id is not a plain file name") before anything
// else. On failure removes the staging directory and throws a
// PreparationError with the state reached.
void prepare(const Context& ctx, std::string_view role, const fleetapi::Client& client, const Logger& logger,
             const fleetstate::MachineProfile& profile, const protocol::UpdateStatus& update,
             const PrepareSteps& steps);

// Copies the running program into plan's directory, writes the plan file
// there and starts the copy as the update helper in a session of its own,
// its output appended to the update's log. Does not wait for it. Throws the
// copy, plan, log or start failure.
void startHelper(const Plan& plan);

// The watcher: returns at once unless this program is the parent's program
// inside the installed application; otherwise checks the own machine record
// every check interval and prepares each queued update, reporting a failed
// preparation as "failed", until ctx ends.
void watch(const Context& ctx, std::string_view role, const Logger& logger);
// The same with given steps and relay access (tests).
void watchWith(const Context& ctx, std::string_view role, const Logger& logger, const fleetapi::MachineAccess& access,
               const PrepareSteps& steps);

}  // namespace zorv::updater
