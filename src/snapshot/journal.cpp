#include "snapshot/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/install.h"
#include "snapshot/workdirs.h"
#include "state/state.h"

namespace zorv::snapshot {

namespace {

namespace fs = std::filesystem;

void writePaths(JsonTextWriter& w, std::string_view key, const std::vector<std::string>& paths) {
  w.key(key).beginArray();
  for (const auto& p : paths) w.string(p);
  w.endArray();
}

// Written straight out: the journal of a large full sync lists every path
// twice.
std::string encodeJournal(const TransactionJournal& j) {
  size_t room = 256 + j.destination.size() + j.state_path.size();
  for (const auto* list : {&j.backup, &j.install, &j.absent}) {
    for (const auto& p : *list) room += p.size() + 8;
  }
  std::string out;
  out.reserve(room);
  JsonTextWriter w(out, true);
  w.beginObject();
  w.key("version").integer(j.version);
  w.key("destination").string(j.destination);
  w.key("state_path").string(j.state_path);
  w.key("base_snapshot_id").string(j.base_snapshot_id);
  w.key("snapshot_id").string(j.snapshot_id);
  writePaths(w, "backup", j.backup);
  writePaths(w, "install", j.install);
  writePaths(w, "absent", j.absent);
  w.endObject();
  out += '\n';
  return out;
}

std::string normalDestination(const std::string& path) {
  std::string clean = fs::path(path).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Whether the folder holds nothing but what a journal write that never
// finished leaves: a transaction dies so before its first move.
bool nothingMoved(const std::string& backup_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(backup_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!startsWith(it->path().filename().string(), state::kTempStatePrefix)) return false;
  }
  return !ec;
}

// Moves what the journal's transaction did back, as far as it got: what
// stands in the backup folder says which paths it had moved out. Every step
// is tried; the first failure is thrown at the end.
void rollBack(FileOps& ops, const TransactionJournal& j, const std::string& displaced) {
  const std::string& dest = j.destination;
  std::unordered_set<std::string_view> backed(j.backup.begin(), j.backup.end());
  std::unordered_set<std::string_view> absent(j.absent.begin(), j.absent.end());
  std::exception_ptr first;
  auto attempt = [&](const std::string& what, auto&& f) {
    try {
      f();
    } catch (...) {
      if (!first) first = std::make_exception_ptr(wrap(what, std::current_exception()));
    }
  };
  for (auto it = j.install.rbegin(); it != j.install.rend(); ++it) {
    const std::string& p = *it;
    attempt("remove installed path " + quote(p), [&] {
      NodeInfo here = ops.lstat(dest, p);
      // A changed path is never installed as a directory.
      if (here.kind == NodeKind::kMissing || here.kind == NodeKind::kDirectory) return;
      // With nothing there before, or a directory that the install replaced,
      // what stands there now was installed; a displaced path was replaced
      // only once it was moved out.
      bool installed = absent.contains(p) || !backed.contains(p) || ops.lstat(displaced, p).kind != NodeKind::kMissing;
      if (!installed) return;
      ops.unlink(dest, p);
      cleanupEmptyParents(ops, dest, splitParent(p).first);
    });
  }
  std::vector<std::string> restore = j.backup;
  std::stable_sort(restore.begin(), restore.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  for (const auto& b : restore) {
    attempt("restore " + quote(b), [&] {
      if (ops.lstat(displaced, b).kind == NodeKind::kMissing) return;  // never moved out, or back already
      if (ops.lstat(dest, b).kind != NodeKind::kMissing) throw Error("another path stands in its place");
      ops.mkdirAll(dest, splitParent(b).first, 0755);
      ops.rename(displaced, b, dest, b);
    });
  }
  if (first) std::rethrow_exception(first);
}

std::mutex& recoveryMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void writeJournal(const std::string& backup_dir, const TransactionJournal& journal) {
  try {
    state::replaceFileContent(state::currentFileOps(), joinPath(backup_dir, kJournalName), encodeJournal(journal),
                              state::kPrivateFileMode, state::kTempStatePrefix, false);
  } catch (...) {
    throw wrap("write transaction journal", std::current_exception());
  }
}

std::optional<TransactionJournal> readJournal(const std::string& backup_dir) {
  try {
    Json j = parseJson(readFile(joinPath(backup_dir, kJournalName)));
    TransactionJournal out;
    JsonReader(j, "transactionJournal")
        .get("version", out.version)
        .get("destination", out.destination)
        .get("state_path", out.state_path)
        .get("base_snapshot_id", out.base_snapshot_id)
        .get("snapshot_id", out.snapshot_id)
        .get("backup", out.backup)
        .get("install", out.install)
        .get("absent", out.absent);
    if (out.version != kJournalVersion || out.destination.empty() || out.snapshot_id.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

bool discardBackup(const std::string& backup_dir) {
  std::error_code ec;
  fs::remove_all(joinPath(backup_dir, kDisplacedFolder), ec);
  if (ec) return false;
  fs::remove(joinPath(backup_dir, kJournalName), ec);
  if (ec) return false;
  fs::remove_all(backup_dir, ec);
  return !ec;
}

UnfinishedTransaction::UnfinishedTransaction(const std::string& destination, const std::string& backup_dir,
                                             std::exception_ptr cause)
    : Error("an interrupted sync of workspace " + quote(destination) + " could not be rolled back: " +
                messageOf(cause) + "; the files it displaced are kept in " + quote(backup_dir) +
                "; clear the cause and run the command again to retry the rollback",
            cause),
      backup_dir_(backup_dir) {}

Recovery recoverTransactions(const std::string& dir, const std::string& destination) {
  LocalFileOps ops;
  return recoverTransactions(dir, destination, ops);
}

Recovery recoverTransactions(const std::string& dir, const std::string& destination, FileOps& ops) {
  Recovery r;
  const std::string wanted = destination.empty() ? "" : normalDestination(destination);
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (isWorkFolderName(it->path().filename().string(), kBackupPrefix) &&
        it->symlink_status(type_ec).type() == fs::file_type::directory) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  // Two recoveries of one folder would move the same paths.
  std::lock_guard lock(recoveryMutex());
  for (const auto& backup : found) {
    // A live transaction's folder was made, and known, before it could be listed.
    if (isLiveFolder(backup)) continue;
    std::optional<TransactionJournal> j = readJournal(backup);
    if (!j) {
      if (nothingMoved(backup)) {
        std::error_code rm_ec;
        fs::remove_all(backup, rm_ec);
        if (!rm_ec && wanted.empty()) r.discarded.push_back(backup);
      } else if (wanted.empty() && fs::exists(backup)) {
        r.unknown.push_back(backup);
      }
      continue;
    }
    if (!wanted.empty() && normalDestination(j->destination) != wanted) continue;
    try {
      std::shared_ptr<const ManagedState> state = loadManagedState(j->state_path);
      const std::string named = state ? state->snapshot_id : "";
      if (named != j->base_snapshot_id) {
        // The state was saved: the transaction was done but for its folder
        // (or a later one since). A folder that stays is met the same way
        // next time.
        if (discardBackup(backup)) r.completed.push_back(backup);
        continue;
      }
      rollBack(ops, *j, joinPath(backup, kDisplacedFolder));
      // Its journal must go: a later rollback by it would remove what was
      // made in the restored workspace since.
      if (!discardBackup(backup)) throw Error("remove its backup folder after the rollback");
      r.rolled_back.push_back(backup);
    } catch (...) {
      r.failures.push_back(
          std::make_exception_ptr(UnfinishedTransaction(j->destination, backup, std::current_exception())));
    }
  }
  return r;
}

}  // namespace zorv::snapshot
