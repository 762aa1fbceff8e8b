#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/root.h"
#include "net/httpserver.h"
#include "parent/parent.h"

namespace zorv::cli {

std::unique_ptr<Command> newV12ParentRunCommand() {
  auto cmd = std::make_unique<Command>("run", "Run the foreground parent relay daemon");
  cmd->setArgs(arbitraryArgs());
  cmd->flags().addString("control-listen", std::string(parent::kDefaultControlListen),
                          "loopback parent control listener");
  // End-to-end tests see a lost client without waiting out the default period.
  cmd->flags()
      .addDuration("fleet-watch-period", parent::kFleetWatchPeriod,
                   "how often the relay's inventory is read while operations wait")
      .hidden();
  cmd->setCatchesSignals();
  cmd->setDaemon();
  cmd->setRun([](CommandContext& c) {
    Logger logger = newLogger(c.err, c.global);
    const std::string& listen = c.flags.getString("control-listen");
    parent::Options options;
    options.control_listen = listen;
    options.logger = logger;
    options.timing.fleet_watch_period = c.flags.getDuration("fleet-watch-period");
    // Printed once it is true: the relay this parent is enrolled with and the
    // address the control listener really has.
    std::string relay_url;
    if (!c.global.json) {
      options.on_started = [&c, &relay_url](const std::string& control_address) {
        c.out << fmt::format("ZORV parent running through {}; local control is {}\n", relay_url, control_address);
        c.out.flush();
      };
    }
    auto daemon = parent::Parent::New(std::move(options));
    relay_url = daemon->profile().url;
    try {
      daemon->run(c.ctx);
    } catch (const std::exception& e) {
      // Commands find the daemon through its runtime file, so any free port serves.
      if (!is<net::AddressInUse>(std::current_exception())) throw;
      throw Error(std::string(e.what()) + "; stop the program that holds it, or start the daemon on a free port: " +
                  "`zorv parent run --control-listen 127.0.0.1:0`");
    }
  });
  return cmd;
}

}  // namespace zorv::cli
