// Constructors of the top-level commands, in the order the root adds them
// (the table in root.cpp). Each family declares its constructor under its
// slot when it is built.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace zorv::cli {

// 1. parent: the group and its subcommands.
std::unique_ptr<Command> newParentCommand();
std::unique_ptr<Command> newV12ParentRunCommand();
std::unique_ptr<Command> newV12ParentStatusCommand();
enum class MachinePause { kPause, kResume };
// `pause` or `resume` of a role's new fleet operations.
std::unique_ptr<Command> newV12MachinePauseCommand(const std::string& role, MachinePause action);
std::unique_ptr<Command> newV12ParentForgetCommand();
// 2. client: the group and its subcommands.
std::unique_ptr<Command> newClientCommand();
std::unique_ptr<Command> newV12ClientRunCommand();
// 3-6. parents, clients, sessions, discover (cli/inventory.h)
std::unique_ptr<Command> newV12ParentsCommand();
std::unique_ptr<Command> newV12ClientsCommand();
std::unique_ptr<Command> newV12SessionsCommand();
std::unique_ptr<Command> newV12DiscoverCommand();
// 7. schema
std::unique_ptr<Command> newSchemaCommand();
// 8. update
std::unique_ptr<Command> newUpdateCommand();
// 9. session
std::unique_ptr<Command> newSessionCommand();
// 10. repo: the group with add, remove and include add|remove|list.
std::unique_ptr<Command> newRepoCommand();
// 11. repos
std::unique_ptr<Command> newReposCommand();
// 12. sync
std::unique_ptr<Command> newSyncCommand();
// 13. exec
std::unique_ptr<Command> newV12ExecCommand();
// 14. job
// 15-18. pull, push, deps, file (cli/files.h)
// 19. control
std::unique_ptr<Command> newControlCommand();
// 20. screen
std::unique_ptr<Command> newScreenCommand();
// 21. input
std::unique_ptr<Command> newInputCommand();
// 22. clipboard
std::unique_ptr<Command> newClipboardCommand();
// 23. ui
std::unique_ptr<Command> newUICommand();
// 24. forward
std::unique_ptr<Command> newForwardCommand();
// 25. tunnel: the start, its subcommands and the hidden entry points.
std::unique_ptr<Command> newTunnelCommand();
// 26. tunnels
std::unique_ptr<Command> newTunnelsCommand();
// 27. feedback: the group with list, show and report.
std::unique_ptr<Command> newFeedbackCommand();
// 28. operation
std::unique_ptr<Command> newOperationCommand();
// 29. skill: the group with show, export and install (cli/skill.h).
std::unique_ptr<Command> newSkillCommand();

}  // namespace zorv::cli
