#include "snapshot/apply.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <unordered_set>

#include "core/build.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "snapshot/extract.h"
#include "snapshot/install.h"
#include "snapshot/pathrules.h"

namespace zorv::snapshot {

namespace {

// Workers checking the unchanged paths of a delta, and paths each takes at once.
constexpr size_t kVerifyWorkers = 8;
constexpr size_t kVerifyBatch = 16;

Error full_snapshot_required(const std::string& detail) {
  ErrFullSnapshotRequired sentinel;
  return Error(std::string(sentinel.what()) + ": " + detail, std::make_exception_ptr(sentinel));
}

void compareManifest(const Manifest& m, const ArchivedEntries& archived, std::string_view target_os) {
  if (m.Version != kManifestVersion || m.SnapshotID.empty()) throw Error("snapshot manifest version or id is invalid");
  if (m.Full) {
    if (!m.BaseSnapshotID.empty()) throw Error("full snapshot unexpectedly declares a base snapshot");
    if (!m.Removals.empty()) throw Error("full snapshot unexpectedly declares removals");
  } else if (m.BaseSnapshotID.empty()) {
    throw Error("delta snapshot does not declare a base snapshot");
  }
  try {
    ValidateEntries(m.Entries, target_os);
  } catch (...) {
    throw wrap("validate snapshot manifest", std::current_exception());
  }
  try {
    ValidateEntries(m.Changes, target_os);
  } catch (...) {
    throw wrap("validate snapshot changes", std::current_exception());
  }
  std::unordered_map<std::string, const Entry*> targets;
  targets.reserve(m.Entries.size());
  for (const auto& e : m.Entries) targets.emplace(e.Path, &e);
  for (const auto& c : m.Changes) {
    auto it = targets.find(c.Path);
    if (it == targets.end() || !(*it->second == c)) {
      throw Error("snapshot change " + quote(c.Path) + " does not match the target manifest");
    }
  }
  if (m.Full && m.Changes.size() != m.Entries.size()) throw Error("full snapshot does not contain every target path");
  for (const auto& r : m.Removals) {
    try {
      ValidatePath(r, target_os);
    } catch (...) {
      throw wrap("validate snapshot removal", std::current_exception());
    }
    if (targets.contains(r)) throw Error("snapshot path " + quote(r) + " is both targeted and removed");
  }
  if (archived.size() != m.Changes.size()) {
    throw errorf("snapshot declares {} changed paths but archive contains {}", m.Changes.size(), archived.size());
  }
  for (const auto& c : m.Changes) {
    auto it = archived.find(c.Path);
    if (it == archived.end()) throw Error("snapshot archive is missing " + quote(c.Path));
    const Entry& a = it->second;
    if (a.Type != c.Type || a.Size != c.Size || a.SHA256 != c.SHA256 || a.Executable != c.Executable ||
        a.LinkTarget != c.LinkTarget) {
      throw Error("snapshot path " + quote(c.Path) + " does not match its manifest");
    }
  }
}

void validateDeltaAgainstBase(const managedState& base, const Manifest& m) {
  std::unordered_map<std::string, const Entry*> base_entries;
  base_entries.reserve(base.Entries.size());
  for (const auto& e : base.Entries) base_entries.emplace(e.Path, &e);
  std::unordered_set<std::string> changed;
  changed.reserve(m.Changes.size());
  for (const auto& c : m.Changes) changed.insert(c.Path);
  std::unordered_set<std::string> targets;
  targets.reserve(m.Entries.size());
  for (const auto& e : m.Entries) {
    targets.insert(e.Path);
    if (changed.contains(e.Path)) continue;
    auto it = base_entries.find(e.Path);
    if (it == base_entries.end() || !(*it->second == e)) {
      throw Error("delta omits changed target path " + quote(e.Path));
    }
  }
  std::vector<std::string> removed;
  for (const auto& e : base.Entries) {
    if (!targets.contains(e.Path)) removed.push_back(e.Path);
  }
  std::sort(removed.begin(), removed.end());
  if (removed != m.Removals) throw Error("delta removal list does not match the managed base");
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
  if (entry.Type == kTypeSymlink && !windows) {
    if (info.kind != NodeKind::kSymlink) return false;
    std::string target = ops.readlink(dest, rel);
    return static_cast<int64_t>(target.size()) == entry.Size && sha256_hex(target) == entry.SHA256 &&
           target == entry.LinkTarget;
  }
  if (info.kind != NodeKind::kFile) return false;
  bool executable_matches = entry.Type != kTypeFile || windows || ((info.mode & 0111) != 0) == entry.Executable;
  if (known && info.facts == *known) {
    if (!executable_matches) return false;
    seen = info.facts;
    return true;
  }
  int fd = ops.open_read(dest, rel);
  // Facts of what is read, taken before reading: a write during the read
  // moves the ctime past them.
  NodeInfo opened;
  try {
    opened = describeOpen(fd, join_path(dest, rel));
  } catch (...) {
    ::close(fd);
    throw;
  }
  Sha256 digest;
  int64_t size = 0;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_error("read", join_path(dest, rel));
      ::close(fd);
      throw err;
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    size += n;
  }
  if (::close(fd) != 0) throw errno_error("close", join_path(dest, rel));
  if (size != entry.Size || digest.finish_hex() != entry.SHA256) return false;
  if (entry.Type == kTypeFile && !windows && ((opened.mode & 0111) != 0) != entry.Executable) return false;
  seen = opened.facts;
  return true;
}

// The unchanged paths are checked by several workers, each with its own file
// operations; the first failure in manifest order is reported, as a
// sequential check would. Returns the facts of the unchanged files.
StatIndex verifyUnchanged(FileOps& ops, const std::string& dest, const Manifest& m, const ArchivedEntries& archived,
                          std::string_view target_os, const StatIndex& known) {
  std::vector<const Entry*> unchanged;
  unchanged.reserve(m.Entries.size());
  for (const auto& e : m.Entries) {
    if (!archived.contains(e.Path)) unchanged.push_back(&e);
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
        auto it = known.find(e.Path);
        try {
          outcomes[i].matches = diskEntryMatches(worker_ops, dest, e.Path, e, target_os,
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
  // are known costs one stat, cheaper than starting a thread for it.
  size_t to_hash = 0;
  for (const Entry* e : unchanged) {
    if (!known.contains(e->Path)) ++to_hash;
  }
  size_t workers = std::min<size_t>({kVerifyWorkers, std::max(1u, std::thread::hardware_concurrency()),
                                     to_hash / kVerifyBatch + 1});
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < workers; ++i) {
      threads.emplace_back([&work, own = ops.forThread()] { work(*own); });
    }
    work(ops);
  }
  size_t i = first_bad.load();
  if (i < unchanged.size()) {
    const std::string& path = unchanged[i]->Path;
    if (outcomes[i].failure) throw wrap("verify unchanged managed path " + quote(path), outcomes[i].failure);
    throw full_snapshot_required("managed path " + quote(path) + " drifted on the child");
  }
  StatIndex stats;
  stats.reserve(unchanged.size());
  for (size_t k = 0; k < unchanged.size(); ++k) {
    if (outcomes[k].facts) stats.emplace(unchanged[k]->Path, *outcomes[k].facts);
  }
  return stats;
}

std::string absolute_destination(const std::string& destination) {
  std::filesystem::path p(destination);
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  std::string clean = p.lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string parent_of(const std::string& abs) {
  auto slash = abs.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : abs.substr(0, slash);
}

}  // namespace

ApplyResult Apply(std::istream& archive, ApplyOptions options) {
  LocalFileOps ops;
  return Apply(archive, std::move(options), ops);
}

ApplyResult Apply(std::istream& archive, ApplyOptions options, FileOps& ops) {
  if (options.TargetOS.empty()) options.TargetOS = kBuildOS;
  std::string dest;
  try {
    dest = absolute_destination(options.Destination);
  } catch (...) {
    throw wrap("resolve workspace destination", std::current_exception());
  }

  std::optional<managedState> previous = loadManagedState(options.StatePath);
  if (previous) {
    try {
      ValidateEntries(previous->Entries, options.TargetOS);
    } catch (...) {
      throw wrap("validate managed workspace state", std::current_exception());
    }
  }

  std::string parent = parent_of(dest);
  try {
    make_directories(parent, 0755);
  } catch (...) {
    throw wrap("create workspace parent", std::current_exception());
  }
  std::string staging = parent + "/.zorv-stage-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    throw wrap("create snapshot staging directory", std::make_exception_ptr(errno_error("mkdtemp", staging)));
  }
  struct RemoveStaging {
    const std::string& path;
    ~RemoveStaging() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_staging{staging};

  Extracted x = extract(archive, staging, options.TargetOS, ops, options.MaxBytes);
  const Manifest& m = x.manifest;
  compareManifest(m, x.archived, options.TargetOS);
  StatIndex unchanged_stats;
  if (!m.Full) {
    if (!previous) throw full_snapshot_required("managed state is missing");
    if (previous->SnapshotID != m.BaseSnapshotID) {
      throw full_snapshot_required("child base is " + quote(previous->SnapshotID) + " but delta requires " +
                                   quote(m.BaseSnapshotID));
    }
    validateDeltaAgainstBase(*previous, m);
    unchanged_stats = verifyUnchanged(ops, dest, m, x.archived, options.TargetOS, previous->stats);
  }

  managedState base = previous ? std::move(*previous) : managedState{};
  applyTransaction(ops, dest, staging, options.StatePath, base, m, x.archived, unchanged_stats);

  ApplyResult result;
  result.SnapshotID = m.SnapshotID;
  result.Full = m.Full;
  result.Files = static_cast<int>(m.Changes.size());
  result.TotalFiles = static_cast<int>(m.Entries.size());
  for (const auto& c : m.Changes) result.Bytes += c.Size;
  std::unordered_set<std::string> targets;
  targets.reserve(m.Entries.size());
  for (const auto& e : m.Entries) targets.insert(e.Path);
  for (const auto& e : base.Entries) {
    if (!targets.contains(e.Path)) ++result.Removed;
  }
  return result;
}

}  // namespace zorv::snapshot
