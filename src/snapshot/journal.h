// The journal of an install transaction, its rollback, and the recovery of
// transactions whose process died inside them. Before its first move a
// transaction writes into its backup folder what it is about to move and
// what it puts at each changed path; what then stands in the workspace and
// in the folder tells, path by path, which side of its move each path is on.
// The rollback undoes only what is exactly what the transaction put there:
// anything else is the user's and is never removed.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "snapshot/fileops.h"
#include "snapshot/workdirs.h"

namespace zorv::snapshot {

// A transaction's backup folder, beside the workspace: this prefix, the
// workspace's tag (workdirs.h), "-" and six random letters or digits. It
// holds the journal and, under kDisplacedFolder, the paths moved out of the
// workspace at their relative paths.
inline constexpr std::string_view kBackupPrefix = ".zorv-backup-";
inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::string_view kDisplacedFolder = "paths";
// Version 1, written by an earlier version, does not say what was
// installed: its rollback keeps whatever stands at a changed path.
inline constexpr int64_t kJournalVersion = 2;

// What a transaction puts at one changed path.
struct InstalledNode {
  std::string path;
  std::string type;  // "file" or "symlink"; "" when the journal does not say
  int64_t size = 0;  // of a file
  // The staged file's inode and modification time, when it was written
  // before the journal's stamp, so that any later write to it moves its
  // modification time; 0 otherwise.
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  std::string sha256;  // of a file without inode and time: what it holds
  std::string target;  // of a link
};

struct TransactionJournal {
  int64_t version = kJournalVersion;
  std::string destination;       // the workspace, absolute
  std::string state_path;        // its managed state file
  std::string base_snapshot_id;  // what the state file named before ("" when there was none)
  std::string snapshot_id;       // what it names once the transaction is done
  std::vector<std::string> backup;     // paths to move out of the workspace
  std::vector<InstalledNode> install;  // the changed paths, moved in
  std::vector<std::string> folders;    // folders of changed paths that the transaction makes
};

// Writes the journal into the backup folder through the atomic writer, then
// syncs the folder and its parent, so that the whole journal is on the disk
// before the first move. Throws "write transaction journal: <cause>".
void writeJournal(const std::string& backup_dir, const TransactionJournal& journal);

// The backup folder's journal; nullopt when it has none. Throws "read
// transaction journal <path>: <cause>" when it cannot be read or is not a
// journal of a version this program knows.
std::optional<TransactionJournal> readJournal(const std::string& backup_dir);

// Puts the workspace back as the journal's transaction found it, as far as
// it got; displaced is where its displaced paths are. A node at a changed
// path that is not what the transaction put there is the user's: then
// nothing is changed, and "remove <path>: it holds what the sync did not
// install" is thrown. Otherwise the transaction's nodes and the folders it
// made that are now empty go, the displaced paths move back, and the first
// failure is thrown at the end.
void rollBack(FileOps& ops, const TransactionJournal& journal, const std::string& displaced);

// Removes a backup folder: the displaced paths first and the journal last,
// so that a process that dies on the way leaves a folder that still says
// what it is. Throws the removal's PathError.
void discardBackup(const std::string& backup_dir);

// A transaction that died and was not rolled back, or whose folder stays:
// its workspace must not be used until a recovery finishes.
class UnfinishedTransaction : public Error {
 public:
  // The rollback could not finish, for cause.
  UnfinishedTransaction(const std::string& destination, const std::string& backup_dir, std::exception_ptr cause);
  // The rollback finished but its folder could not be removed, for cause.
  static UnfinishedTransaction folderKept(const std::string& destination, const std::string& backup_dir,
                                          std::exception_ptr cause);
  const std::string& backupDir() const { return backup_dir_; }

 private:
  UnfinishedTransaction(std::string message, std::exception_ptr cause, std::string backup_dir);
  std::string backup_dir_;
};

struct Recovery {
  std::vector<std::string> rolled_back;  // backup folders of transactions undone
  std::vector<std::string> completed;    // of transactions whose state names their snapshot: the folder went
  std::vector<std::string> discarded;    // of transactions that died before their journal: nothing had moved
  std::vector<std::string> unknown;      // not tied to a workspace beside them: left alone
  // One UnfinishedTransaction per transaction that could not be rolled back
  // (its journal unreadable or untrue included); its folder stays, so the
  // next recovery tries again.
  std::vector<std::exception_ptr> failures;
};

// Rolls back the transactions that died in the workspace dest (absolute),
// unless another holder has its lock: a workspace in use is left alone
// (and nothing is reported). A transaction is completed only when the state
// file names its snapshot; every other one is rolled back, the state file
// untouched. Never throws.
Recovery recoverWorkspace(const std::string& dest);
// The same under the workspace's lock, which the caller holds; while a
// folder is looked at, commands wait at the tree gate (workdirs.h).
Recovery recoverWorkspace(const std::string& dest, const WorkspaceLock& held, FileOps& ops);

// The same for every workspace with a backup folder in dir, the folder that
// holds workspaces, each under its own lock. Folders of an earlier version
// are tied to a workspace by their journal; those that no workspace beside
// them owns are reported as unknown and left alone.
Recovery recoverTransactions(const std::string& dir);

// Whether a backup folder of the workspace dest (absolute) stands beside it,
// which a recovery must look at before the tree is known to be whole: one
// listing of the folder that holds it. Takes no lock; never throws.
bool hasBackupFolder(const std::string& dest);

}  // namespace zorv::snapshot
