#include "snapshot/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/install.h"
#include "snapshot/manifest.h"
#include "snapshot/pathrules.h"
#include "state/state.h"

namespace zorv::snapshot {

namespace {

namespace fs = std::filesystem;

void writePaths(JsonTextWriter& w, std::string_view key, const std::vector<std::string>& paths) {
  w.key(key).beginArray();
  for (const auto& p : paths) w.string(p);
  w.endArray();
}

// Written straight out and compact: the journal of a large full sync lists
// every path, most of them twice.
std::string encodeJournal(const TransactionJournal& j) {
  size_t room = 256 + j.destination.size() + j.state_path.size();
  for (const auto& p : j.backup) room += p.size() + 4;
  for (const auto& n : j.install) room += n.path.size() + n.target.size() + n.sha256.size() + 96;
  for (const auto& p : j.folders) room += p.size() + 4;
  std::string out;
  out.reserve(room);
  JsonTextWriter w(out, false);
  w.beginObject();
  w.key("version").integer(j.version);
  w.key("destination").string(j.destination);
  w.key("state_path").string(j.state_path);
  w.key("base_snapshot_id").string(j.base_snapshot_id);
  w.key("snapshot_id").string(j.snapshot_id);
  writePaths(w, "backup", j.backup);
  w.key("install").beginArray();
  for (const auto& n : j.install) {
    w.beginObject();
    w.key("path").string(n.path);
    w.key("type").string(n.type);
    if (n.type == kTypeSymlink) {
      w.key("target").string(n.target);
    } else {
      w.key("size").integer(n.size);
      if (n.inode != 0) {
        w.key("inode").unsignedInteger(n.inode);
        w.key("mtime_ns").integer(n.mtime_ns);
      } else {
        w.key("sha256").string(n.sha256);
      }
    }
    w.endObject();
  }
  w.endArray();
  writePaths(w, "folders", j.folders);
  w.endObject();
  out += '\n';
  return out;
}

void decodeJournal(const Json& json, TransactionJournal& out) {
  JsonReader r(json, "transactionJournal");
  r.get("version", out.version);
  if (out.version != 1 && out.version != kJournalVersion) {
    throw errorf("journal version {} is not one this program reads; it was written by another version of zorv",
                 out.version);
  }
  r.get("destination", out.destination)
      .get("state_path", out.state_path)
      .get("base_snapshot_id", out.base_snapshot_id)
      .get("snapshot_id", out.snapshot_id)
      .get("backup", out.backup);
  if (out.destination.empty() || out.snapshot_id.empty()) throw Error("journal names no workspace or snapshot");
  const Json& install = json.at("install");
  if (!install.is_array()) throw Error("journal's install list is not a list");
  out.install.reserve(install.size());
  for (const Json& item : install) {
    InstalledNode n;
    if (out.version == 1) {
      // What was installed is not known: only the path.
      fromJsonValue(item, n.path, "transactionJournal.install");
    } else {
      JsonReader(item, "transactionJournal.install")
          .get("path", n.path)
          .get("type", n.type)
          .get("size", n.size)
          .get("inode", n.inode)
          .get("mtime_ns", n.mtime_ns)
          .get("sha256", n.sha256)
          .get("target", n.target);
    }
    out.install.push_back(std::move(n));
  }
  r.get("folders", out.folders);
}

// Opens and syncs a folder, so that the names in it are on the disk.
void syncFolder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw errnoError("open", path);
  if (::fsync(fd.get()) != 0) throw errnoError("sync", path);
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

// A journal is believed only about the workspace beside its folder, and
// only with paths that stay inside it. Throws what is wrong.
void checkJournal(const TransactionJournal& j, const std::string& dir, const std::string& tag) {
  const std::string dest = normalDestination(j.destination);
  if (dest != j.destination || dirName(dest) != dir || workspaceTag(dest) != tag) {
    throw Error("its journal names the workspace " + quote(j.destination) + ", which is not the one beside it");
  }
  auto check = [](const std::string& p) {
    try {
      validatePath(p, "");
    } catch (...) {
      throw wrap("its journal names a path outside the workspace", std::current_exception());
    }
  };
  for (const auto& p : j.backup) check(p);
  for (const auto& n : j.install) check(n.path);
  for (const auto& p : j.folders) check(p);
}

enum class Standing {
  kNothing,  // nothing of the transaction's can stand there
  kOurs,     // exactly what the transaction put there
  kOther,    // a node that the transaction did not put there
};

Standing standingAt(FileOps& ops, const std::string& dest, const InstalledNode& n) {
  NodeInfo here;
  try {
    here = ops.lstat(dest, n.path);
  } catch (const SymlinkInPath&) {
    // A link that was never moved out: nothing is installed beneath it.
    return Standing::kNothing;
  }
  if (here.kind == NodeKind::kMissing) return Standing::kNothing;
  if (n.type == kTypeSymlink) {
    return here.kind == NodeKind::kSymlink && ops.readlink(dest, n.path) == n.target ? Standing::kOurs
                                                                                       : Standing::kOther;
  }
  if (n.type != kTypeFile || here.kind != NodeKind::kFile || here.facts.size != n.size) return Standing::kOther;
  if (n.inode != 0) {
    return here.facts.inode == n.inode && here.facts.mtime_ns == n.mtime_ns ? Standing::kOurs : Standing::kOther;
  }
  return !n.sha256.empty() && hashFile(ops, dest, n.path).sha256 == n.sha256 ? Standing::kOurs : Standing::kOther;
}

}  // namespace

void writeJournal(const std::string& backup_dir, const TransactionJournal& journal) {
  try {
    state::replaceFileContent(state::currentFileOps(), joinPath(backup_dir, kJournalName), encodeJournal(journal),
                              state::kPrivateFileMode, state::kTempStatePrefix, false);
    syncFolder(backup_dir);
    syncFolder(dirName(backup_dir));
  } catch (...) {
    throw wrap("write transaction journal", std::current_exception());
  }
}

std::optional<TransactionJournal> readJournal(const std::string& backup_dir) {
  const std::string path = joinPath(backup_dir, kJournalName);
  try {
    std::string text;
    try {
      text = readFile(path);
    } catch (...) {
      if (isNotExist(std::current_exception())) return std::nullopt;
      throw;
    }
    TransactionJournal out;
    decodeJournal(parseJson(text), out);
    return out;
  } catch (...) {
    throw wrap("read transaction journal " + quote(path), std::current_exception());
  }
}

void rollBack(FileOps& ops, const TransactionJournal& j, const std::string& displaced) {
  const std::string& dest = j.destination;
  std::unordered_set<std::string_view> backed(j.backup.begin(), j.backup.end());
  // A transaction killed before its first move may not have made the folder.
  const bool any_displaced = ops.lstat(displaced, "").kind == NodeKind::kDirectory;
  auto moved_out = [&](const std::string& p) {
    return any_displaced && ops.lstat(displaced, p).kind != NodeKind::kMissing;
  };
  // Every changed path is looked at before anything changes. A node that is
  // not the transaction's stands either where nothing was, or where the
  // displaced path must come back: it is the user's, and the rollback stops.
  // Where the displaced path never moved out, it is that path, maybe edited,
  // and stays.
  std::vector<const InstalledNode*> ours;
  for (const auto& n : j.install) {
    switch (standingAt(ops, dest, n)) {
      case Standing::kNothing:
        break;
      case Standing::kOurs:
        ours.push_back(&n);
        break;
      case Standing::kOther:
        if (ops.lstat(dest, n.path).kind == NodeKind::kDirectory) break;  // left to the restore below
        if (!backed.contains(n.path) || moved_out(n.path)) {
          throw Error("remove " + quote(n.path) + ": it holds what the sync did not install");
        }
        break;
    }
  }
  std::exception_ptr first;
  auto attempt = [&](const std::string& what, auto&& f) {
    try {
      f();
    } catch (...) {
      if (!first) first = std::make_exception_ptr(wrap(what, std::current_exception()));
    }
  };
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
    const InstalledNode& n = **it;
    attempt("remove installed path " + quote(n.path), [&] {
      // Looked at again: it may have been written since.
      if (standingAt(ops, dest, n) != Standing::kOurs) throw Error("it holds what the sync did not install");
      ops.unlink(dest, n.path);
    });
  }
  // The folders the transaction made go once empty; one that holds anything
  // stays, and blocks a restore in its place.
  std::vector<std::string> folders = j.folders;
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const auto& f : folders) {
    try {
      if (ops.lstat(dest, f).kind == NodeKind::kDirectory) ops.rmdir(dest, f);
    } catch (...) {
    }
  }
  std::vector<std::string> restore = j.backup;
  std::stable_sort(restore.begin(), restore.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  for (const auto& b : restore) {
    attempt("restore " + quote(b), [&] {
      if (!moved_out(b)) return;  // never moved out, or back already
      if (ops.lstat(dest, b).kind != NodeKind::kMissing) throw Error("another path stands in its place");
      ops.mkdirAll(dest, splitParent(b).first, 0755);
      ops.rename(displaced, b, dest, b);
    });
  }
  if (first) std::rethrow_exception(first);
}

void discardBackup(const std::string& backup_dir) {
  auto removePath = [](const std::string& path, bool whole) {
    std::error_code ec;
    if (whole) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (ec) throw PathError("remove", path, ec);
  };
  removePath(joinPath(backup_dir, kDisplacedFolder), true);
  removePath(joinPath(backup_dir, kJournalName), false);
  removePath(backup_dir, true);
}

UnfinishedTransaction::UnfinishedTransaction(std::string message, std::exception_ptr cause, std::string backup_dir)
    : Error(std::move(message), cause), backup_dir_(std::move(backup_dir)) {}

UnfinishedTransaction::UnfinishedTransaction(const std::string& destination, const std::string& backup_dir,
                                             std::exception_ptr cause)
    : UnfinishedTransaction("an interrupted sync of workspace " + quote(destination) +
                                " could not be rolled back: " + messageOf(cause) +
                                "; the files it displaced are kept in " +
                                quote(joinPath(backup_dir, kDisplacedFolder)) +
                                "; clear the cause and run the command again to retry the rollback",
                            cause, backup_dir) {}

UnfinishedTransaction UnfinishedTransaction::folderKept(const std::string& destination,
                                                        const std::string& backup_dir, std::exception_ptr cause) {
  return UnfinishedTransaction("an interrupted sync of workspace " + quote(destination) +
                                   " was rolled back, but its backup folder " + quote(backup_dir) +
                                   " could not be removed: " + messageOf(cause) +
                                   "; remove it, then run the command again",
                               cause, backup_dir);
}

namespace {

// The backup folders in dir by their workspace's tag ("" for those of an
// earlier version, whose names carry none), sorted.
std::map<std::string, std::vector<std::string>> backupFolders(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::optional<std::string> tag = workFolderTag(it->path().filename().string(), kBackupPrefix);
    std::error_code type_ec;
    if (tag && it->symlink_status(type_ec).type() == fs::file_type::directory) {
      found[*tag].push_back(it->path().string());
    }
  }
  for (auto& [tag, folders] : found) std::sort(folders.begin(), folders.end());
  return found;
}

// Recovers one backup folder of the workspace with tag in dir, whose lock is
// held; dest names the workspace in messages until the journal does.
void recoverFolder(FileOps& ops, const std::string& dir, const std::string& tag, const std::string& dest,
                   const std::string& backup, Recovery& r) {
  std::optional<TransactionJournal> j;
  try {
    j = readJournal(backup);
    if (!j && !nothingMoved(backup)) throw Error("its journal is missing");
  } catch (...) {
    r.failures.push_back(std::make_exception_ptr(UnfinishedTransaction(dest, backup, std::current_exception())));
    return;
  }
  if (!j) {
    std::error_code ec;
    fs::remove_all(backup, ec);
    if (!ec) r.discarded.push_back(backup);
    return;
  }
  try {
    checkJournal(*j, dir, tag);
    std::shared_ptr<const ManagedState> state = loadManagedState(j->state_path);
    if (state && state->snapshot_id == j->snapshot_id) {
      // Done but for its folder. A folder that stays is met the same way
      // next time.
      try {
        discardBackup(backup);
        r.completed.push_back(backup);
      } catch (...) {
      }
      return;
    }
    // Any other state, none included: a whole old tree is always safe.
    rollBack(ops, *j, joinPath(backup, kDisplacedFolder));
  } catch (...) {
    r.failures.push_back(std::make_exception_ptr(UnfinishedTransaction(dest, backup, std::current_exception())));
    return;
  }
  // Its journal must go: a later rollback by it would take what is made in
  // the restored workspace since for the user's.
  try {
    discardBackup(backup);
    r.rolled_back.push_back(backup);
  } catch (...) {
    r.failures.push_back(
        std::make_exception_ptr(UnfinishedTransaction::folderKept(dest, backup, std::current_exception())));
  }
}

// The journal's workspace when it is one beside dir, or nullopt (for a
// folder of an earlier version, whose name does not say).
std::optional<std::string> journalWorkspace(const std::string& dir, const std::string& backup) {
  try {
    std::optional<TransactionJournal> j = readJournal(backup);
    if (j && normalDestination(j->destination) == j->destination && dirName(j->destination) == dir) {
      return j->destination;
    }
  } catch (...) {
  }
  return std::nullopt;
}

void merge(Recovery& into, Recovery&& from) {
  auto append = [](auto& a, auto& b) {
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  };
  append(into.rolled_back, from.rolled_back);
  append(into.completed, from.completed);
  append(into.discarded, from.discarded);
  append(into.unknown, from.unknown);
  append(into.failures, from.failures);
}

}  // namespace

Recovery recoverWorkspace(const std::string& dest, const WorkspaceLock&, FileOps& ops) {
  Recovery r;
  const std::string dir = dirName(dest);
  const std::string tag = workspaceTag(dest);
  auto found = backupFolders(dir);
  // Commands starting in the workspace wait while it is put back.
  TreeHold changing;
  if (found.contains(tag) || found.contains("")) changing = TreeHold::change(dest);
  if (auto it = found.find(tag); it != found.end()) {
    for (const auto& backup : it->second) recoverFolder(ops, dir, tag, dest, backup, r);
  }
  if (auto it = found.find(""); it != found.end()) {
    for (const auto& backup : it->second) {
      if (journalWorkspace(dir, backup) == dest) recoverFolder(ops, dir, tag, dest, backup, r);
    }
  }
  return r;
}

Recovery recoverWorkspace(const std::string& dest) {
  const std::string clean = normalDestination(dest);
  auto found = backupFolders(dirName(clean));
  // Most calls find nothing to do, and take no lock for it.
  if (!found.contains(workspaceTag(clean)) && !found.contains("")) return {};
  Recovery r;
  try {
    std::optional<WorkspaceLock> lock = tryLockWorkspace(clean, LockHolder::kRecovery);
    if (!lock) return r;
    LocalFileOps ops;
    return recoverWorkspace(clean, *lock, ops);
  } catch (...) {
    auto mine = found.find(workspaceTag(clean));
    const std::string& backup = (mine != found.end() ? mine : found.begin())->second.front();
    r.failures.push_back(std::make_exception_ptr(UnfinishedTransaction(clean, backup, std::current_exception())));
  }
  return r;
}

bool hasBackupFolder(const std::string& dest) {
  const std::string clean = normalDestination(dest);
  const std::string dir = dirName(clean);
  auto found = backupFolders(dir);
  if (found.contains(workspaceTag(clean))) return true;
  auto old = found.find("");
  return old != found.end() && std::any_of(old->second.begin(), old->second.end(), [&](const std::string& backup) {
           return journalWorkspace(dir, backup) == clean;
         });
}

Recovery recoverTransactions(const std::string& dir_path) {
  const std::string dir = normalDestination(dir_path);
  Recovery r;
  std::map<std::string, std::string> workspaces;  // tag -> workspace
  for (auto& [tag, folders] : backupFolders(dir)) {
    if (!tag.empty()) {
      workspaces.emplace(tag, joinPath(dir, tag));
      continue;
    }
    for (const auto& backup : folders) {
      if (auto dest = journalWorkspace(dir, backup)) {
        workspaces.emplace(workspaceTag(*dest), *dest);
        continue;
      }
      bool empty = false;
      try {
        empty = !readJournal(backup) && nothingMoved(backup);
      } catch (...) {
      }
      std::error_code ec;
      if (empty && (fs::remove_all(backup, ec), !ec)) {
        r.discarded.push_back(backup);
      } else {
        r.unknown.push_back(backup);
      }
    }
  }
  for (const auto& [tag, dest] : workspaces) merge(r, recoverWorkspace(dest));
  return r;
}

}  // namespace zorv::snapshot
