#include <iostream>
#include <limits>

#include "agent/agent.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "remoteexec/process.h"

namespace zorv::cli {

std::unique_ptr<Command> newV12ClientRunCommand() {
  auto cmd = std::make_unique<Command>("run", "Run the foreground fleet client agent");
  cmd->set_args(NoArgs());
  cmd->flags().add_int("max-jobs", 4, "maximum concurrent commands and jobs");
  cmd->flags().add_int64("max-snapshot-bytes", snapshot::kDefaultMaxSnapshotBytes,
                         "largest expanded size of a synced snapshot, in bytes");
  cmd->flags().add_string_slice("tag", {}, "machine scheduling tag (repeatable)");
  cmd->flags().add_bool("disable-screen", false, "disable screen capture");
  cmd->flags().add_bool("disable-input", false, "disable mouse and keyboard input");
  cmd->flags().add_bool("disable-clipboard", false, "disable clipboard access");
  cmd->flags().add_bool("disable-ui", false, "disable Windows UI Automation");
  // End-to-end tests reach the log cap without writing 64 MiB.
  cmd->flags().add_int64("job-log-limit", 0, "cap of each retained job log in bytes; 0 keeps 64 MiB").hidden();
  cmd->set_catches_signals();
  cmd->set_run([](CommandContext& c) {
    Logger logger = newLogger(c.err, c.global);
    agent::FleetOptions options;
    // Narrowing would turn 4294967297 into 1 slot.
    std::int64_t max_jobs = c.flags.get_int("max-jobs");
    if (max_jobs < std::numeric_limits<int>::min() || max_jobs > std::numeric_limits<int>::max()) {
      throw errorf("--max-jobs {} is out of range; use at most {}", max_jobs, std::numeric_limits<int>::max());
    }
    options.MaxJobs = static_cast<int>(max_jobs);
    options.MaxSnapshotBytes = c.flags.get_int("max-snapshot-bytes");
    if (options.MaxSnapshotBytes < 1) {
      throw errorf("--max-snapshot-bytes {} is out of range; give a positive number of bytes", options.MaxSnapshotBytes);
    }
    options.Tags = c.flags.get_strings("tag");
    options.DisableScreen = c.flags.get_bool("disable-screen");
    options.DisableInput = c.flags.get_bool("disable-input");
    options.DisableClipboard = c.flags.get_bool("disable-clipboard");
    options.DisableUI = c.flags.get_bool("disable-ui");
    options.JobLogLimit = c.flags.get_int("job-log-limit");
    options.logger = logger;
    auto a = agent::Agent::NewFleet(options);
    // Orphans of stopped commands come back to the agent, which reaps them,
    // so a stopped tree can be told apart from a live one.
    try {
      remoteexec::BecomeSubreaper();
    } catch (...) {
      logger.warn("child subreaper unavailable", {{"error", std::current_exception()}});
    }
    if (!c.global.json) {
      c.out << "ZORV client is online. Its full user-level machine capabilities are available to the parent "
               "holding its claim.\n";
      c.out.flush();
    }
    a->Run(c.ctx);
  });
  return cmd;
}

}  // namespace zorv::cli
