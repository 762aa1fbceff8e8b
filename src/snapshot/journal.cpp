#include "snapshot/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/managed_state.h"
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
  for (const auto& [k, v] : j.owner) room += k.size() + v.size() + 8;
  for (const auto& n : j.install) room += n.path.size() + n.target.size() + n.sha256.size() + 64;
  for (const auto& p : j.folders) room += p.size() + 4;
  std::string out;
  out.reserve(room);
  JsonTextWriter w(out, false);
  w.beginObject();
  w.key("version").integer(j.version);
  w.key("destination").string(j.destination);
  w.key("state_path").string(j.state_path);
  if (!j.owner.empty()) {
    w.key("owner").beginObject();
    for (const auto& [k, v] : j.owner) w.key(k).string(v);
    w.endObject();
  }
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
      w.key("sha256").string(n.sha256);
    }
    w.endObject();
  }
  w.endArray();
  writePaths(w, "folders", j.folders);
  if (j.folder_modes) w.key("folder_modes").boolean(true);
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
      .get("owner", out.owner)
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
          .get("sha256", n.sha256)
          .get("target", n.target);
    }
    out.install.push_back(std::move(n));
  }
  r.get("folders", out.folders).get("folder_modes", out.folder_modes);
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
  kOurs,     // what the transaction put there
  kOther,    // a node that the transaction did not put there
  kUnknown,  // a node the journal cannot tell from the transaction's
};

// What stands at root/rel, for the node n that the transaction put at n.path.
Standing standingAt(FileOps& ops, const std::string& root, const std::string& rel, const InstalledNode& n) {
  NodeInfo here;
  try {
    here = ops.lstat(root, rel);
  } catch (const SymlinkInPath&) {
    // A link that was never moved out: nothing is installed beneath it.
    return Standing::kNothing;
  }
  if (here.kind == NodeKind::kMissing) return Standing::kNothing;
  if (n.type == kTypeSymlink) {
    return here.kind == NodeKind::kSymlink && ops.readlink(root, rel) == n.target ? Standing::kOurs
                                                                                   : Standing::kOther;
  }
  if (n.type.empty()) return here.kind == NodeKind::kDirectory ? Standing::kOther : Standing::kUnknown;
  // Only the bytes tell: a tool that writes a file's bytes again unchanged
  // gives it a new inode and time, and it still holds nothing of the
  // user's. A size that differs says at once that they differ.
  if (n.type != kTypeFile || here.kind != NodeKind::kFile || here.facts.size != n.size) return Standing::kOther;
  if (n.sha256.empty()) return Standing::kUnknown;
  return hashFile(ops, root, rel).sha256 == n.sha256 ? Standing::kOurs : Standing::kOther;
}

std::string takenName(size_t index) { return std::string(kTakenPrefix) + std::to_string(index); }

// Moves what a rollback took out of the workspace at path (to taken in the
// backup folder) back whole, never over anything that stands there now;
// throws UserFileKept either way, since it is not the transaction's.
[[noreturn]] void putBack(FileOps& ops, const std::string& dest, const std::string& backup_dir,
                          const std::string& taken, const std::string& path) {
  try {
    ops.mkdirAll(dest, splitParent(path).first, 0755);
    ops.renameNoReplace(backup_dir, taken, dest, path);
  } catch (...) {
    throw UserFileKept(path, joinPath(backup_dir, taken));
  }
  throw UserFileKept(path);
}

// What a rollback took out of the workspace at n.path: the transaction's
// own node goes, anything else goes back (UserFileKept).
void settle(FileOps& ops, const std::string& dest, const std::string& backup_dir, const std::string& taken,
            const InstalledNode& n) {
  if (standingAt(ops, backup_dir, taken, n) != Standing::kOurs) putBack(ops, dest, backup_dir, taken, n.path);
  ops.unlink(backup_dir, taken);
}

// Removes the transaction's node n, the journal's index-th, from the
// workspace: it is moved out first and looked at where nothing else
// writes, so a file saved at its path after the first look is put back,
// not removed.
void takeOut(FileOps& ops, const std::string& dest, const std::string& backup_dir, const InstalledNode& n,
             size_t index) {
  const std::string taken = takenName(index);
  try {
    ops.renameNoReplace(dest, n.path, backup_dir, taken);
  } catch (const SymlinkInPath&) {
    return;  // a link now stands above it: nothing of ours is beneath
  } catch (const PathError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return;  // gone meanwhile
    throw;
  }
  settle(ops, dest, backup_dir, taken, n);
}

// What a rollback that died took out of the workspace.
void settleTaken(FileOps& ops, const TransactionJournal& j, const std::string& backup_dir) {
  auto settled = [&](const std::string& taken, const InstalledNode& n) {
    try {
      settle(ops, j.destination, backup_dir, taken, n);
    } catch (const UserFileKept& kept) {
      // Back where it was: the look below meets it there.
      if (!kept.where().empty()) throw;
    }
  };
  for (const auto& name : ops.list(backup_dir, "")) {
    if (!startsWith(name, kTakenPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kTakenPrefix.size());
    size_t index = 0;
    const std::errc ec = std::from_chars(digits.data(), digits.data() + digits.size(), index).ec;
    // Only the exact name a rollback gives: "taken-01" is someone else's.
    if (ec != std::errc() || index >= j.install.size() || name != takenName(index)) {
      throw Error("the backup folder holds " + quote(name) + ", which its journal does not name");
    }
    settled(name, j.install[index]);
  }
  // An earlier build took them into a folder, at their paths.
  if (ops.lstat(backup_dir, std::string(kTakenFolder)).kind != NodeKind::kDirectory) return;
  for (const auto& n : j.install) {
    const std::string taken = std::string(kTakenFolder) + "/" + n.path;
    if (ops.lstat(backup_dir, taken).kind != NodeKind::kMissing) settled(taken, n);
  }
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

UserFileKept::UserFileKept(const std::string& path, const std::string& where)
    : Error(quote(path) + " holds a file the sync did not write, which was kept" +
            (where.empty() ? std::string() : " at " + quote(where))),
      path_(path),
      where_(where) {}

std::string rollBack(FileOps& ops, const TransactionJournal& j, const std::string& backup_dir) {
  const std::string& dest = j.destination;
  const std::string displaced = joinPath(backup_dir, kDisplacedFolder);
  std::unordered_set<std::string_view> backed(j.backup.begin(), j.backup.end());
  // A transaction killed before its first move may not have made the folder.
  const bool any_displaced = ops.lstat(displaced, "").kind == NodeKind::kDirectory;
  auto displaced_now = [&](const std::string& p) {
    return any_displaced && ops.lstat(displaced, p).kind != NodeKind::kMissing;
  };
  // Whether the transaction may have put something at p: nothing stood
  // there, or what stood there moved out. Anywhere else stands the old
  // version, maybe edited, and it stays.
  auto syncs_place = [&](const std::string& p) { return !backed.contains(p) || displaced_now(p); };
  settleTaken(ops, j, backup_dir);
  // Every changed path is looked at before anything changes. A node that is
  // not the transaction's where it may have put one is the user's, and the
  // rollback stops.
  std::vector<const InstalledNode*> ours, unknown;
  for (const auto& n : j.install) {
    switch (standingAt(ops, dest, n.path, n)) {
      case Standing::kNothing:
        break;
      case Standing::kOurs:
        ours.push_back(&n);
        break;
      case Standing::kUnknown:
        if (syncs_place(n.path)) unknown.push_back(&n);
        break;
      case Standing::kOther:
        if (ops.lstat(dest, n.path).kind == NodeKind::kDirectory) break;  // left to the restore below
        if (syncs_place(n.path)) throw UserFileKept(n.path);
        break;
    }
  }
  std::exception_ptr first;
  auto attempt = [&](const std::string& what, auto&& f) {
    try {
      f();
    } catch (const UserFileKept&) {
      if (!first) first = std::current_exception();
    } catch (...) {
      if (!first) first = std::make_exception_ptr(wrap(what, std::current_exception()));
    }
  };
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
    attempt("remove installed path " + quote((*it)->path),
            [&] { takeOut(ops, dest, backup_dir, **it, static_cast<size_t>(*it - j.install.data())); });
  }
  // A journal that cannot tell the sync's nodes from others: they leave the
  // workspace, but nothing is removed.
  std::optional<TempDirectory> kept;
  for (const InstalledNode* n : unknown) {
    attempt("keep " + quote(n->path), [&] {
      if (!kept) kept.emplace(dirName(dest), workFolderPrefix(kKeptPrefix, dest));
      ops.mkdirAll(kept->path(), splitParent(n->path).first, 0700);
      ops.renameNoReplace(dest, n->path, kept->path(), n->path);
      cleanupEmptyParents(ops, dest, splitParent(n->path).first);
    });
  }
  const std::string kept_at = kept ? kept->keep() : std::string();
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
  // Folders of the workspace already given their mode.
  std::unordered_set<std::string> moded;
  // A folder of the workspace where the backup keeps a copy with the
  // folder's mode (and the owner's bits added until the folder went): one
  // that the sync emptied, removed and made anew for what it installed, now
  // taken out, gets that mode back.
  auto giveModeBack = [&](const std::string& folder, const NodeInfo& here) {
    if (!j.folder_modes || !moded.insert(folder).second) return;
    const uint32_t copy_mode = ops.lstat(displaced, folder).mode;
    if ((here.mode | S_IRWXU) != copy_mode) ops.setDirectoryMode(dest, folder, copy_mode);
  };
  for (const auto& b : restore) {
    attempt("restore " + quote(b), [&] {
      if (!displaced_now(b)) return;  // never moved out, or back already (with its folder)
      const Error in_place("another path stands in its place");
      if (ops.lstat(dest, b).kind != NodeKind::kMissing) throw in_place;
      // A folder that the backup emptied and removed comes back whole from
      // the backup folder, with all that was displaced beneath it and the
      // folder's own mode: a rename makes no new folder, which a full disk
      // would refuse.
      std::string from = b;
      for (auto slash = b.find('/'); slash != std::string::npos; slash = b.find('/', slash + 1)) {
        const std::string folder = b.substr(0, slash);
        const NodeInfo here = ops.lstat(dest, folder);
        if (here.kind == NodeKind::kDirectory) {
          giveModeBack(folder, here);
          continue;
        }
        if (here.kind != NodeKind::kMissing) throw in_place;
        from = folder;
        break;
      }
      // Never over what was saved there since the look.
      try {
        ops.renameNoReplace(displaced, from, dest, from);
      } catch (const PathError& e) {
        if (e.code() == std::errc::file_exists) throw in_place;
        throw;
      }
    });
  }
  if (first) std::rethrow_exception(first);
  return kept_at;
}

namespace {

// Removes root/rel and everything beneath it, through ops.
void removeTree(FileOps& ops, const std::string& root, const std::string& rel) {
  NodeInfo info = ops.lstat(root, rel);
  if (info.kind == NodeKind::kMissing) return;
  if (info.kind != NodeKind::kDirectory) {
    ops.unlink(root, rel);
    return;
  }
  // A folder of the backup has its workspace folder's mode, which may keep
  // its owner from listing or emptying it.
  if ((info.mode & S_IRWXU) != S_IRWXU) ops.setDirectoryMode(root, rel, info.mode | S_IRWXU);
  for (const auto& name : ops.list(root, rel)) removeTree(ops, root, rel + "/" + name);
  ops.rmdir(root, rel);
}

bool isRetired(const std::string& backup_dir) {
  struct stat st {};
  return ::lstat(joinPath(backup_dir, kRetiredName).c_str(), &st) == 0;
}

}  // namespace

void retireJournal(FileOps& ops, const std::string& backup_dir) {
  const std::string journal(kJournalName);
  try {
    if (ops.lstat(backup_dir, journal).kind == NodeKind::kMissing) return;
    ops.rename(backup_dir, journal, backup_dir, std::string(kRetiredName));
    syncFolder(backup_dir);
  } catch (...) {
    throw wrap("retire transaction journal " + quote(joinPath(backup_dir, kJournalName)), std::current_exception());
  }
}

void removeRetired(FileOps& ops, const std::string& backup_dir) {
  try {
    // The retired journal goes last: a folder that stays must still say
    // that it rolls nothing back.
    for (const auto& name : ops.list(backup_dir, "")) {
      if (name != kRetiredName) removeTree(ops, backup_dir, name);
    }
    removeTree(ops, dirName(backup_dir), baseName(backup_dir));
  } catch (...) {
    throw wrap("remove backup folder " + quote(backup_dir) + " of an ended sync", std::current_exception());
  }
}

UnfinishedTransaction::UnfinishedTransaction(std::string message, std::exception_ptr cause, std::string backup_dir)
    : Error(std::move(message), cause), backup_dir_(std::move(backup_dir)) {}

namespace {

// Why the rollback stopped, and what it left where.
std::string rollbackStopped(const std::string& backup_dir, const std::exception_ptr& cause) {
  return messageOf(cause) + "; the files it displaced are kept in " + quote(joinPath(backup_dir, kDisplacedFolder));
}

// How the user lets the next rollback finish.
std::string toFinish(const std::exception_ptr& cause) {
  if (const auto* kept = as<UserFileKept>(cause)) {
    return "; once " + quote(kept->path()) + " is moved out of the workspace, the next command finishes the rollback";
  }
  return "; clear the cause and run the command again to retry the rollback";
}

std::string notRetired(const std::string& backup_dir, const std::exception_ptr& cause) {
  return "the journal in " + quote(backup_dir) + " could not be retired: " + messageOf(cause) +
         "; clear the cause, then run the command again";
}

std::string couldNotRollBack(const std::string& destination) {
  return "an interrupted sync of workspace " + quote(destination) + " could not be rolled back: ";
}

}  // namespace

UnfinishedTransaction::UnfinishedTransaction(const std::string& destination, const std::string& backup_dir,
                                             std::exception_ptr cause)
    : UnfinishedTransaction(couldNotRollBack(destination) + rollbackStopped(backup_dir, cause) + toFinish(cause),
                            cause, backup_dir) {}

UnfinishedTransaction UnfinishedTransaction::untrusted(const std::string& destination, const std::string& backup_dir,
                                                       std::exception_ptr cause) {
  // What the cut install put cannot be told from the user's own files
  // without the journal, and a full sync keeps every file it does not
  // manage: only a workspace made anew is whole.
  return UnfinishedTransaction(
      couldNotRollBack(destination) + rollbackStopped(backup_dir, cause) + "; no zorv can finish this rollback: move " +
          quote(backup_dir) + " (it keeps those files) and the workspace " + quote(destination) +
          " (it keeps your own files, mixed with what the interrupted sync put there) out of " +
          quote(dirName(backup_dir)) + ", then run `zorv sync --full` to make a whole workspace in its place",
      cause, backup_dir);
}

UnfinishedTransaction UnfinishedTransaction::folderKept(const std::string& destination,
                                                        const std::string& backup_dir, std::exception_ptr cause) {
  return UnfinishedTransaction(
      "a sync of workspace " + quote(destination) + " has ended, but " + notRetired(backup_dir, cause), cause,
      backup_dir);
}

UnfinishedTransaction UnfinishedTransaction::afterFailure(std::exception_ptr failure, const std::string& backup_dir,
                                                          std::exception_ptr cause, bool rolled_back) {
  std::string message = messageOf(failure);
  if (rolled_back) {
    message += "; the workspace was rolled back, but " + notRetired(backup_dir, cause);
  } else {
    message += "; its rollback did not finish: " + rollbackStopped(backup_dir, cause) + toFinish(cause);
  }
  return UnfinishedTransaction(std::move(message), failure, backup_dir);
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
                   const std::string& backup, const StatePathOf& state_of, Recovery& r) {
  auto remove = [&] {
    try {
      removeRetired(ops, backup);
    } catch (...) {
      r.leftovers.push_back(std::current_exception());
    }
  };
  if (isRetired(backup)) return remove();  // its transaction ended: nothing is rolled back by it
  std::optional<TransactionJournal> j;
  try {
    j = readJournal(backup);
    if (!j && !nothingMoved(backup)) throw Error("its journal is missing");
  } catch (...) {
    r.failures.push_back(
        std::make_exception_ptr(UnfinishedTransaction::untrusted(dest, backup, std::current_exception())));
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
    std::optional<std::string> state_path = state_of(*j);
    if (!state_path) {
      r.unverified.push_back(backup);
      return;
    }
    if (j->state_path != *state_path) {
      throw Error("its journal names the state file " + quote(j->state_path) + ", which is not this workspace's");
    }
  } catch (...) {
    r.failures.push_back(
        std::make_exception_ptr(UnfinishedTransaction::untrusted(dest, backup, std::current_exception())));
    return;
  }
  bool finished = false;
  try {
    std::shared_ptr<const ManagedState> state = loadManagedState(j->state_path);
    finished = state && state->snapshot_id == j->snapshot_id;
    // Any other state, none included: a whole old tree is always safe.
    if (!finished) {
      if (std::string kept = rollBack(ops, *j, backup); !kept.empty()) r.kept_aside.push_back(kept);
    }
  } catch (...) {
    r.failures.push_back(std::make_exception_ptr(UnfinishedTransaction(dest, backup, std::current_exception())));
    return;
  }
  // Ended either way: once the state moves on, or anything is made in the
  // restored workspace, a rollback by this journal would take it back.
  try {
    retireJournal(ops, backup);
  } catch (...) {
    r.failures.push_back(
        std::make_exception_ptr(UnfinishedTransaction::folderKept(dest, backup, std::current_exception())));
    return;
  }
  (finished ? r.completed : r.rolled_back).push_back(backup);
  remove();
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
  append(into.unverified, from.unverified);
  append(into.kept_aside, from.kept_aside);
  append(into.leftovers, from.leftovers);
  append(into.failures, from.failures);
}

}  // namespace

Recovery recoverWorkspace(const std::string& dest, const WorkspaceLock&, FileOps& ops,
                          const StatePathOf& state_of) {
  Recovery r;
  const std::string dir = dirName(dest);
  const std::string tag = workspaceTag(dest);
  auto found = backupFolders(dir);
  // Commands starting in the workspace wait while it is put back.
  TreeHold changing;
  if (found.contains(tag) || found.contains("")) changing = TreeHold::change(dest);
  if (auto it = found.find(tag); it != found.end()) {
    for (const auto& backup : it->second) recoverFolder(ops, dir, tag, dest, backup, state_of, r);
  }
  if (auto it = found.find(""); it != found.end()) {
    for (const auto& backup : it->second) {
      if (journalWorkspace(dir, backup) == dest) recoverFolder(ops, dir, tag, dest, backup, state_of, r);
    }
  }
  return r;
}

Recovery recoverWorkspace(const std::string& dest, const StatePathOf& state_of) {
  const std::string clean = normalDestination(dest);
  auto found = backupFolders(dirName(clean));
  // Most calls find nothing to do, and take no lock for it.
  if (!found.contains(workspaceTag(clean)) && !found.contains("")) return {};
  Recovery r;
  try {
    std::optional<WorkspaceLock> lock = tryLockWorkspace(clean, LockHolder::kRecovery);
    if (!lock) return r;
    LocalFileOps ops;
    return recoverWorkspace(clean, *lock, ops, state_of);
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
  auto live = [](const std::string& backup) { return !isRetired(backup); };
  if (auto mine = found.find(workspaceTag(clean));
      mine != found.end() && std::any_of(mine->second.begin(), mine->second.end(), live)) {
    return true;
  }
  auto old = found.find("");
  return old != found.end() && std::any_of(old->second.begin(), old->second.end(), [&](const std::string& backup) {
           return live(backup) && journalWorkspace(dir, backup) == clean;
         });
}

Recovery recoverTransactions(const std::string& dir_path, const StatePathOf& state_of) {
  const std::string dir = normalDestination(dir_path);
  Recovery r;
  std::map<std::string, std::string> workspaces;  // tag -> workspace
  for (auto& [tag, folders] : backupFolders(dir)) {
    if (!tag.empty()) {
      workspaces.emplace(tag, joinPath(dir, tag));
      continue;
    }
    for (const auto& backup : folders) {
      if (isRetired(backup)) {
        LocalFileOps ops;
        try {
          removeRetired(ops, backup);
        } catch (...) {
          r.leftovers.push_back(std::current_exception());
        }
        continue;
      }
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
  for (const auto& [tag, dest] : workspaces) merge(r, recoverWorkspace(dest, state_of));
  return r;
}

}  // namespace zorv::snapshot
