#include "snapshot/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "core/build.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/extract.h"
#include "snapshot/install.h"
#include "snapshot/journal.h"
#include "snapshot/pathrules.h"
#include "snapshot/workdirs.h"

namespace zorv::snapshot {

namespace {

// Workers checking the unchanged paths of a delta, and paths each takes at once.
constexpr size_t kVerifyWorkers = 8;
constexpr size_t kVerifyBatch = 16;
// Paths whose facts are known, one stat each, worth one more worker.
constexpr size_t kStatsPerVerifyWorker = 1024;

Error fullSnapshotRequired(const std::string& detail) {
  ErrFullSnapshotRequired sentinel;
  return Error(std::string(sentinel.what()) + ": " + detail, std::make_exception_ptr(sentinel));
}

void compareManifest(const Manifest& m, const ArchivedEntries& archived, std::string_view target_os) {
  if (m.version != kManifestVersion || m.snapshot_id.empty()) throw Error("snapshot manifest version or id is invalid");
  if (m.full) {
    if (!m.base_snapshot_id.empty()) throw Error("full snapshot unexpectedly declares a base snapshot");
    if (!m.removals.empty()) throw Error("full snapshot unexpectedly declares removals");
  } else if (m.base_snapshot_id.empty()) {
    throw Error("delta snapshot does not declare a base snapshot");
  }
  try {
    validateEntries(m.entries, target_os);
  } catch (...) {
    throw wrap("validate snapshot manifest", std::current_exception());
  }
  try {
    validateEntries(m.changes, target_os);
  } catch (...) {
    throw wrap("validate snapshot changes", std::current_exception());
  }
  std::unordered_map<std::string_view, const Entry*> targets;
  targets.reserve(m.entries.size());
  for (const auto& e : m.entries) targets.emplace(e.path, &e);
  for (const auto& c : m.changes) {
    auto it = targets.find(c.path);
    if (it == targets.end() || !(*it->second == c)) {
      throw Error("snapshot change " + quote(c.path) + " does not match the target manifest");
    }
  }
  if (m.full && m.changes.size() != m.entries.size()) throw Error("full snapshot does not contain every target path");
  for (const auto& r : m.removals) {
    try {
      validatePath(r, target_os);
    } catch (...) {
      throw wrap("validate snapshot removal", std::current_exception());
    }
    if (targets.contains(r)) throw Error("snapshot path " + quote(r) + " is both targeted and removed");
  }
  if (archived.size() != m.changes.size()) {
    throw errorf("snapshot declares {} changed paths but archive contains {}", m.changes.size(), archived.size());
  }
  for (const auto& c : m.changes) {
    auto it = archived.find(c.path);
    if (it == archived.end()) throw Error("snapshot archive is missing " + quote(c.path));
    const Entry& a = it->second;
    if (a.type != c.type || a.size != c.size || a.sha256 != c.sha256 || a.executable != c.executable ||
        a.link_target != c.link_target) {
      throw Error("snapshot path " + quote(c.path) + " does not match its manifest");
    }
  }
}

void validateDeltaAgainstBase(const ManagedState& base, const Manifest& m) {
  std::unordered_map<std::string_view, const Entry*> base_entries;
  base_entries.reserve(base.entries.size());
  for (const auto& e : base.entries) base_entries.emplace(e.path, &e);
  std::unordered_set<std::string_view> changed;
  changed.reserve(m.changes.size());
  for (const auto& c : m.changes) changed.insert(c.path);
  std::unordered_set<std::string_view> targets;
  targets.reserve(m.entries.size());
  for (const auto& e : m.entries) {
    targets.insert(e.path);
    if (changed.contains(e.path)) continue;
    auto it = base_entries.find(e.path);
    if (it == base_entries.end() || !(*it->second == e)) {
      throw Error("delta omits changed target path " + quote(e.path));
    }
  }
  std::vector<std::string_view> removed;
  for (const auto& e : base.entries) {
    if (!targets.contains(e.path)) removed.push_back(e.path);
  }
  std::sort(removed.begin(), removed.end());
  if (!std::equal(removed.begin(), removed.end(), m.removals.begin(), m.removals.end())) {
    throw Error("delta removal list does not match the managed base");
  }
}

// Whether dest/rel holds what entry describes. Nothing there (or a link
// where a directory of the path should be) is no match; throws for other
// failures to look. A regular file whose facts equal known is taken as
// unchanged without reading it; otherwise it is hashed. The facts of a
// matching regular file go to seen.
bool diskEntryMatches(FileOps& ops, const std::string& dest, const std::string& rel, const Entry& entry,
                      std::string_view target_os, const StatFacts* known, std::optional<StatFacts>& seen) {
  NodeInfo info;
  try {
    info = ops.lstat(dest, rel);
  } catch (const SymlinkInPath&) {
    return false;
  }
  if (info.kind == NodeKind::kMissing) return false;
  bool windows = target_os == kWindowsTarget;
  if (entry.type == kTypeSymlink && !windows) {
    if (info.kind != NodeKind::kSymlink) return false;
    std::string target = ops.readlink(dest, rel);
    return static_cast<int64_t>(target.size()) == entry.size && sha256Hex(target) == entry.sha256 &&
           target == entry.link_target;
  }
  if (info.kind != NodeKind::kFile) return false;
  bool executable_matches = entry.type != kTypeFile || windows || ((info.mode & 0111) != 0) == entry.executable;
  if (known && info.facts == *known) {
    if (!executable_matches) return false;
    seen = info.facts;
    return true;
  }
  // Facts of what is read, taken before reading: a write during the read
  // moves the ctime past them.
  HashedFile read = hashFile(ops, dest, rel);
  if (read.size != entry.size || read.sha256 != entry.sha256) return false;
  if (entry.type == kTypeFile && !windows && ((read.opened.mode & 0111) != 0) != entry.executable) return false;
  seen = read.opened.facts;
  return true;
}

// The unchanged paths are checked by several workers, each with its own file
// operations; the first failure in manifest order is reported, as a
// sequential check would. Returns the facts of the unchanged files.
StatIndex verifyUnchanged(FileOps& ops, const std::string& dest, const Manifest& m, const ArchivedEntries& archived,
                          std::string_view target_os, const StatIndex& known) {
  std::vector<const Entry*> unchanged;
  unchanged.reserve(m.entries.size());
  for (const auto& e : m.entries) {
    if (!archived.contains(e.path)) unchanged.push_back(&e);
  }
  struct Outcome {
    bool matches = false;
    std::exception_ptr failure;
    std::optional<StatFacts> facts;
  };
  std::vector<Outcome> outcomes(unchanged.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_bad{unchanged.size()};
  auto work = [&](FileOps& worker_ops) {
    for (;;) {
      size_t begin = next.fetch_add(kVerifyBatch);
      if (begin >= unchanged.size()) return;
      size_t end = std::min(begin + kVerifyBatch, unchanged.size());
      for (size_t i = begin; i < end && i < first_bad.load(); ++i) {
        const Entry& e = *unchanged[i];
        auto it = known.find(e.path);
        try {
          outcomes[i].matches = diskEntryMatches(worker_ops, dest, e.path, e, target_os,
                                                 it == known.end() ? nullptr : &it->second, outcomes[i].facts);
        } catch (...) {
          outcomes[i].failure = std::current_exception();
        }
        if (!outcomes[i].matches) {
          size_t seen = first_bad.load();
          while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
          }
        }
      }
    }
  };
  // Workers pay off for the files that must be hashed; a file whose facts
  // are known costs one stat, cheaper than starting a thread for it, but a
  // large tree's stats add up.
  size_t to_hash = 0;
  for (const Entry* e : unchanged) {
    if (!known.contains(e->path)) ++to_hash;
  }
  size_t workers = std::min<size_t>({kVerifyWorkers, std::max(1u, std::thread::hardware_concurrency()),
                                     to_hash / kVerifyBatch + unchanged.size() / kStatsPerVerifyWorker + 1});
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < workers; ++i) {
      threads.emplace_back([&work, own = ops.forThread()] { work(*own); });
    }
    work(ops);
  }
  size_t i = first_bad.load();
  if (i < unchanged.size()) {
    const std::string& path = unchanged[i]->path;
    if (outcomes[i].failure) throw wrap("verify unchanged managed path " + quote(path), outcomes[i].failure);
    throw fullSnapshotRequired("managed path " + quote(path) + " drifted on the child");
  }
  StatIndex stats;
  stats.reserve(unchanged.size());
  for (size_t k = 0; k < unchanged.size(); ++k) {
    if (outcomes[k].facts) stats.emplace(unchanged[k]->path, *outcomes[k].facts);
  }
  return stats;
}

std::string absoluteDestination(const std::string& destination) {
  std::filesystem::path p(destination);
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  std::string clean = p.lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string parentOf(const std::string& abs) {
  auto slash = abs.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : abs.substr(0, slash);
}

std::string busyMessage(const std::string& dest, std::optional<LockHolder> holder) {
  std::string what;
  if (holder == LockHolder::kSync) {
    what = "another sync is applying to workspace " + quote(dest);
  } else if (holder == LockHolder::kRecovery) {
    what = "workspace " + quote(dest) + " is being recovered after an interrupted sync";
  } else {
    what = "another sync or a recovery after an interrupted sync holds workspace " + quote(dest);
  }
  return what + "; wait for it to finish, then run `zorv sync` again";
}

}  // namespace

WorkspaceBusy::WorkspaceBusy(const std::string& dest)
    : Error(busyMessage(dest, WorkspaceLock::holder(dirName(dest), workspaceTag(dest)))) {}

std::vector<std::string> removeLeftoverStaging(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> found;  // by tag
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::optional<std::string> tag = workFolderTag(it->path().filename().string(), kStagingPrefix);
    std::error_code type_ec;
    if (tag && it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      found[*tag].push_back(it->path().string());
    }
  }
  std::vector<std::string> removed;
  for (auto& [tag, paths] : found) {
    // An apply holds its workspace's lock while its folder lives. Folders
    // of an earlier version name no workspace, and no apply makes them now.
    std::optional<WorkspaceLock> lock;
    if (!tag.empty()) {
      try {
        lock = WorkspaceLock::tryTake(dir, tag, LockHolder::kRecovery);
      } catch (...) {
      }
      if (!lock) continue;
    }
    for (auto& path : paths) {
      std::error_code rm_ec;
      std::filesystem::remove_all(path, rm_ec);
      if (!rm_ec) removed.push_back(std::move(path));
    }
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

ApplyResult apply(std::istream& archive, ApplyOptions options) {
  LocalFileOps ops;
  return apply(streamSource(archive), std::move(options), ops);
}

ApplyResult apply(std::istream& archive, ApplyOptions options, FileOps& ops) {
  return apply(streamSource(archive), std::move(options), ops);
}

ApplyResult apply(const ArchiveSource& archive, ApplyOptions options) {
  LocalFileOps ops;
  return apply(archive, std::move(options), ops);
}

ApplyResult apply(const ArchiveSource& archive, ApplyOptions options, FileOps& ops) {
  if (options.target_os.empty()) options.target_os = kBuildOS;
  std::string dest;
  try {
    dest = absoluteDestination(options.destination);
  } catch (...) {
    throw wrap("resolve workspace destination", std::current_exception());
  }

  const std::string parent = parentOf(dest);
  try {
    makeDirectories(parent, 0755);
  } catch (...) {
    throw wrap("create workspace parent", std::current_exception());
  }
  std::optional<WorkspaceLock> own_lock;
  if (!options.lock) {
    own_lock = tryLockWorkspace(dest, LockHolder::kSync);
    if (!own_lock) throw WorkspaceBusy(dest);
  }
  {
    // What a transaction that died here left is put back before anything
    // else looks at the workspace.
    Recovery r = recoverWorkspace(dest, options.lock ? *options.lock : *own_lock, ops,
                                  [&](const TransactionJournal&) { return options.state_path; });
    if (!r.failures.empty()) std::rethrow_exception(r.failures.front());
  }

  // The workspace's state is read and checked while the archive is staged;
  // a failure of either is still the first one reported.
  auto loading = std::async(std::launch::async, [&] {
    std::shared_ptr<const ManagedState> state = loadManagedState(options.state_path);
    if (state) {
      try {
        validateEntries(state->entries, options.target_os);
      } catch (...) {
        throw wrap("validate managed workspace state", std::current_exception());
      }
    }
    return state;
  });

  std::optional<TempDirectory> staging_dir;
  Extracted x;
  const auto extract_started = std::chrono::steady_clock::now();
  try {
    try {
      staging_dir.emplace(parent, workFolderPrefix(kStagingPrefix, dest));
    } catch (...) {
      throw wrap("create snapshot staging directory", std::current_exception());
    }
    x = extract(archive, staging_dir->path(), options.target_os, ops, options.max_bytes, options.progress);
  } catch (...) {
    loading.get();
    throw;
  }
  const auto extracted = std::chrono::steady_clock::now();
  std::shared_ptr<const ManagedState> previous = loading.get();
  const std::string& staging = staging_dir->path();
  if (options.staged) options.staged();
  const auto verified = std::chrono::steady_clock::now();
  const Manifest& m = x.manifest;
  compareManifest(m, x.archived, options.target_os);
  StatIndex unchanged_stats;
  if (!m.full) {
    if (!previous) throw fullSnapshotRequired("managed state is missing");
    if (previous->snapshot_id != m.base_snapshot_id) {
      throw fullSnapshotRequired("child base is " + quote(previous->snapshot_id) + " but delta requires " +
                                   quote(m.base_snapshot_id));
    }
    validateDeltaAgainstBase(*previous, m);
    unchanged_stats = verifyUnchanged(ops, dest, m, x.archived, options.target_os, previous->stats);
  }

  const ManagedState none;
  const ManagedState& base = previous ? *previous : none;
  ApplyResult result;
  result.snapshot_id = m.snapshot_id;
  result.full = m.full;
  result.files = static_cast<int>(m.changes.size());
  result.total_files = static_cast<int>(m.entries.size());
  for (const auto& c : m.changes) result.bytes += c.size;
  std::unordered_set<std::string_view> targets;
  targets.reserve(m.entries.size());
  for (const auto& e : m.entries) targets.insert(e.path);
  for (const auto& e : base.entries) {
    if (!targets.contains(e.path)) ++result.removed;
  }
  targets.clear();
  {
    // Commands starting in the workspace wait until the tree is whole again.
    const TreeHold changing = TreeHold::change(dest);
    result.backup_left = applyTransaction(ops, dest, staging, options.state_path, options.owner, base,
                                          std::move(x.manifest), x.archived, x.staged, std::move(unchanged_stats));
  }
  result.extracting = extracted - extract_started;
  result.installing = std::chrono::steady_clock::now() - verified;
  return result;
}

}  // namespace zorv::snapshot
