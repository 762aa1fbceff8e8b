// What an apply keeps beside a workspace: its staging and backup folders,
// named after the workspace, the workspace's lock and its tree gate. A
// process holds the lock from before it stages a snapshot until its
// transaction's folder is gone, and while it recovers the workspace, so no
// other process (another agent of the same user included) applies to, rolls
// back or clears up after a workspace that is in use. The gate is narrower:
// an install or a rollback holds it alone while it changes the tree, and a
// command holds it beside others while it starts, so that a command starts
// in a whole tree without ever waiting for a sync's download.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/fd.h"

namespace zorv::snapshot {

// The lock file of a workspace: this prefix and the workspace's tag.
inline constexpr std::string_view kLockPrefix = ".zorv-lock-";
// The tree gate's file: this prefix and the workspace's tag.
inline constexpr std::string_view kGatePrefix = ".zorv-gate-";
// How long a command waits to start in a workspace that an install or a
// rollback is changing. Most take about a second; this is long enough for
// the rollback of a large sync, which reads every file it installed, on a
// loaded machine.
inline constexpr std::chrono::minutes kTreeWaitBound{5};

// What ties a folder or lock beside the workspace dest (absolute) to it: its
// last name, or the SHA-256 of a name too long to fit in another name.
std::string workspaceTag(const std::string& dest);

// The name a work folder of dest starts with: prefix, its tag and "-"; six
// random letters or digits end it.
std::string workFolderPrefix(std::string_view prefix, const std::string& dest);

// The tag of the work folder name prefix + tag + "-" + six letters or
// digits; "" for prefix + six letters or digits, as an earlier version
// named its folders without one; nullopt for any other name.
std::optional<std::string> workFolderTag(std::string_view name, std::string_view prefix);

// What holds a workspace's lock, as its holder notes it in the lock file.
enum class LockHolder { kSync, kRecovery };

class WorkspaceLock {
 public:
  // Takes the lock of the workspace with this tag in dir for holder,
  // without waiting: nullopt while anyone else holds it, another holder in
  // this process included. The lock file is made (mode 0600) when missing.
  // Throws PathError when it cannot be opened or locked for another reason.
  static std::optional<WorkspaceLock> tryTake(const std::string& dir, const std::string& tag, LockHolder holder);
  // The same, waiting while another holds it until deadline (nullopt then).
  // Throws as tryTake, and Canceled when ctx ends first.
  static std::optional<WorkspaceLock> take(const std::string& dir, const std::string& tag, LockHolder holder,
                                           Context::Clock::time_point deadline, const Context& ctx);
  // What holds that lock now, as its holder noted it; nullopt when nothing
  // says (no holder, or one that has only just taken it).
  static std::optional<LockHolder> holder(const std::string& dir, const std::string& tag);
  // Whether anyone ever took that lock: its file stands in dir. Never throws.
  static bool everTaken(const std::string& dir, const std::string& tag);

  WorkspaceLock(WorkspaceLock&&) = default;
  WorkspaceLock& operator=(WorkspaceLock&& other) noexcept;
  // Clears the note, then lets go.
  ~WorkspaceLock() { letGo(); }

 private:
  explicit WorkspaceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void letGo() noexcept;
  UniqueFd fd_;
};

// The workspace dest's lock; as tryTake.
std::optional<WorkspaceLock> tryLockWorkspace(const std::string& dest, LockHolder holder);

// A hold on the tree gate of a workspace; an empty one holds nothing.
class TreeHold {
 public:
  TreeHold() = default;
  // Holds the gate of the workspace dest (absolute) alone, once the commands
  // that are starting in it have started. The caller holds the workspace's
  // lock, so only one process changes the tree at a time. Throws PathError.
  static TreeHold change(const std::string& dest);
  // Holds it beside the other starts: tries at once, then waits while an
  // install or a rollback holds it, until deadline (nullopt then). Throws
  // PathError, and Canceled when ctx ends first.
  static std::optional<TreeHold> enter(const std::string& dest, Context::Clock::time_point deadline,
                                       const Context& ctx);

  TreeHold(TreeHold&&) = default;
  TreeHold& operator=(TreeHold&& other) noexcept;
  ~TreeHold() { letGo(); }

 private:
  explicit TreeHold(UniqueFd fd) : fd_(std::move(fd)) {}
  // Unlocks before closing: a process forked meanwhile shares the open
  // file until it runs its program.
  void letGo() noexcept;
  UniqueFd fd_;
};

}  // namespace zorv::snapshot
