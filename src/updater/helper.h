// The update helper: a copy of the program that the watcher starts,
// detached, with a private first argument and the plan file. It stops the
// application and its daemon, swaps the bundles by renames, relaunches, and
// waits for the new version to reconnect; a failure once the previous
// bundle was moved aside rolls back to it.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "fleetapi/client.h"
#include "updater/plan.h"

namespace zorv::updater {

// The private first argument that marks the process as the update helper.
inline constexpr const char* kHelperMarker = "__zorv_update_helper";

struct HelperOutcome {
  bool handled = false;      // the process was the update helper
  std::exception_ptr error;  // its failure, when handled
};

// Takes the whole process argument list (program path first). Not handled
// unless args[1] is the helper marker; then exactly three arguments are
// needed ("update helper needs a private plan"), the plan is read and
// checked, and the update applied.
HelperOutcome handleHelper(const std::vector<std::string>& args);

// The plan at path. Throws the read or decoding failure, or "invalid update
// handoff plan" for a plan that does not hold together: no id, a pid of 1
// or less, a relative target, a plan file or staged bundle outside its
// directory, or a backup other than target + ".previous".
Plan readPlan(const std::string& path);

// Installs the plan's staged bundle. Throws the failure (reported "failed"
// where the relay can be told); a completed roll back is reported
// "rolled_back" and is no failure.
void apply(const Plan& plan);

// The steps of the swap, given so that each can fail on purpose.
struct SwapSteps {
  std::function<void()> launch;            // opens whatever is at target
  std::function<void()> stop_replacement;  // stops what runs from target
  std::function<void()> verify;            // the replacement reconnected
  std::function<void(const std::string&, const std::string&)> rename;
  std::function<void(const std::string&)> remove;  // removes a tree
};
struct SwapOutcome {
  std::string word;  // "succeeded", "failed" or "rolled_back"
  std::exception_ptr error;
};
// The swap and its roll back; never throws. "failed" leaves target holding
// the previous bundle (relaunched), or, when the roll back itself failed,
// the previous bundle at backup; "rolled_back" carries the cause.
SwapOutcome replaceAndVerifyWithRename(const Plan& plan, const SwapSteps& steps);

// One rename of a bundle directory. Throws PathError.
void renameInstallation(const std::string& from, const std::string& to);
// Removes a tree; nothing there is no failure. Throws PathError.
void removeInstallation(const std::string& path);

// Waits until the relay shows plan's machine online with plan's version and
// its update "succeeded". Throws ctx's error or "replacement did not
// reconnect with the expected version within 90 seconds".
void waitForReconnect(const Context& ctx, const fleetapi::Client& client, const Plan& plan, const Timings& t);

}  // namespace zorv::updater
