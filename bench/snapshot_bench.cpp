// Snapshot build against `tar czf` on a generated source-like Git tree: full
// build time and ratio, delta after a one-file change, and peak memory of the
// build for two trees of the same file count but different byte sizes.
//
//   snapshot_bench [--files N] [--mbytes M] [--keep DIR]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/fs.h"
#include "snapshot/build.h"
#include "snapshot/build_internal.h"
#include "snapshot/pathrules.h"

extern char** environ;

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr int kDefaultFiles = 10000;
constexpr int kDefaultMBytes = 200;
// The small tree for the memory comparison has this fraction of the bytes.
constexpr int kSmallTreeDivisor = 10;
constexpr int kRounds = 3;
constexpr double kFullTarget = 0.35;
constexpr double kSizeTarget = 1.05;
constexpr double kDeltaTarget = 0.1;
// Peak memory must not follow the tree's bytes: ten times the bytes may cost
// at most this factor (allocator and file-count noise).
constexpr double kMemoryTarget = 1.25;

using bench::generateTree;
using bench::Run;
using bench::runChild;
using bench::sh;
using bench::treeBytes;

// The child side: one build, its manifest saved for a later delta.
double cpuNow() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {  // children: the Git listings
    struct rusage ru {};
    getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

int buildChild(const std::string& root, const std::string& out, const std::string& manifest_out,
                const std::string& base_path) {
  // The daemon holds its base manifest already; loading it is not the build's time.
  std::optional<snapshot::Manifest> base;
  if (!base_path.empty()) base = snapshot::decodeManifest(readFile(base_path));
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpuNow();
  std::chrono::steady_clock::time_point scanned;
  // The entry points' own checks of the base are cheap; the seam splits scan from write.
  if (base) snapshot::validateEntries(base->entries, "");
  // Kept beside the tree between builds, as the daemon keeps it in its state.
  snapshot::BuildOptions options;
  options.scan_cache = root + ".scan-cache.json";
  snapshot::BuildResult r = snapshot::build(root, out, base ? &*base : nullptr, options,
                                            [&](const auto&) { scanned = std::chrono::steady_clock::now(); });
  auto end = std::chrono::steady_clock::now();
  double cpu = cpuNow() - cpu_start;
  std::ofstream(manifest_out, std::ios::binary) << snapshot::encodeManifest(r.manifest);
  std::ofstream(manifest_out + ".size") << r.size << "\n"
                                        << r.manifest.changes.size() << "\n"
                                        << std::chrono::duration<double>(end - start).count() << "\n"
                                        << cpu << "\n"
                                        << std::chrono::duration<double>(scanned - start).count() << "\n"
                                        << r.path << "\n";
  return 0;
}

struct BuildFigures {
  long long size = 0, changes = 0;
  // The build call alone, measured in the child: wall, CPU (with its Git
  // children) and the part of the wall time spent scanning.
  double seconds = 0, cpu_seconds = 0, scan_seconds = 0;
  std::string path;  // the archive
};

BuildFigures readFigures(const std::string& manifest_out) {
  std::ifstream in(manifest_out + ".size");
  BuildFigures f;
  in >> f.size >> f.changes >> f.seconds >> f.cpu_seconds >> f.scan_seconds >> f.path;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "build-child") {
    try {
      return buildChild(argv[2], argv[3], argv[4], argc >= 6 ? argv[5] : "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "build failed: %s\n", e.what());
      return 1;
    }
  }
  int files = kDefaultFiles, mbytes = kDefaultMBytes;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--mbytes") mbytes = std::atoi(argv[i + 1]);
    else if (a == "--keep") keep = argv[i + 1];
  }
  std::string self = fs::canonical("/proc/self/exe").string();
  std::string work = keep;
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zorv-snapshot-bench-XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
  }
  const auto tidy = bench::removeOnInterrupt(keep.empty() ? work : "");
  const std::string big = work + "/big", small = work + "/small", out = work + "/out";
  fs::create_directories(out);

  std::printf("generating %d files, about %d MB, and committing them...\n", files, mbytes);
  std::fflush(stdout);
  if (!fs::exists(big + "/.git")) generateTree(big, files, static_cast<std::uint64_t>(mbytes) << 20);
  if (!fs::exists(small + "/.git")) {
    generateTree(small, files, (static_cast<std::uint64_t>(mbytes) << 20) / kSmallTreeDivisor);
  }
  std::printf("tree: %d files, %.1f MB\n", files, static_cast<double>(treeBytes(big)) / (1 << 20));
  std::printf("%s\n", bench::machineLine().c_str());

  auto tar = [&] {
    return runChild({"/bin/sh", "-c", "tar czf '" + out + "/tree.tgz' --exclude=.git -C '" + big + "' ."});
  };
  auto full = [&](const std::string& root, const std::string& manifest) {
    return runChild({self, "build-child", root, out + "/full", manifest});
  };
  // Warm the page cache so neither side pays for the first read.
  sh(big, "tar cf - --exclude=.git . > /dev/null");

  // Best of several runs each, alternating, to damp noise from other work on the machine.
  Run best_tar, best_full;
  BuildFigures full_figures, last_archive;  // the last round's archive is the one kept
  for (int i = 0; i < kRounds; ++i) {
    Run t = tar(), f = full(big, out + "/full.json");
    auto figures = readFigures(out + "/full.json");
    last_archive = figures;
    f.seconds = figures.seconds;
    f.cpu_seconds = figures.cpu_seconds;
    if (i == 0 || t.seconds < best_tar.seconds) best_tar = t;
    if (i == 0 || f.seconds < best_full.seconds) {
      best_full = f;
      full_figures = figures;
    }
    if (i + 1 < kRounds) fs::remove_all(out + "/full");
  }
  auto tar_size = fs::file_size(out + "/tree.tgz");

  // Best of several deltas too, each one file changed since the full build
  // (another file each time, the one before put back) and each starting from
  // the scan cache the full build left.
  const std::string cache = big + ".scan-cache.json", cache_after_full = out + "/full.scan-cache.json";
  fs::copy_file(cache, cache_after_full, fs::copy_options::overwrite_existing);
  Run delta;
  BuildFigures delta_figures;
  for (int i = 0; i < kRounds; ++i) {
    const std::string changed = bench::generatedFile(big, i * files / kRounds);
    const std::string original = readFile(changed);
    std::ofstream(changed, std::ios::app) << "// changed\n";
    fs::copy_file(cache_after_full, cache, fs::copy_options::overwrite_existing);
    fs::remove_all(out + "/delta");
    Run d = runChild({self, "build-child", big, out + "/delta", out + "/delta.json", out + "/full.json"});
    auto figures = readFigures(out + "/delta.json");
    d.seconds = figures.seconds;
    d.cpu_seconds = figures.cpu_seconds;
    if (i == 0 || d.seconds < delta.seconds) {
      delta = d;
      delta_figures = figures;
    }
    std::ofstream(changed, std::ios::binary | std::ios::trunc) << original;
  }

  Run small_full = full(small, out + "/small.json");
  auto small_figures = readFigures(out + "/small.json");
  small_full.seconds = small_figures.seconds;
  small_full.cpu_seconds = small_figures.cpu_seconds;

  std::printf("\n%-28s %9s %9s %10s %12s\n", "", "wall s", "cpu s", "peak MB", "output MB");
  auto row = [](const char* name, const Run& r, double mb) {
    std::printf("%-28s %9.2f %9.2f %10.1f %12.1f\n", name, r.seconds, r.cpu_seconds,
                static_cast<double>(r.max_rss_kb) / 1024, mb);
  };
  row("tar czf", best_tar, static_cast<double>(tar_size) / (1 << 20));
  row("snapshot full", best_full, static_cast<double>(full_figures.size) / (1 << 20));
  row("snapshot delta (1 file)", delta, static_cast<double>(delta_figures.size) / (1 << 20));
  row("snapshot full, 1/10 bytes", small_full, 0);
  std::printf("(snapshot times are of the build call, cpu including its Git children; peak memory of the whole\n"
              " child process; full and delta each best of %d, the deltas three different one-file changes from\n"
              " the same scan cache; delta scan %.3f s of %.3f s)\n",
              kRounds,
              delta_figures.scan_seconds, delta_figures.seconds);
  // The size to stay close to: single-threaded gzip -6 of the very same tar stream.
  sh(out, "gzip -dc '" + last_archive.path + "' | gzip -6 -n > '" + out + "/single.gz'");
  auto single_size = static_cast<double>(fs::file_size(out + "/single.gz"));
  std::printf("\n");
  char detail[160];
  std::snprintf(detail, sizeof detail, "%.2f s vs tar czf %.2f s", best_full.seconds, best_tar.seconds);
  bench::record({"snapshot build, full / tar czf", detail, best_full.seconds / best_tar.seconds, "<=", kFullTarget});
  std::snprintf(detail, sizeof detail, "%.1f MB vs gzip -6 %.1f MB", static_cast<double>(last_archive.size) / (1 << 20),
                single_size / (1 << 20));
  bench::record({"snapshot archive size / gzip -6", detail, static_cast<double>(last_archive.size) / single_size, "<=",
                 kSizeTarget});
  std::snprintf(detail, sizeof detail, "%.3f s vs %.2f s, %lld change(s), best of %d", delta.seconds,
                best_full.seconds, delta_figures.changes, kRounds);
  bench::record({"snapshot build, one-file delta / full", detail, delta.seconds / best_full.seconds, "<=",
                 kDeltaTarget});
  std::snprintf(detail, sizeof detail, "%.1f MB vs %.1f MB with 1/%d of the bytes",
                static_cast<double>(best_full.max_rss_kb) / 1024, static_cast<double>(small_full.max_rss_kb) / 1024,
                kSmallTreeDivisor);
  bench::record({"snapshot build, peak memory big / small tree", detail,
                 static_cast<double>(best_full.max_rss_kb) / static_cast<double>(small_full.max_rss_kb), "<=",
                 kMemoryTarget});
  std::printf("same by cpu time:      full / tar %.3f, delta / full %.3f\n", best_full.cpu_seconds / best_tar.cpu_seconds,
              delta.cpu_seconds / best_full.cpu_seconds);
  if (keep.empty()) bench::removeTree(work);
  return 0;
}
