// Snapshot apply against `tar xzf` of the same archive on a generated
// source-like tree: full apply into an empty workspace, and a delta of one
// changed file over the applied workspace.
//
//   apply_bench [--files N] [--mbytes M] [--keep DIR]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "snapshot/apply.h"
#include "snapshot/build.h"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr int kDefaultFiles = 10000;
constexpr int kDefaultMBytes = 200;
constexpr int kRounds = 3;
constexpr double kFullTarget = 1.5;
constexpr double kDeltaTarget = 0.1;

double cpuNow() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one Apply call.
struct Timing {
  double seconds = 0, cpu_seconds = 0;
};

Timing timedApply(const std::string& archive, const std::string& dest, const std::string& state) {
  std::ifstream in(archive, std::ios::binary);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpuNow();
  snapshot::apply(in, snapshot::ApplyOptions{dest, state, ""});
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuNow() - cpu_start};
}

void keepBest(Timing& best, const Timing& t, int round) {
  if (round == 0 || t.seconds < best.seconds) best.seconds = t.seconds;
  if (round == 0 || t.cpu_seconds < best.cpu_seconds) best.cpu_seconds = t.cpu_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int files = kDefaultFiles, mbytes = kDefaultMBytes;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--mbytes") mbytes = std::atoi(argv[i + 1]);
    else if (a == "--keep") keep = argv[i + 1];
  }
  std::string work = keep;
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zorv-apply-bench-XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
  }
  const auto tidy = bench::removeOnInterrupt(keep.empty() ? work : "");
  const std::string tree = work + "/tree", out = work + "/out", client = work + "/client", untar = work + "/untar";
  fs::remove_all(out);
  std::printf("generating %d files, about %d MB, and committing them...\n", files, mbytes);
  std::fflush(stdout);
  if (!fs::exists(tree + "/.git")) bench::generateTree(tree, files, static_cast<std::uint64_t>(mbytes) << 20);

  snapshot::BuildResult full;
  try {
    full = snapshot::buildWithOptions(tree, out + "/full", {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "build failed: %s\n", e.what());
    return 1;
  }
  std::printf("archive: %zu files, %.1f MB compressed\n", full.manifest.entries.size(),
              static_cast<double>(full.size) / (1 << 20));
  bench::sh(out, "cat '" + full.path + "' > /dev/null");  // both sides read it from the page cache

  // Best of several rounds each, alternating, to damp noise from other work on the machine.
  Timing best_tar, best_full;
  try {
    for (int i = 0; i < kRounds; ++i) {
      fs::remove_all(untar);
      fs::create_directories(untar);
      bench::Run t = bench::runChild({"tar", "xzf", full.path, "-C", untar});
      keepBest(best_tar, {t.seconds, t.cpu_seconds}, i);
      fs::remove_all(client);
      keepBest(best_full, timedApply(full.path, client + "/ws", client + "/state.json"), i);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apply failed: %s\n", e.what());
    return 1;
  }

  // One file changed since the full snapshot, applied over the workspace that holds it.
  {
    std::ofstream f(tree + "/src/mod0/pkg0/file0.cpp", std::ios::app);
    f << "// changed\n";
  }
  snapshot::BuildResult delta = snapshot::buildDeltaWithOptions(tree, out + "/delta", full.manifest, {});
  Timing best_delta;
  for (int i = 0; i < kRounds; ++i) {
    fs::remove_all(client);
    timedApply(full.path, client + "/ws", client + "/state.json");
    keepBest(best_delta, timedApply(delta.path, client + "/ws", client + "/state.json"), i);
  }
  {
    // Undo the change so that a kept tree stays as generated.
    bench::sh(tree, "git checkout -q -- src/mod0/pkg0/file0.cpp");
  }

  std::printf("%s\n", bench::machineLine().c_str());
  std::printf("\n%-28s %9s %9s\n", "", "wall s", "cpu s");
  std::printf("%-28s %9.3f %9.3f\n", "tar xzf", best_tar.seconds, best_tar.cpu_seconds);
  std::printf("%-28s %9.3f %9.3f\n", "snapshot apply, full", best_full.seconds, best_full.cpu_seconds);
  std::printf("%-28s %9.3f %9.3f  (%zu change(s))\n", "snapshot apply, delta", best_delta.seconds,
              best_delta.cpu_seconds, delta.manifest.changes.size());
  std::printf("(best of %d rounds each; cpu of the delta includes its hashing workers)\n", kRounds);
  std::printf("\n");
  char detail[160];
  std::snprintf(detail, sizeof detail, "%.2f s vs tar xzf %.2f s", best_full.seconds, best_tar.seconds);
  bench::record({"snapshot apply, full / tar xzf", detail, best_full.seconds / best_tar.seconds, "<=", kFullTarget});
  std::snprintf(detail, sizeof detail, "%.3f s vs %.2f s", best_delta.seconds, best_full.seconds);
  bench::record({"snapshot apply, one-file delta / full", detail, best_delta.seconds / best_full.seconds, "<=",
                 kDeltaTarget});
  if (keep.empty()) bench::removeTree(work);
  return 0;
}
