// `zorv sync` end to end (relay-sim, `zorv parent run`, `zorv client run`, all
// on loopback) against what a user would otherwise type, `rsync -az --delete`
// over SSH to an sshd of the benchmark's own: a full copy of the snapshot
// benchmark's generated tree, then the same one-file change on both sides.
//
//   sync_bench [--files N] [--mbytes M] [--runs R] [--keep DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_util.h"
#include "core/json.h"
#include "ssh_server.h"
#include "support/fleet.h"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr int kDefaultFiles = 10000;
constexpr int kDefaultMBytes = 200;
// Best of this many one-file deltas on each side, to damp noise from other
// work on the machine. The full copies run once: a second one would not be full.
constexpr int kDefaultRuns = 3;
constexpr double kFullTarget = 1.5;
constexpr double kDeltaTarget = 3.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One `zorv sync` as the parent user, from inside the tree.
double zorv_sync(testing::Fleet& fleet, const std::string& tree, std::string* err = nullptr) {
  auto start = std::chrono::steady_clock::now();
  auto r = fleet.runParent({"sync", "box"}, {.cwd = tree});
  double s = seconds_since(start);
  if (r.code != 0) {
    std::fprintf(stderr, "zorv sync failed (%d): %s\n%s\n", r.code, r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  if (err) *err = r.err;
  return s;
}

double rsync(const bench::SshServer& ssh, const std::string& tree, const std::string& dest) {
  // .git stays home, as the sync leaves it out too.
  return bench::run_child({"rsync", "-az", "--delete", "--exclude=.git", "-e", ssh.rsh(), tree + "/",
                           ssh.destination() + ":" + dest + "/"})
      .seconds;
}

// Where the daemon's last sync spent its time, from its JSON log: the build,
// and the client's download and apply as the client reported it.
std::string last_breakdown(testing::Fleet& fleet) {
  std::string build = "?", client = "?", bytes = "?";
  std::istringstream log(fleet.parentDaemon()->err());
  for (std::string line; std::getline(log, line);) {
    Json j;
    try {
      j = parse_json(line);
    } catch (const std::exception&) {
      continue;
    }
    if (j.value("msg", "") == "fleet snapshot prepared") {
      build = std::to_string(j.value("duration_ms", 0));
      bytes = std::to_string(j.value("compressed_bytes", 0));
    }
    if (j.value("msg", "") == "fleet repository sync finished") client = std::to_string(j.value("duration_ms", 0));
  }
  return "build " + build + " ms, client " + client + " ms, archive " + bytes + " bytes";
}

void change_one_file(const std::string& tree, int round) {
  std::ofstream(tree + "/src/mod0/pkg0/file0.cpp", std::ios::app) << "// changed " << round << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int files = kDefaultFiles, mbytes = kDefaultMBytes, runs = kDefaultRuns;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--mbytes") mbytes = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--keep") keep = argv[i + 1];
  }
  std::string work = keep;
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zorv-sync-bench-XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
  }
  const std::string tree = work + "/tree", rsync_dest = work + "/rsync-dest";
  std::printf("generating %d files, about %d MB, and committing them...\n", files, mbytes);
  std::fflush(stdout);
  if (!fs::exists(tree + "/.git")) bench::generate_tree(tree, files, static_cast<std::uint64_t>(mbytes) << 20);
  std::printf("tree: %d files, %.1f MB\n", files, static_cast<double>(bench::tree_bytes(tree)) / (1 << 20));
  {
    std::ifstream load("/proc/loadavg");
    std::string one;
    load >> one;
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(), one.c_str());
  }
  std::fflush(stdout);

  try {
    bench::SshServer ssh(work + "/ssh");
    testing::Fleet fleet;
    fs::remove_all(rsync_dest);
    fs::create_directories(rsync_dest);
    // Warm the page cache so neither side pays for the first read.
    bench::sh(tree, "tar cf - --exclude=.git . > /dev/null");

    std::string err;
    double zorv_full = zorv_sync(fleet, tree, &err);
    std::string zorv_full_build = last_breakdown(fleet);
    double rsync_full = rsync(ssh, tree, rsync_dest);

    double zorv_delta = 0, rsync_delta = 0;
    std::string zorv_delta_build;
    for (int i = 0; i < runs; ++i) {
      change_one_file(tree, i);
      double z = zorv_sync(fleet, tree);
      double r = rsync(ssh, tree, rsync_dest);
      if (i == 0 || z < zorv_delta) {
        zorv_delta = z;
        zorv_delta_build = last_breakdown(fleet);
      }
      if (i == 0 || r < rsync_delta) rsync_delta = r;
    }

    std::printf("\n%-32s %9s\n", "", "wall s");
    std::printf("%-32s %9.2f   (%s)\n", "zorv sync, full", zorv_full, zorv_full_build.c_str());
    std::printf("%-32s %9.2f\n", "rsync -az --delete, full", rsync_full);
    std::printf("%-32s %9.2f   (best of %d; %s)\n", "zorv sync, one-file delta", zorv_delta, runs,
                zorv_delta_build.c_str());
    std::printf("%-32s %9.2f   (best of %d)\n", "rsync -az --delete, one file", rsync_delta, runs);
    std::printf("\nfull:  zorv / rsync = %.2f  (target <= %.1f)\n", zorv_full / rsync_full, kFullTarget);
    std::printf("delta: zorv / rsync = %.2f  (target <= %.1f)\n", zorv_delta / rsync_delta, kDeltaTarget);
    std::printf("(zorv times are whole `zorv sync` commands: registration, claim, build, upload through relay-sim,\n"
                " the client's download and apply; rsync's include the SSH connection)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync benchmark failed: %s\n", e.what());
    return 1;
  }
  if (keep.empty()) fs::remove_all(work);
  return 0;
}
