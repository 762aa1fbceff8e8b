// What an apply keeps beside a workspace: its staging and backup folders,
// named after the workspace, and the workspace's lock. A process holds the
// lock from before it stages a snapshot until its transaction's folder is
// gone, and while it recovers the workspace, so no other process (another
// agent of the same user included) applies to, rolls back or clears up
// after a workspace that is in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace zorv::snapshot {

// The lock file of a workspace: this prefix and the workspace's tag.
inline constexpr std::string_view kLockPrefix = ".zorv-lock-";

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

class WorkspaceLock {
 public:
  // Takes the lock of the workspace with this tag in dir, without waiting:
  // nullopt while anyone else holds it, another holder in this process
  // included. The lock file is made (mode 0600) when missing. Throws
  // PathError when it cannot be opened or locked for another reason.
  static std::optional<WorkspaceLock> tryTake(const std::string& dir, const std::string& tag);

 private:
  explicit WorkspaceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The workspace dest's lock; as tryTake.
std::optional<WorkspaceLock> tryLockWorkspace(const std::string& dest);

}  // namespace zorv::snapshot
