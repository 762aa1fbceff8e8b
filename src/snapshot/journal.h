// The journal of an install transaction, and the recovery of transactions
// whose process died inside them. Before its first move a transaction
// writes into its backup folder what it is about to move; what then stands
// in the folder tells, path by path, which side of its move each path is on,
// so a later process can put the workspace back as its state file says.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "snapshot/fileops.h"

namespace zorv::snapshot {

// A transaction's backup folder, beside the workspace: this prefix and six
// random letters or digits. It holds the journal and, under
// kDisplacedFolder, the paths moved out of the workspace at their relative
// paths.
inline constexpr std::string_view kBackupPrefix = ".zorv-backup-";
inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::string_view kDisplacedFolder = "paths";
inline constexpr int64_t kJournalVersion = 1;

struct TransactionJournal {
  int64_t version = kJournalVersion;
  std::string destination;       // the workspace, absolute
  std::string state_path;        // its managed state file
  std::string base_snapshot_id;  // what the state file named before ("" when there was none)
  std::string snapshot_id;       // what it names once the transaction is done
  std::vector<std::string> backup;   // paths to move out of the workspace
  std::vector<std::string> install;  // the changed paths, moved in
  std::vector<std::string> absent;   // changed paths with nothing in their place
};

// Writes the journal into the backup folder through the atomic writer,
// synced to disk. Throws "write transaction journal: <cause>".
void writeJournal(const std::string& backup_dir, const TransactionJournal& journal);

// The backup folder's journal; nullopt when it has none that reads as one
// of this version (a folder left by an earlier version).
std::optional<TransactionJournal> readJournal(const std::string& backup_dir);

// Removes a backup folder: the displaced paths first and the journal last,
// so that a process that dies on the way leaves a folder that still says
// what it is. Returns whether the folder is gone.
bool discardBackup(const std::string& backup_dir);

// A transaction that died and could not be rolled back: its workspace holds
// parts of two versions and must not be used.
class UnfinishedTransaction : public Error {
 public:
  UnfinishedTransaction(const std::string& destination, const std::string& backup_dir, std::exception_ptr cause);
  const std::string& backupDir() const { return backup_dir_; }

 private:
  std::string backup_dir_;
};

struct Recovery {
  std::vector<std::string> rolled_back;  // backup folders of transactions undone
  std::vector<std::string> completed;    // of transactions that had saved their state: the folder went
  std::vector<std::string> discarded;    // of transactions that died before their journal: nothing had moved
  std::vector<std::string> unknown;      // without a journal, left by an earlier version: left alone
  // One UnfinishedTransaction per transaction that could not be rolled back;
  // its folder stays, so the next recovery tries again.
  std::vector<std::exception_ptr> failures;
};

// Finds the install transactions that died in dir, the folder that holds
// workspaces (never those of this process that still run), and rolls each
// back: installed paths removed, displaced paths moved back, the state file
// untouched. With a destination only that workspace's are rolled back, and
// folders without a journal are not reported. Never throws; recoveries of
// several threads run one at a time.
Recovery recoverTransactions(const std::string& dir, const std::string& destination = "");
Recovery recoverTransactions(const std::string& dir, const std::string& destination, FileOps& ops);

}  // namespace zorv::snapshot
