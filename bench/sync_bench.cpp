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
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench_util.h"
#include "core/json.h"
#include "core/time.h"
#include "ssh_server.h"
#include "support/fleet.h"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr int kDefaultFiles = 10000;
constexpr int kDefaultMBytes = 200;
// Rounds of full copy and one-file delta on each side; the best of each is
// kept, to damp noise from other work on the machine.
constexpr int kDefaultRuns = 3;
constexpr double kFullTarget = 0.7;
constexpr double kDeltaTarget = 0.5;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One `zorv sync` as the parent user, from inside the tree.
double zorvSync(testing::Fleet& fleet, const std::string& tree) {
  auto start = std::chrono::steady_clock::now();
  auto r = fleet.runParent({"sync", "box"}, {.cwd = tree});
  double s = secondsSince(start);
  if (r.code != 0) {
    std::fprintf(stderr, "zorv sync failed (%d): %s\n%s\n", r.code, r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  return s;
}

double rsync(const bench::SshServer& ssh, const std::string& tree, const std::string& dest) {
  // .git stays home, as the sync leaves it out too.
  return bench::runChild({"rsync", "-az", "--delete", "--exclude=.git", "-e", ssh.rsh(), tree + "/",
                           ssh.destination() + ":" + dest + "/"})
      .seconds;
}

// Where the daemon's last sync spent its time, from the times of its JSON
// log lines: the build, the upload through relay-sim, and the client's part
// (download, verify, apply) until its result arrived.
struct Breakdown {
  double build = 0, upload = 0, client = 0;
  long long archive_bytes = 0;
};
Breakdown lastBreakdown(testing::Fleet& fleet) {
  std::map<std::string, Time> at;
  Breakdown b;
  std::istringstream log(fleet.parentDaemon()->err());
  for (std::string line; std::getline(log, line);) {
    Json j;
    try {
      j = parseJson(line);
    } catch (const std::exception&) {
      continue;
    }
    std::string msg = j.value("msg", "");
    if (msg == "fleet snapshot preparation started") at.clear();
    if (msg == "fleet snapshot prepared") b.archive_bytes = j.value("compressed_bytes", 0LL);
    if (j.contains("time")) at[msg] = Time::parseRfc3339(j["time"].get<std::string>());
  }
  auto span = [&](const char* from, const char* to) {
    if (!at.count(from) || !at.count(to)) return 0.0;
    return std::chrono::duration<double>(at[to] - at[from]).count();
  };
  b.build = span("fleet snapshot preparation started", "fleet snapshot prepared");
  b.upload = span("fleet snapshot prepared", "fleet repository sync started");
  b.client = span("fleet repository sync started", "fleet repository sync finished");
  return b;
}

std::string describe(const Breakdown& b) {
  char out[160];
  std::snprintf(out, sizeof out, "build %.2f, upload %.2f, client %.2f s; archive %.1f MB", b.build, b.upload,
                b.client, static_cast<double>(b.archive_bytes) / (1 << 20));
  return out;
}

void changeOneFile(const std::string& tree, int round) {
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
  const auto tidy = bench::removeOnInterrupt(keep.empty() ? work : "");
  const std::string tree = work + "/tree";
  std::printf("generating %d files, about %d MB, and committing them...\n", files, mbytes);
  std::fflush(stdout);
  if (!fs::exists(tree + "/.git")) bench::generateTree(tree, files, static_cast<std::uint64_t>(mbytes) << 20);
  std::printf("tree: %d files, %.1f MB\n", files, static_cast<double>(bench::treeBytes(tree)) / (1 << 20));
  std::printf("%s\n", bench::machineLine().c_str());
  std::fflush(stdout);

  try {
    bench::SshServer ssh(work + "/ssh");
    // Warm the page cache so neither side pays for the first read.
    bench::sh(tree, "tar cf - --exclude=.git . > /dev/null");

    // Each round: a fresh fleet and an empty rsync target for the full copy,
    // then the same one-file change on both sides. Best of the rounds.
    double zorv_full = 0, rsync_full = 0, zorv_delta = 0, rsync_delta = 0;
    Breakdown full_parts, delta_parts;
    for (int i = 0; i < runs; ++i) {
      testing::Fleet fleet;
      const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
      // Empty, and writable by the user the SSH side logs in as.
      const std::string rsync_dest = ssh.scratch("rsync-dest");
      double zf = zorvSync(fleet, tree);
      auto zf_parts = lastBreakdown(fleet);
      double rf = rsync(ssh, tree, rsync_dest);
      changeOneFile(tree, i);
      double zd = zorvSync(fleet, tree);
      auto zd_parts = lastBreakdown(fleet);
      double rd = rsync(ssh, tree, rsync_dest);
      std::printf("round %d: zorv full %.2f s (%s), rsync full %.2f s; zorv delta %.2f s (%s), rsync delta %.2f s\n",
                  i + 1, zf, describe(zf_parts).c_str(), rf, zd, describe(zd_parts).c_str(), rd);
      std::fflush(stdout);
      if (i == 0 || zf < zorv_full) {
        zorv_full = zf;
        full_parts = zf_parts;
      }
      if (i == 0 || zd < zorv_delta) {
        zorv_delta = zd;
        delta_parts = zd_parts;
      }
      if (i == 0 || rf < rsync_full) rsync_full = rf;
      if (i == 0 || rd < rsync_delta) rsync_delta = rd;
    }

    std::printf("\n%-32s %9s   (best of %d)\n", "", "wall s", runs);
    std::printf("%-32s %9.2f   (%s)\n", "zorv sync, full", zorv_full, describe(full_parts).c_str());
    std::printf("%-32s %9.2f\n", "rsync -az --delete, full", rsync_full);
    std::printf("%-32s %9.2f   (%s)\n", "zorv sync, one-file delta", zorv_delta, describe(delta_parts).c_str());
    std::printf("%-32s %9.2f\n", "rsync -az --delete, one file", rsync_delta);
    std::printf("\n");
    char detail[200];
    std::snprintf(detail, sizeof detail, "%.2f s vs %.2f s", zorv_full, rsync_full);
    bench::record({"zorv sync, full / rsync -az over ssh", detail, zorv_full / rsync_full, "<=", kFullTarget});
    std::snprintf(detail, sizeof detail, "%.2f s vs %.2f s", zorv_delta, rsync_delta);
    bench::record({"zorv sync, one-file delta / rsync", detail, zorv_delta / rsync_delta, "<=", kDeltaTarget});
    std::printf("(zorv times are whole `zorv sync` commands: registration, claim, build, upload through relay-sim,\n"
                " the client's download and apply; rsync's include the SSH connection)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync benchmark failed: %s\n", e.what());
    return 1;
  }
  if (keep.empty()) fs::remove_all(work);
  return 0;
}
