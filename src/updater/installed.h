// The installed menu-bar application and the platform steps of an update:
// where the bundle is, unpacking and verifying a new one, stopping
// processes only after proving what they run, and launching it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "updater/plan.h"

namespace zorv::updater {

inline constexpr const char* kAppExecutable = "Contents/MacOS/ZORV Parent";
inline constexpr const char* kBundledProgram = "Contents/Resources/zorv";

struct InstalledApp {
  std::string bundle;  // absolute, ends in ".app"
  pid_t app_pid = 0;   // the application, which started this daemon
};

// Where this program is installed, for role. Throws "updates require the
// installed ZORV Parent app" unless role is "parent" and the program,
// symbolic links resolved, is a bundle's Contents/Resources/zorv; "invalid
// parent app location" when that bundle's name does not end in ".app"; or
// the failure to find the running program.
InstalledApp installedTarget(std::string_view role);
// The same for a given program path and parent process.
InstalledApp installedTargetOf(std::string_view role, const std::string& program, pid_t parent);

// Checks the package (the archive rules, then the publisher's signature,
// both before anything is unpacked) and unpacks it into dir. Returns dir's
// "ZORV Parent.app", not checked for existence. Throws the archive or
// signature refusal, or "extract update: <cause>".
std::string stagePackage(const Context& ctx, const std::string& archive, const std::string& dir);

// Checks a staged bundle: the signed package it was unpacked from lies
// beside it and the bundle holds exactly that package's content
// ("Vantrel Developer ID verification: <cause>"), and the platform's policy
// accepts it: both executables are there and runnable
// ("release trust verification: <cause>").
void verifyPackage(const Context& ctx, const std::string& bundle);

// Stops process pid once its program path equals expected: SIGTERM, then up
// to t.stop_probes probes t.stop_probe_pause apart. A process the system
// says is gone counts as stopped without a signal. Throws "invalid app
// process ID", "process identity changed before update", the failure to
// read its identity, "app did not stop within 10 seconds", or ctx's error.
void stopPID(const Context& ctx, pid_t pid, const std::string& expected, const Timings& t);

// Stops the application, then the daemon, of plan. Throws as stopPID.
void stopInstalled(const Context& ctx, const Plan& plan, const Timings& t);

// Stops every process that runs one of the two executables inside plan's
// target, and nothing else. Throws the listing failure or stopPID's.
void stopReplacement(const Context& ctx, const Plan& plan, const Timings& t);

// Opens the application at plan's target, then runs its program's skill
// installation within t.skill_limit. Throws the start failure or
// "install skill: <cause>" with how the installation ended.
void launchInstalled(const Plan& plan, const Timings& t);

}  // namespace zorv::updater
