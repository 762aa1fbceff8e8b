#include "snapshot/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/journal.h"
#include "snapshot/workdirs.h"
#include "state/state.h"

namespace zorv::snapshot {

namespace {

// Threads taking the facts of installed files, and files worth one more.
constexpr size_t kFactsWorkers = 8;
constexpr size_t kFactsPerWorker = 1024;
constexpr size_t kFactsBatch = 64;

void sortByDepth(std::vector<std::string>& paths, bool deepest_first) {
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    return deepest_first ? depth(a) > depth(b) : depth(a) < depth(b);
  });
}

}  // namespace

namespace {

// Every non-directory beneath dir must be a previously managed path.
void checkDirectoryContents(FileOps& ops, const std::string& dest, const std::string& changed, const std::string& dir,
                              const EntryIndex& previous) {
  for (const auto& name : ops.list(dest, dir)) {
    std::string rel = dir + "/" + name;
    NodeInfo info = ops.lstat(dest, rel);
    if (info.kind == NodeKind::kDirectory) {
      checkDirectoryContents(ops, dest, changed, rel, previous);
    } else if (info.kind != NodeKind::kMissing && !previous.contains(rel)) {
      throw Error("cannot replace directory " + quote(changed) + " because it contains child-only path " + quote(rel));
    }
  }
}

}  // namespace

std::vector<std::string> preflight(FileOps& ops, const std::string& dest, const EntryIndex& previous,
                                   const EntryIndex& target, const ArchivedEntries& archived) {
  // Prefixes already seen to be directories, and to be absent, examined
  // once. Nothing can stand beneath an absent one, so a path there needs no
  // look of its own: a full snapshot into a new workspace looks at its
  // top-level directories only.
  std::unordered_set<std::string> passable, absent;
  auto removed_by_snapshot = [&](const std::string& path) {
    return previous.contains(path) && !target.contains(path);
  };
  // Sorted, so that the same workspace always reports the same path.
  std::vector<std::string> changed;
  changed.reserve(archived.size());
  for (const auto& [p, entry] : archived) changed.push_back(p);
  std::sort(changed.begin(), changed.end());
  for (const auto& p : changed) {
    bool cleared = false;  // a prefix is moved out first or absent, so nothing stands beneath it
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      std::string prefix = p.substr(0, slash);
      if (passable.contains(prefix)) continue;
      if (absent.contains(prefix)) {
        cleared = true;
        break;
      }
      NodeInfo info = step("inspect destination parent " + quote(prefix), [&] { return ops.lstat(dest, prefix); });
      if (info.kind == NodeKind::kMissing) {
        absent.insert(std::move(prefix));
        cleared = true;
        break;
      }
      if (info.kind == NodeKind::kDirectory) {
        passable.insert(prefix);
        continue;
      }
      if (!removed_by_snapshot(prefix)) {
        throw Error("cannot create " + quote(p) + " because child-only path " + quote(prefix) + " is not a directory");
      }
      cleared = true;
      break;
    }
    if (cleared) continue;
    NodeInfo info = step("inspect destination path " + quote(p), [&] { return ops.lstat(dest, p); });
    if (info.kind == NodeKind::kDirectory) checkDirectoryContents(ops, dest, p, p, previous);
  }
  std::unordered_set<std::string> made;
  for (const auto& p : changed) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      std::string prefix = p.substr(0, slash);
      if (!passable.contains(prefix)) made.insert(std::move(prefix));
    }
  }
  std::vector<std::string> folders(made.begin(), made.end());
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Nothing happens at these points in what ships.
[[gnu::weak]] void installKillPoint(std::string_view, size_t) {}

namespace {

class Transaction {
 public:
  // displaced: where paths moved out of dest go, at their relative paths.
  Transaction(FileOps& ops, const std::string& dest, const std::string& displaced)
      : ops_(ops), dest_(dest), backup_(displaced) {}

  void backUp(const std::string& b) {
    NodeInfo info = step("inspect path " + quote(b) + " before backup", [&] { return ops_.lstat(dest_, b); });
    // Gone already; or a directory made by the child where a managed path
    // was, whose contents are not ours to remove.
    if (info.kind == NodeKind::kMissing || info.kind == NodeKind::kDirectory) return;
    const std::string parent = splitParent(b).first;
    step("prepare backup for " + quote(b), [&] { makeBackupFolders(parent); });
    step("backup destination path " + quote(b), [&] { ops_.rename(dest_, b, backup_, b); });
    installKillPoint("backup", ++backup_moves_);
    cleanupEmptyParents(ops_, dest_, parent, [&](const std::string& folder) { removedFromWorkspace(folder); });
  }

  void install(const std::string& staging, const std::string& p) {
    if (!underMovedDirectory(p)) {
      if (auto missing = firstMissingDirectory(p)) {
        // The staged directory holds only changed paths, so it takes all of
        // them beneath it into the workspace in one rename, instead of a
        // rename per path and a staged directory left to remove.
        step("install snapshot path " + quote(p), [&] { ops_.rename(staging, *missing, dest_, *missing); });
        moved_dirs_.insert(*missing);
        installKillPoint("install", ++install_moves_);
      } else {
        NodeInfo info = step("inspect destination path " + quote(p), [&] { return ops_.lstat(dest_, p); });
        if (info.kind == NodeKind::kDirectory) step("replace directory at " + quote(p), [&] { ops_.rmdir(dest_, p); });
        step("create destination directory for " + quote(p),
             [&] { ops_.mkdirAll(dest_, splitParent(p).first, 0755); });
        step("install snapshot path " + quote(p), [&] { ops_.rename(staging, p, dest_, p); });
        installKillPoint("install", ++install_moves_);
      }
    }
    installed_.push_back(p);
  }

  // Takes the facts of the installed files, on a few threads for a large
  // tree. The renames have moved their ctimes; facts taken now are those the
  // next drift check compares with. A file without them is simply hashed.
  void takeInstalledFacts() {
    std::vector<std::optional<StatFacts>> facts(installed_.size());
    std::atomic<size_t> next{0};
    // Runs of neighbouring paths, which share their folders: each thread
    // opens the folders of the paths it takes.
    auto work = [&](FileOps& ops) {
      for (size_t begin; (begin = next.fetch_add(kFactsBatch)) < installed_.size();) {
        for (size_t i = begin; i < std::min(begin + kFactsBatch, installed_.size()); ++i) {
          try {
            NodeInfo placed = ops.lstat(dest_, installed_[i]);
            if (placed.kind == NodeKind::kFile) facts[i] = placed.facts;
          } catch (...) {
          }
        }
      }
    };
    const size_t workers = std::min<size_t>({kFactsWorkers, std::max(1u, std::thread::hardware_concurrency()),
                                             installed_.size() / kFactsPerWorker + 1});
    {
      std::vector<std::jthread> threads;
      for (size_t t = 1; t < workers; ++t) threads.emplace_back([&work, own = ops_.forThread()] { work(*own); });
      work(ops_);
    }
    for (size_t i = 0; i < installed_.size(); ++i) {
      if (facts[i]) installed_stats_[installed_[i]] = *facts[i];
    }
  }

  StatIndex takeInstalledStats() { return std::move(installed_stats_); }

 private:
  // Makes dir and its parents under the backup folder, each once, with the
  // mode of the same folder in the workspace: a folder that the workspace
  // loses comes back whole from here if the transaction is rolled back.
  // The owner's bits are added, so that later backups can make and move
  // what lies beneath; the backup folder around them keeps them private.
  void makeBackupFolders(const std::string& dir) {
    if (dir.empty()) return;
    for (auto slash = dir.find('/');; slash = dir.find('/', slash + 1)) {
      std::string folder = dir.substr(0, slash);
      if (!backup_modes_.contains(folder)) {
        const uint32_t mode = ops_.lstat(dest_, folder).mode;
        ops_.mkdirAll(backup_, folder, mode | S_IRWXU);
        // mkdir applies the umask.
        ops_.setDirectoryMode(backup_, folder, mode | S_IRWXU);
        backup_modes_.emplace(std::move(folder), mode);
      }
      if (slash == std::string::npos) return;
    }
  }

  // Once the workspace's folder is removed, its copy here takes the exact
  // mode: nothing more is made beneath it, since backups go deepest first
  // and nothing of the workspace is left below a folder removed as empty.
  void removedFromWorkspace(const std::string& folder) {
    auto it = backup_modes_.find(folder);
    if (it == backup_modes_.end() || (it->second & S_IRWXU) == S_IRWXU) return;
    try {
      ops_.setDirectoryMode(backup_, folder, it->second);
    } catch (...) {
      // A rollback then gives it back with the owner's bits added, as it
      // would if this failure ended the sync.
    }
  }

  bool underMovedDirectory(const std::string& p) const {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      if (moved_dirs_.contains(p.substr(0, slash))) return true;
    }
    return false;
  }

  // The shortest parent directory of p missing from the workspace, when
  // every one above it is a directory there. Installing never removes a
  // directory that a later path needs, so one seen is remembered.
  std::optional<std::string> firstMissingDirectory(const std::string& p) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      std::string prefix = p.substr(0, slash);
      if (present_dirs_.contains(prefix)) continue;
      NodeInfo info;
      try {
        info = ops_.lstat(dest_, prefix);
      } catch (...) {
        return std::nullopt;  // the path's own steps report it
      }
      if (info.kind == NodeKind::kMissing) return prefix;
      if (info.kind != NodeKind::kDirectory) return std::nullopt;
      present_dirs_.insert(std::move(prefix));
    }
    return std::nullopt;
  }

  FileOps& ops_;
  const std::string& dest_;
  const std::string& backup_;
  std::vector<std::string> installed_;
  std::unordered_set<std::string> moved_dirs_;    // staged directories moved whole
  std::unordered_set<std::string> present_dirs_;  // directories seen in the workspace
  std::unordered_map<std::string, uint32_t> backup_modes_;  // folders made under backup_: their workspace mode
  StatIndex installed_stats_;
  size_t backup_moves_ = 0;
  size_t install_moves_ = 0;
};

// The facts worth keeping: a node stamped no earlier than a stamp taken after
// all facts were read could still be written within the same tick without
// any fact changing, so it is left to be hashed. Any failure keeps none.
StatIndex settled_stats(FileOps& ops, const std::string& staging, StatIndex stats) {
  int64_t now = 0;
  try {
    now = ops.changeStampNow(staging);
  } catch (...) {
    return {};
  }
  std::erase_if(stats, [&](const auto& item) { return item.second.ctime_ns >= now; });
  return stats;
}

}  // namespace

std::exception_ptr applyTransaction(FileOps& ops, const std::string& dest, const std::string& staging,
                                    const std::string& state_path, const std::map<std::string, std::string>& owner,
                                    const ManagedState& previous, Manifest manifest, const ArchivedEntries& archived,
                                    const StatIndex& staged, StatIndex unchanged_stats) {
  EntryIndex prev, target;
  prev.reserve(previous.entries.size());
  for (const auto& e : previous.entries) prev.emplace(e.path, &e);
  target.reserve(manifest.entries.size());
  for (const auto& e : manifest.entries) target.emplace(e.path, &e);

  TransactionJournal journal;
  journal.folders = preflight(ops, dest, prev, target, archived);
  step("create workspace", [&] { makeDirectories(dest, 0755); });
  std::optional<TempDirectory> backup_dir;
  step("create transaction backup",
       [&] { backup_dir.emplace(dirName(dest), workFolderPrefix(kBackupPrefix, dest)); });
  const std::string& backup = backup_dir->path();

  journal.destination = dest;
  journal.state_path = state_path;
  journal.owner = owner;
  journal.base_snapshot_id = previous.snapshot_id;
  journal.snapshot_id = manifest.snapshot_id;
  journal.folder_modes = true;
  // The changed paths in ascending byte order, as the manifest lists them.
  std::vector<std::string> changed;
  changed.reserve(archived.size());
  for (const auto& [p, entry] : archived) changed.push_back(p);
  std::sort(changed.begin(), changed.end());

  // What each changed path will be. A file is the transaction's only while
  // it holds the manifest's bytes.
  journal.install.reserve(changed.size());
  for (const auto& p : changed) {
    const Entry& e = archived.at(p);
    InstalledNode& n = journal.install.emplace_back();
    n.path = p;
    auto facts = staged.find(p);
    if (facts == staged.end()) {
      n.type = kTypeSymlink;
      n.target = e.link_target;
      continue;
    }
    n.type = kTypeFile;
    n.size = facts->second.size;
    n.sha256 = e.sha256;
  }

  std::vector<std::string>& backup_set = journal.backup;
  for (const auto& e : previous.entries) {
    if (!target.contains(e.path)) backup_set.push_back(e.path);
  }
  // A path under a name missing from the workspace's top level is missing
  // itself: a new workspace takes one listing instead of a lookup per path.
  std::unordered_set<std::string> top_level;
  for (auto& name : step("list workspace", [&] { return ops.list(dest, ""); })) top_level.insert(std::move(name));
  for (const auto& p : changed) {
    if (!top_level.contains(p.substr(0, p.find('/')))) continue;
    NodeInfo info;
    try {
      info = ops.lstat(dest, p);
    } catch (const SymlinkInPath& link) {
      // A managed link that this snapshot removes: it is moved out first,
      // so nothing of ours stands beneath it.
      if (!(prev.contains(link.link()) && !target.contains(link.link()))) {
        throw wrap("inspect destination path " + quote(p), std::current_exception());
      }
    } catch (...) {
      throw wrap("inspect destination path " + quote(p), std::current_exception());
    }
    if (info.kind != NodeKind::kMissing && info.kind != NodeKind::kDirectory) backup_set.push_back(p);
  }
  sortByDepth(backup_set, true);

  // Before the first move: a process that dies from here on leaves what the
  // next one needs to put the workspace back.
  writeJournal(backup, journal);
  const std::string displaced = joinPath(backup, kDisplacedFolder);
  step("create transaction backup", [&] { makeDirectories(displaced, 0700); });
  installKillPoint("backup", 0);

  Transaction tx(ops, dest, displaced);
  try {
    for (const auto& b : backup_set) tx.backUp(b);
    for (const auto& p : changed) tx.install(staging, p);
    tx.takeInstalledFacts();
    ManagedState next;
    next.version = kManagedStateVersion;
    next.snapshot_id = manifest.snapshot_id;
    // The target index points into the entries; moving the vector keeps them where they are.
    next.entries = std::move(manifest.entries);
    StatIndex stats = tx.takeInstalledStats();
    if (stats.size() < unchanged_stats.size()) std::swap(stats, unchanged_stats);
    stats.merge(unchanged_stats);
    next.stats = settled_stats(ops, staging, std::move(stats));
    installKillPoint("save", 0);
    saveManagedState(state_path, std::move(next), ops);
  } catch (...) {
    // The same rollback as after a death. The folder stays, with its
    // journal, when the workspace could not be put back or the journal not
    // retired: the next use of the workspace finishes the rollback. What
    // ended the sync is said first either way.
    const std::exception_ptr failure = std::current_exception();
    bool rolled_back = false;
    try {
      rollBack(ops, journal, backup);
      rolled_back = true;
      retireJournal(ops, backup);
    } catch (...) {
      backup_dir->keep();
      throw UnfinishedTransaction::afterFailure(failure, backup, std::current_exception(), rolled_back);
    }
    try {
      removeRetired(ops, backup);
    } catch (...) {
      backup_dir->keep();  // retired: later uses remove it
    }
    throw;
  }
  installKillPoint("saved", 0);
  // Retired first: once the state moves on, a rollback by this journal
  // would take back a finished sync.
  try {
    LocalFileOps own;
    retireJournal(own, backup);
    removeRetired(own, backup);
  } catch (...) {
    backup_dir->keep();
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace zorv::snapshot
