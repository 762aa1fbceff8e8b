// `zorv sync` end to end (relay-sim, `zorv parent run`, `zorv client run`, all
// on loopback) against what a user would otherwise type, `rsync -az --delete`
// over SSH to an sshd of the benchmark's own: a full copy of the snapshot
// benchmark's generated tree and of the installed Boost headers, then the same
// one-file change on both sides. Then the daemons' resident memory over a run
// of syncs of the generated tree. And a command sent with a 1 s timeout to a
// client agent at a tenth of a core that must first finish the rollback of
// a cut sync of the whole generated tree.
//
//   sync_bench [--files N] [--mbytes M] [--runs R] [--syncs S] [--keep DIR]
//              [--tree all|generated|memory|rollback|boost]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/time.h"
#include "snapshot/install.h"
#include "bench/ssh_server.h"
#include "support/eventually.h"
#include "support/fleet.h"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr int kDefaultFiles = 10000;
constexpr int kDefaultMBytes = 200;
// Rounds of full copy and one-file delta on each side; the best of each is
// kept, to damp noise from other work on the machine.
constexpr int kDefaultRuns = 3;
constexpr double kFullTarget = 1.0;
constexpr double kDeltaTarget = 0.5;
constexpr const char* kBoostHeaders = "/usr/include/boost";
// zorv with the tests' kill points inside an install.
constexpr const char* kHookedZorv = ZORV_BINARY_DIR "/zorv-test-hooks";
// The memory run: syncs in one fleet, every kFullEvery-th of them full, each
// after a change to kChangedFiles files; what each daemon holds after the
// last, against what it held after the second (the first full and the first
// delta behind it), must stay within kMemoryGrowthTarget and kMemoryTargetMib.
constexpr int kDefaultSyncs = 20;
constexpr int kFullEvery = 4;
constexpr int kChangedFiles = 100;
constexpr double kMemoryGrowthTarget = 1.25;
constexpr double kMemoryTargetMib = 64;
// A daemon finishes its part of a sync (the parent saves the new base, each
// frees what the sync held) after the command has its result, on a thread
// that then ends: the daemons are read once they are back to the threads
// they had before the first sync, or after this long.
constexpr auto kMemorySettleLimit = std::chrono::seconds(30);

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One `zorv sync` as the parent user, from inside the tree.
double zorvSync(testing::Fleet& fleet, const std::string& tree, bool full = false) {
  std::vector<std::string> args = {"sync", "box"};
  if (full) args.push_back("--full");
  auto start = std::chrono::steady_clock::now();
  auto r = fleet.runParent(args, {.cwd = tree});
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

// Where the last sync spent its time, from the daemons' JSON logs: the
// parent's build (Git listing, scan and hashing, archive) and upload, and the
// client's download, verification, extraction and install. The client's
// phases may overlap; each is its own span.
struct Breakdown {
  double listing = 0, scan = 0, archive = 0, upload = 0;
  double download = 0, verify = 0, extract = 0, install = 0;
  long long archive_bytes = 0;
};

// The last line of the log with this message, or null.
Json lastLine(const std::string& log_text, const std::string& msg) {
  Json found;
  std::istringstream log(log_text);
  for (std::string line; std::getline(log, line);) {
    try {
      Json j = parseJson(line);
      if (j.value("msg", "") == msg) found = std::move(j);
    } catch (const std::exception&) {
    }
  }
  return found;
}

double seconds(const Json& line, const char* key) {
  return line.is_object() ? static_cast<double>(line.value(key, 0LL)) / 1000 : 0;
}

Breakdown lastBreakdown(testing::Fleet& fleet) {
  Breakdown b;
  const Json prepared = lastLine(fleet.parentDaemon()->err(), "fleet snapshot prepared");
  if (prepared.is_object()) b.archive_bytes = prepared.value("compressed_bytes", 0LL);
  const Json parent = lastLine(fleet.parentDaemon()->err(), "fleet snapshot phases");
  b.listing = seconds(parent, "git_listing_ms");
  b.scan = seconds(parent, "scan_ms");
  b.archive = seconds(parent, "archive_ms");
  b.upload = seconds(parent, "upload_ms");
  const Json client = lastLine(fleet.clientDaemon()->err(), "sync phases");
  b.download = seconds(client, "download_ms");
  b.verify = seconds(client, "verify_ms");
  b.extract = seconds(client, "extract_ms");
  b.install = seconds(client, "install_ms");
  return b;
}

std::string describe(const Breakdown& b) {
  char out[320];
  std::snprintf(out, sizeof out,
                "git listing %.2f, scan+hash %.2f, archive %.2f, upload %.2f, download %.2f, verify %.2f, "
                "extract %.2f, install %.2f s; archive %.1f MB",
                b.listing, b.scan, b.archive, b.upload, b.download, b.verify, b.extract, b.install,
                static_cast<double>(b.archive_bytes) / (1 << 20));
  return out;
}

// One tree synced full and with a one-file change, against rsync; best of
// the rounds, recorded under the tree's label.
void benchTree(const bench::SshServer& ssh, const std::string& label, const std::string& tree,
               const std::string& changed_file, int runs) {
  // Warm the page cache so neither side pays for the first read.
  bench::sh(tree, "tar cf - --exclude=.git . > /dev/null");
  const std::string heading = label.empty() ? "generated tree" : label.substr(1);
  std::printf("\n%s: %s\n", heading.c_str(), bench::machineLine().c_str());
  std::fflush(stdout);
  // Each round: a fresh fleet and an empty rsync target for the full copy,
  // then the same one-file change on both sides.
  double zorv_full = 0, rsync_full = 0, zorv_delta = 0, rsync_delta = 0;
  Breakdown full_parts, delta_parts;
  for (int i = 0; i < runs; ++i) {
    testing::Fleet fleet({.parent_args = {"--log-level", "debug"}, .client_args = {"--log-level", "debug"}});
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    // Empty, and writable by the user the SSH side logs in as.
    const std::string rsync_dest = ssh.scratch("rsync-dest");
    double zf = zorvSync(fleet, tree);
    auto zf_parts = lastBreakdown(fleet);
    double rf = rsync(ssh, tree, rsync_dest);
    std::ofstream(tree + "/" + changed_file, std::ios::app) << "// changed " << i << "\n";
    double zd = zorvSync(fleet, tree);
    auto zd_parts = lastBreakdown(fleet);
    double rd = rsync(ssh, tree, rsync_dest);
    std::printf("round %d: zorv full %.2f s, rsync full %.2f s; zorv delta %.2f s, rsync delta %.2f s (%s)\n"
                "  full:  %s\n  delta: %s\n",
                i + 1, zf, rf, zd, rd, bench::machineLine().c_str(), describe(zf_parts).c_str(),
                describe(zd_parts).c_str());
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

  std::printf("\n%-32s %9s   (best of %d)\n", heading.c_str(), "wall s", runs);
  std::printf("%-32s %9.2f   (%s)\n", "zorv sync, full", zorv_full, describe(full_parts).c_str());
  std::printf("%-32s %9.2f\n", "rsync -az --delete, full", rsync_full);
  std::printf("%-32s %9.2f   (%s)\n", "zorv sync, one-file delta", zorv_delta, describe(delta_parts).c_str());
  std::printf("%-32s %9.2f\n", "rsync -az --delete, one file", rsync_delta);
  std::printf("\n");
  char detail[200];
  std::snprintf(detail, sizeof detail, "%.2f s vs %.2f s", zorv_full, rsync_full);
  bench::record({"zorv sync, full / rsync -az over ssh" + label, detail, zorv_full / rsync_full, "<=", kFullTarget});
  std::snprintf(detail, sizeof detail, "%.2f s vs %.2f s", zorv_delta, rsync_delta);
  bench::record({"zorv sync, one-file delta / rsync" + label, detail, zorv_delta / rsync_delta, "<=", kDeltaTarget});
}

// Each daemon's resident memory after `syncs` syncs of the tree, against
// what it held after the second.
void benchMemory(const std::string& tree, int files, int syncs) {
  std::printf("\ndaemon memory over %d syncs, one in %d full: %s\n", syncs, kFullEvery, bench::machineLine().c_str());
  std::fflush(stdout);
  testing::Fleet fleet;
  const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
  struct Daemon {
    const char* name;
    int pid;
    double idle_threads = 0;
    double second = 0, last = 0;
  };
  Daemon daemons[] = {{"parent daemon", fleet.parentDaemon()->pid()}, {"client agent", fleet.clientDaemon()->pid()}};
  for (auto& d : daemons) d.idle_threads = bench::processStatus(d.pid, "Threads");
  for (int n = 1; n <= syncs; ++n) {
    for (int i = 0; i < kChangedFiles; ++i) {
      std::ofstream(bench::generatedFile(tree, (n * kChangedFiles + i) % files), std::ios::app)
          << "// sync " << n << "\n";
    }
    const bool full = n % kFullEvery == 0;
    const double s = zorvSync(fleet, tree, full);
    const auto settle_start = std::chrono::steady_clock::now();
    for (const auto& d : daemons) {
      while (bench::processStatus(d.pid, "Threads") > d.idle_threads &&
             std::chrono::steady_clock::now() - settle_start < kMemorySettleLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::printf("sync %2d (%s) %.2f s:", n, full || n == 1 ? "full" : "delta", s);
    for (auto& d : daemons) {
      d.last = bench::processStatus(d.pid, "VmRSS") / 1024;
      if (n == 2) d.second = d.last;
      std::printf("  %s %.1f MiB (%.0f threads)", d.name, d.last, bench::processStatus(d.pid, "Threads"));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (const auto& d : daemons) {
    char detail[200];
    std::snprintf(detail, sizeof detail, "%.1f MiB after sync %d vs %.1f MiB after sync 2; peak %.1f MiB", d.last,
                  syncs, d.second, bench::processStatus(d.pid, "VmHWM") / 1024);
    bench::record({std::string(d.name) + " resident, sync " + std::to_string(syncs) + " / sync 2", detail,
                   d.second > 0 ? d.last / d.second : 0, "<=", kMemoryGrowthTarget});
    bench::record({std::string(d.name) + " resident MiB after " + std::to_string(syncs) + " syncs", "VmRSS", d.last,
                   "<=", kMemoryTargetMib});
  }
}

// A cgroup of the first cpu controller that gives what is put in it a
// tenth of one core; available() says whether this machine has one to give.
class TenthOfACore {
 public:
  static constexpr const char* kController = "/sys/fs/cgroup/cpu";
  TenthOfACore() : group_(std::string(kController) + "/zorv-bench-" + std::to_string(::getpid())) {
    std::error_code ec;
    available_ = ::geteuid() == 0 && fs::create_directory(group_, ec) && write("cpu.cfs_period_us", "100000") &&
                 write("cpu.cfs_quota_us", "10000");
  }
  ~TenthOfACore() {
    // What is still in it goes back to the root group first.
    std::ifstream procs(group_ + "/cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) std::ofstream(std::string(kController) + "/cgroup.procs") << pid;
    std::error_code ec;
    fs::remove(group_, ec);
  }
  TenthOfACore(const TenthOfACore&) = delete;
  TenthOfACore& operator=(const TenthOfACore&) = delete;
  bool available() const { return available_; }
  // Every thread of the process, and what it starts from now on.
  bool hold(int pid) { return write("cgroup.procs", std::to_string(pid)); }

 private:
  bool write(const std::string& file, const std::string& value) {
    std::ofstream out(group_ + "/" + file);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  std::string group_;
  bool available_ = false;
};

// The backup folder of an install cut off in the workspace dest, holding
// its journal; "" when there is none.
std::string cutInstall(const std::string& dest) {
  for (const auto& e : fs::directory_iterator(fs::path(dest).parent_path())) {
    if (e.path().filename().string().starts_with(".zorv-backup-") && fs::exists(e.path() / "journal.json")) {
      return e.path().string();
    }
  }
  return "";
}

// A command that must first finish the rollback of a cut sync that changed
// every file of the tree, sent with `zorv exec --timeout 1s` to a client
// agent given a tenth of one core: it is answered within that second, by
// its start or by a refusal, never left as an unknown outcome.
void benchRollback(const std::string& tree, int files) {
  std::printf("\na 1 s command that must finish a %d-file rollback, client agent at a tenth of a core: %s\n", files,
              bench::machineLine().c_str());
  std::fflush(stdout);
  const std::string name = "exec 1s timeout, " + std::to_string(files) + "-file rollback first, agent 10% CPU: s";
  TenthOfACore tenth;
  if (!tenth.available()) {
    std::printf("no cgroup cpu controller to write here (needs root and %s); left out\n", TenthOfACore::kController);
    return;
  }
  testing::Fleet fleet;
  const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
  zorvSync(fleet, tree, true);
  std::string dest;
  for (const auto& parent : fs::directory_iterator(fleet.clientHome() + "/.zorv")) {
    for (const auto& e : fs::directory_iterator(parent.path())) {
      if (e.is_directory() && !e.path().filename().string().starts_with(".")) dest = e.path().string();
    }
  }
  // The agent, run with the tests' kill points, dies inside the install of a
  // sync that changes every file, once they are all in and before its state
  // is saved: the rollback takes every one of them out and looks at it.
  const std::string id = testing::Fleet::kClientIDs[0];
  fleet.stopClient();
  if (!testing::eventually([&] { return !fleet.clientOnline(id); })) {
    throw Error("the relay still lists the stopped client agent as online");
  }
  for (int i = 0; i < files; ++i) std::ofstream(bench::generatedFile(tree, i), std::ios::app) << "// cut\n";
  auto env = fleet.clientEnv();
  env[snapshot::kTestInstallKillEnv] = "save";
  testing::ZorvProcess dying({"client", "run"}, env, fleet.dir(), {.cwd = fleet.clientHome(), .program = kHookedZorv});
  if (!testing::eventually([&] { return fleet.clientOnline(id); })) {
    throw Error("the client agent with kill points did not come up: " + dying.err());
  }
  const auto cut = fleet.runParent({"sync", "box"}, {.cwd = tree});
  if (dying.wait(std::chrono::seconds(120)) != 128 + SIGKILL) {
    throw Error("the client agent was not cut inside its install: " + cut.err + dying.err());
  }
  const std::string backup = cutInstall(dest);
  if (backup.empty()) throw Error("the cut install left no backup folder");
  // What the user saved over a file the cut sync installed stops the
  // restart's rollback; then the user moves it out, as the refusal says.
  const std::string mine = bench::generatedFile(dest, 0);
  std::ofstream(mine, std::ios::trunc) << "mine\n";
  fleet.startClient();
  if (!fs::exists(backup)) throw Error("the restart's rollback was not stopped");
  fs::remove(mine);
  if (!tenth.hold(fleet.clientDaemon()->pid())) throw Error("the client agent could not be put in its cgroup");

  const auto start = std::chrono::steady_clock::now();
  auto r = fleet.runParent({"exec", "--timeout", "1s", "box", "--", "date +%s.%N >> marker"}, {.cwd = tree});
  const double answered = secondsSince(start);
  std::string outcome = "started";
  if (r.err.find("outcome unknown") != std::string::npos) {
    outcome = "outcome unknown";
  } else if (r.code != 0) {
    outcome = r.err.find("nothing was started") != std::string::npos ? "refused" : "failed: " + r.err;
  }
  std::printf("answered in %.2f s: %s\n%s", answered, outcome.c_str(), r.err.c_str());
  // The rollback goes on meanwhile, and is timed to its end.
  testing::eventually([&] { return !fs::exists(backup); }, std::chrono::minutes(10));
  std::printf("rollback ended %.1f s after the command was sent\n", secondsSince(start));
  std::fflush(stdout);
  if (outcome != "started" && outcome != "refused") {
    bench::record({name, outcome, answered, bench::kFailed, 0});
    return;
  }
  bench::record({name, outcome, answered, "<=", 1.0});
}

}  // namespace

int main(int argc, char** argv) {
  int files = kDefaultFiles, mbytes = kDefaultMBytes, runs = kDefaultRuns, syncs = kDefaultSyncs;
  std::string keep, only = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--mbytes") mbytes = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--syncs") syncs = std::max(2, std::atoi(argv[i + 1]));
    else if (a == "--keep") keep = argv[i + 1];
    else if (a == "--tree") only = argv[i + 1];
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
    if (only == "all" || only == "generated") benchTree(ssh, "", tree, "src/mod0/pkg0/file0.cpp", runs);
    if (only == "all" || only == "memory") benchMemory(tree, files, syncs);
    if (only == "all" || only == "rollback") benchRollback(tree, files);
    // A real tree beside the generated one, so that no figure depends on
    // the tree's shape: the installed Boost headers, committed afresh.
    if (only == "generated" || only == "memory" || only == "rollback") {
    } else if (!fs::exists(kBoostHeaders)) {
      std::printf("no %s here; the Boost headers tree is left out\n", kBoostHeaders);
    } else {
      const std::string boost = work + "/boost";
      if (!fs::exists(boost + "/.git")) {
        bench::sh(work, std::string("cp -R ") + kBoostHeaders + " boost");
        bench::commitTree(boost, "boost");
      }
      std::printf("Boost headers tree: %.1f MB\n", static_cast<double>(bench::treeBytes(boost)) / (1 << 20));
      benchTree(ssh, " (Boost headers)", boost, "version.hpp", runs);
    }
    std::printf("(zorv times are whole `zorv sync` commands: registration, claim, build, upload through relay-sim,\n"
                " the client's download and apply; rsync's include the SSH connection)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync benchmark failed: %s\n", e.what());
    return 1;
  }
  if (keep.empty()) bench::removeTree(work);
  return 0;
}
