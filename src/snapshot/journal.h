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
#include <functional>
#include <map>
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
// Where a rollback moves a node of the workspace to look at it before it
// removes it, so that nothing written to the path meanwhile is removed:
// straight into the backup folder, named with this prefix and the node's
// place in the journal's install list, in decimal without leading zeros (an
// entry named otherwise is not the rollback's). A rename into a folder that
// exists takes no new space, so a rollback finishes on a full disk.
inline constexpr std::string_view kTakenPrefix = "taken-";
// Where an earlier build moved it: into this folder, at its path.
inline constexpr std::string_view kTakenFolder = "taken";
// The journal's name once its transaction has ended either way: a folder
// with it never rolls anything back and is only removed.
inline constexpr std::string_view kRetiredName = "journal.retired";
// Where a rollback by a journal of an earlier version, which does not say
// what the sync wrote, moves what stands where the sync put something:
// this prefix, the workspace's tag, "-" and six letters or digits.
inline constexpr std::string_view kKeptPrefix = ".zorv-kept-";
// Version 1, written by an earlier version, names only paths; version 2
// written before the file's sha256 was recorded for every file may lack it.
inline constexpr int64_t kJournalVersion = 2;

// What a transaction puts at one changed path.
struct InstalledNode {
  std::string path;
  std::string type;  // "file" or "symlink"; "" when the journal does not say
  int64_t size = 0;  // of a file
  // What a file holds: a file is the transaction's exactly when it holds
  // these bytes, whatever its inode or times. "" in a journal of an
  // earlier version.
  std::string sha256;
  std::string target;  // of a link
};

struct TransactionJournal {
  int64_t version = kJournalVersion;
  std::string destination;       // the workspace, absolute
  std::string state_path;        // its managed state file
  // What the caller says the workspace is (ApplyOptions::owner), so that a
  // later process can tell which state file is the workspace's; empty when
  // it said nothing.
  std::map<std::string, std::string> owner;
  std::string base_snapshot_id;  // what the state file named before ("" when there was none)
  std::string snapshot_id;       // what it names once the transaction is done
  std::vector<std::string> backup;     // paths to move out of the workspace
  std::vector<InstalledNode> install;  // the changed paths, moved in
  std::vector<std::string> folders;    // folders of changed paths that the transaction makes
  // Whether the backup's copies of the workspace's folders carry those
  // folders' modes ("folder_modes", omitted when false): an earlier build
  // made them 0755.
  bool folder_modes = false;
};

// The state file that a journal of the workspace may name: the caller's own
// managed state of that workspace. nullopt when the caller cannot tell from
// the journal: its folder is then left to a use of the workspace that can.
// Throws to refuse the journal.
using StatePathOf = std::function<std::optional<std::string>(const TransactionJournal&)>;

// Writes the journal into the backup folder through the atomic writer, then
// syncs the folder and its parent, so that the whole journal is on the disk
// before the first move. Throws "write transaction journal: <cause>".
void writeJournal(const std::string& backup_dir, const TransactionJournal& journal);

// The backup folder's journal; nullopt when it has none. Throws "read
// transaction journal <path>: <cause>" when it cannot be read or is not a
// journal of a version this program knows.
std::optional<TransactionJournal> readJournal(const std::string& backup_dir);

// Puts the workspace back as the journal's transaction found it, as far as
// it got; backup_dir is its folder. A file at a changed path is the
// transaction's only when it holds what the transaction installed; each is
// moved into the folder (kTakenPrefix), looked at there and only then
// removed, so that a file put at the path meanwhile is never removed. What
// a rollback that died had moved there is settled first: the
// transaction's own node goes, anything else goes back whole. A node of
// the user's where nothing was, or where the displaced path must come
// back, refuses the rollback (UserFileKept) before anything changes.
// Otherwise the transaction's nodes and the folders it made that are now
// empty go, the displaced paths move back, and the first failure is thrown
// at the end. It only renames and removes: a folder that the backup
// removed comes back whole from the backup folder, with the mode that the
// backup gave its copy there, so a full disk does not stop it; one that the
// sync made anew in its place gets that mode. A journal that does not say
// what the transaction installed moves what stands where it put something
// into a folder named with kKeptPrefix beside the workspace, whose path it
// returns ("" for none).
std::string rollBack(FileOps& ops, const TransactionJournal& journal, const std::string& backup_dir);

// A node the rollback found at a changed path that the sync did not write.
class UserFileKept : public Error {
 public:
  // where: the node's place now, when it could not go back to the path in
  // the workspace ("" when it stands there).
  explicit UserFileKept(const std::string& path, const std::string& where = "");
  const std::string& path() const { return path_; }
  const std::string& where() const { return where_; }

 private:
  std::string path_;
  std::string where_;
};

// Ends a transaction's journal for good, once the transaction has ended
// either way: it is renamed to kRetiredName and the rename synced, so that
// it never rolls anything back again. Throws "retire transaction journal
// <path>: <cause>" when the journal stays.
void retireJournal(FileOps& ops, const std::string& backup_dir);

// Removes a folder whose journal is retired (or that never had one).
// Throws "remove backup folder <path> of an ended sync: <cause>"; what stays
// is removed by a later recovery.
void removeRetired(FileOps& ops, const std::string& backup_dir);

// A transaction that died and was not rolled back, or whose folder stays:
// its workspace must not be used until a recovery finishes.
class UnfinishedTransaction : public Error {
 public:
  // The rollback could not finish, for cause.
  UnfinishedTransaction(const std::string& destination, const std::string& backup_dir, std::exception_ptr cause);
  // The journal cannot be read or believed, for cause: no version of this
  // program finishes its rollback.
  static UnfinishedTransaction untrusted(const std::string& destination, const std::string& backup_dir,
                                         std::exception_ptr cause);
  // The transaction ended (finished, or rolled back), but its journal could
  // not be retired, for cause.
  static UnfinishedTransaction folderKept(const std::string& destination, const std::string& backup_dir,
                                          std::exception_ptr cause);
  // The transaction's own step failed (failure), and then its rollback
  // could not finish, or (rolled_back) its journal could not be retired,
  // for cause. Says the failure first, which stays reachable as the cause.
  static UnfinishedTransaction afterFailure(std::exception_ptr failure, const std::string& backup_dir,
                                            std::exception_ptr cause, bool rolled_back);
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
  // Of transactions whose journal does not say which state file is the
  // workspace's: left to the workspace's next use.
  std::vector<std::string> unverified;
  // Folders beside the workspace where a rollback kept what it could not
  // tell from the sync's own (kKeptPrefix).
  std::vector<std::string> kept_aside;
  // One per folder of an ended transaction (retired, never to roll back)
  // that could not be removed; the next recovery tries again.
  std::vector<std::exception_ptr> leftovers;
  // One UnfinishedTransaction per transaction that could not be rolled back
  // (its journal unreadable or untrue included); its folder stays, so the
  // next recovery tries again.
  std::vector<std::exception_ptr> failures;
};

// Rolls back the transactions that died in the workspace dest (absolute),
// unless another holder has its lock: a workspace in use is left alone
// (and nothing is reported). A journal is believed only when it names the
// state file state_of gives. A transaction is completed only when that file
// names its snapshot; every other one is rolled back, the state file
// untouched. Folders of ended transactions are removed. Never throws.
Recovery recoverWorkspace(const std::string& dest, const StatePathOf& state_of);
// The same under the workspace's lock, which the caller holds; while a
// folder is looked at, commands wait at the tree gate (workdirs.h).
Recovery recoverWorkspace(const std::string& dest, const WorkspaceLock& held, FileOps& ops,
                          const StatePathOf& state_of);

// The same for every workspace with a backup folder in dir, the folder that
// holds workspaces, each under its own lock. Folders of an earlier version
// are tied to a workspace by their journal; those that no workspace beside
// them owns are reported as unknown and left alone.
Recovery recoverTransactions(const std::string& dir, const StatePathOf& state_of);

// Whether a backup folder of the workspace dest (absolute) that may still
// roll back stands beside it (one whose journal is retired never does),
// which a recovery must look at before the tree is known to be whole: one
// listing of the folder that holds it. Takes no lock; never throws.
bool hasBackupFolder(const std::string& dest);

}  // namespace zorv::snapshot
