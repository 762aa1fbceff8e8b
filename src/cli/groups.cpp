// The "parent" and "client" command groups; each family adds its
// subcommands here.
#include "cli/commands.h"
#include "cli/enroll.h"

namespace zorv::cli {

std::unique_ptr<Command> newParentCommand() {
  auto group = std::make_unique<Command>("parent", "Enroll and run this controlling parent machine");
  group->add(newV12EnrollCommand("parent"));
  group->add(newV12ParentApproveCommand());
  group->add(newV12ParentRunCommand());
  group->add(newV12ParentStatusCommand());
  group->add(newV12MachinePauseCommand("parent", MachinePause::kPause));
  group->add(newV12MachinePauseCommand("parent", MachinePause::kResume));
  group->add(newV12ParentForgetCommand());
  return group;
}

std::unique_ptr<Command> newClientCommand() {
  auto group = std::make_unique<Command>("client", "Enroll and run this remotely controlled client machine");
  group->add(newV12EnrollCommand("client"));
  group->add(newV12ClientRunCommand());
  return group;
}

}  // namespace zorv::cli
