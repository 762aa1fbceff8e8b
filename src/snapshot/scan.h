// The work-tree scan behind a snapshot build: Git's tracked and untracked
// listings plus explicit includes, measured into manifest entries.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "snapshot/build.h"
#include "snapshot/manifest.h"
#include "snapshot/scancache.h"

namespace zorv::snapshot {

// How long one Git listing may run.
inline constexpr std::chrono::seconds kGitScanTimeout{30};
// How long output pipes are drained after Git exits or is killed.
inline constexpr std::chrono::seconds kGitPipeGrace{1};

// Chunk size for streaming source files through digests and the archive.
inline constexpr size_t kSourceBufferSize = 256 * 1024;

inline constexpr std::string_view kKindTracked = "tracked";
inline constexpr std::string_view kKindUntracked = "untracked";
inline constexpr std::string_view kKindExplicit = "explicit";

// One path of the target tree and where its content is read from.
struct SourceEntry {
  snapshot::Entry entry;
  std::string source;  // path on this machine
  std::string kind;    // "tracked", "untracked" or "explicit"
  // The executable flag came from the file's permission bits, so it must still
  // agree when the file is read again.
  bool executable_from_source = false;
  bool is_explicit = false;
  // For a file: the facts taken before its content was measured, and whether
  // it was read (false: its digest came from the scan cache).
  StatFacts facts;
  bool hashed = false;
};

struct GitEntry {
  std::string path;
  std::string mode;  // six octal digits as Git lists them
};

// Git ran and exited with a failure status.
class GitExitError : public Error {
 public:
  GitExitError(std::string message, std::string captured_stderr)
      : Error(std::move(message)), stderr_text(std::move(captured_stderr)) {}
  std::string stderr_text;
};

// Scans the work tree and includes. Returns the entries sorted by path bytes;
// throws Error for the first failure. Files whose facts the cache holds are
// not read again.
std::vector<SourceEntry> scanWorkspace(const std::string& root, const BuildOptions& options,
                                       const ScanCache* cache = nullptr);
// What a build prepares for its scan while Git lists the tree.
struct ScanAid {
  const ScanCache* cache = nullptr;
  // Default entries to measure the tracked files into, about as many as the
  // tree is likely to hold: made ahead, their memory is ready when measuring
  // starts instead of being faulted in then.
  std::vector<SourceEntry> storage;
};

// The same with the aid handed over once Git's listings are under way, so
// that it can be made meanwhile: `prepare` is called at most once, on the
// calling thread, and may block until the aid is ready.
std::vector<SourceEntry> scanWorkspace(const std::string& root, const BuildOptions& options,
                                       const std::function<ScanAid()>& prepare);

// Replaces the cache by what a scan measured.
void rememberScan(ScanCache& cache, const std::vector<SourceEntry>& scanned);
// The same for sources whose entries were taken over: entry i is entries[i].
void rememberScan(ScanCache& cache, const std::vector<SourceEntry>& scanned, const std::vector<Entry>& entries);

std::vector<GitEntry> trackedEntries(const Context& ctx, const std::string& root);
// The two scans hash files on up to `workers` threads (0: one per core),
// except those whose digest `cache` holds for their current facts.
std::vector<SourceEntry> scanTrackedWorkspace(const Context& ctx, const std::string& root, unsigned workers = 0,
                                              const ScanCache* cache = nullptr);
std::vector<std::string> untrackedPaths(const Context& ctx, const std::string& root);
std::vector<SourceEntry> scanUntrackedWorkspace(const Context& ctx, const std::string& root, unsigned workers = 0,
                                                const ScanCache* cache = nullptr);

// Runs `git args...` in dir and returns its standard output. Throws
// GitExitError on a failure exit status, Error "Git file scan interrupted; ..."
// when ctx ends first (or within the scan timeout), and Error on a failure to
// start it.
std::string gitScanOutput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// The entries of one include; nothing when its source is missing. Throws Error.
std::vector<SourceEntry> scanInclude(const std::string& source, const std::string& destination,
                                     const std::vector<std::string>& excludes, const ScanCache* cache = nullptr);
// One regular file or link, measured (a file's digest taken from cache when it
// holds one for st). Throws Error.
SourceEntry filesystemSource(const std::string& source, const std::string& destination, const struct stat& st,
                             std::string_view kind, bool is_explicit, const ScanCache* cache = nullptr);
// Throws Error when an included destination may not be written.
void validateIncludedDestination(std::string_view destination);
bool isExcluded(std::string_view path, const std::vector<std::string>& excludes);
// A link's target, or a plain file's whole content taken as the target (how
// Git stores links on systems without them). Throws PathError.
std::string readLinkTarget(const std::string& path, const struct stat& st);

// Opens a file for reading without following a final link and without blocking
// on a pipe; -1 with errno on failure.
int openSourceFile(const std::string& path);

// This thread's buffer of kSourceBufferSize bytes, reused for every file so a
// scan of many small files does not allocate and clear one each time.
char* sourceBuffer();

}  // namespace zorv::snapshot
