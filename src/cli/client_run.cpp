#include <iostream>
#include <limits>

#include "agent/agent.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "core/reaper.h"
#include "remoteexec/tree.h"

namespace zorv::cli {

std::unique_ptr<Command> newV12ClientRunCommand() {
  auto cmd = std::make_unique<Command>("run", "Run the foreground fleet client agent");
  cmd->setArgs(noArgs());
  cmd->flags().addInt("max-jobs", 4, "maximum concurrent commands and jobs");
  cmd->flags().addInt64("max-snapshot-bytes", snapshot::kDefaultMaxSnapshotBytes,
                         "largest expanded size of a synced snapshot, in bytes");
  cmd->flags().addStringSlice("tag", {}, "machine scheduling tag (repeatable)");
  cmd->flags().addBool("disable-screen", false, "disable screen capture");
  cmd->flags().addBool("disable-input", false, "disable mouse and keyboard input");
  cmd->flags().addBool("disable-clipboard", false, "disable clipboard access");
  cmd->flags().addBool("disable-ui", false, "disable Windows UI Automation");
  // End-to-end tests reach the log cap without writing 64 MiB.
  cmd->flags().addInt64("job-log-limit", 0, "cap of each retained job log in bytes; 0 keeps 64 MiB").hidden();
  // End-to-end tests reach the bound of a slow forwarded service quickly.
  cmd->flags()
      .addInt64("forward-queue-bytes", 0, "bytes that may wait for one forwarded service; 0 keeps 128 MiB")
      .hidden();
  // End-to-end tests reach the write limit of a stalled forwarded service quickly.
  cmd->flags()
      .addDuration("forward-write-timeout", agent::kForwardWriteTimeout,
                   "how long one write to a forwarded service may take")
      .hidden();
  cmd->flags().addString("sync-apply-hold", "", "while this file exists, a sync waits before it applies").hidden();
  cmd->setCatchesSignals();
  cmd->setDaemon();
  cmd->setRun([](CommandContext& c) {
    // An agent started from a claim's command or job carries that claim's
    // marks; what it starts later is neither that claim's nor that job's.
    ::unsetenv(remoteexec::kSessionMarkVariable);
    ::unsetenv(remoteexec::kJobMarkVariable);
    Logger logger = newLogger(c.err, c.global);
    agent::FleetOptions options;
    // Narrowing would turn 4294967297 into 1 slot.
    std::int64_t max_jobs = c.flags.getInt("max-jobs");
    if (max_jobs < std::numeric_limits<int>::min() || max_jobs > std::numeric_limits<int>::max()) {
      throw errorf("--max-jobs {} is out of range; use at most {}", max_jobs, std::numeric_limits<int>::max());
    }
    options.max_jobs = static_cast<int>(max_jobs);
    options.max_snapshot_bytes = c.flags.getInt("max-snapshot-bytes");
    if (options.max_snapshot_bytes < 1) {
      throw errorf("--max-snapshot-bytes {} is out of range; give a positive number of bytes", options.max_snapshot_bytes);
    }
    options.tags = c.flags.getStrings("tag");
    options.disable_screen = c.flags.getBool("disable-screen");
    options.disable_input = c.flags.getBool("disable-input");
    options.disable_clipboard = c.flags.getBool("disable-clipboard");
    options.disable_ui = c.flags.getBool("disable-ui");
    options.job_log_limit = c.flags.getInt("job-log-limit");
    options.forward_queue_bytes = c.flags.getInt("forward-queue-bytes");
    options.forward_write_timeout = c.flags.getDuration("forward-write-timeout");
    options.sync_apply_hold = c.flags.getString("sync-apply-hold");
    options.logger = logger;
    auto a = agent::Agent::newFleet(options);
    // Orphans of stopped commands come back to the agent, which reaps them,
    // so a stopped tree can be told apart from a live one.
    try {
      becomeSubreaper();
    } catch (...) {
      logger.warn("child subreaper unavailable", {{"error", std::current_exception()}});
    }
    if (!c.global.json) {
      c.out << "ZORV client is online. Its full user-level machine capabilities are available to the parent "
               "holding its claim.\n";
      c.out.flush();
    }
    a->run(c.ctx);
  });
  return cmd;
}

}  // namespace zorv::cli
