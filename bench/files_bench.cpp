// `zorv push` and `zorv pull` end to end (relay-sim, `zorv parent run`,
// `zorv client run`, all on loopback) against `scp` of the same file to an
// sshd of the benchmark's own, in the same run, with the peak memory of the
// two daemons.
//
//   files_bench [--push-mbytes N] [--pull-mbytes N] [--runs R] [--keep DIR]
//
// A pull is limited to 256 MiB by the client, so its file is at most that.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/bench_util.h"
#include "bench/ssh_server.h"
#include "support/fleet.h"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr int kDefaultPushMBytes = 1024;
constexpr int kDefaultPullMBytes = 256;
constexpr int kDefaultRuns = 2;
constexpr double kTarget = 1.5;      // zorv wall time / scp wall time
constexpr double kPeakRSSMiB = 64;  // each daemon
constexpr const char* kMemoryFolder = "/dev/shm";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The last progress line of each phase a command printed, for where the
// time went ("uploading: ... MiB/s ...").
std::string phases(const std::string& err) {
  std::map<std::string, std::string> last;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos && line.find("MiB/s") != std::string::npos) last[line.substr(0, colon)] = line;
  }
  std::string out;
  for (const auto& [phase, line] : last) out += "    " + line + "\n";
  return out;
}

// CPU seconds a process has used so far; 0 when unknown.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: state is the
  // third field, utime and stime the 14th and 15th.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double childrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double timedZorv(testing::Fleet& fleet, const std::vector<std::string>& args) {
  const int pids[] = {fleet.parentDaemon()->pid(), fleet.clientDaemon()->pid(), fleet.relay().pid()};
  double before[3], after[3];
  for (int i = 0; i < 3; ++i) before[i] = cpuSeconds(pids[i]);
  const double cli_before = childrenCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto r = fleet.runParent(args);
  double s = secondsSince(start);
  if (r.code != 0) {
    // Thrown, not exited: the fleet, its daemons and its gigabyte files go
    // on the way out.
    throw std::runtime_error("zorv " + args[0] + " failed (" + std::to_string(r.code) + "): " + r.out + "\n" + r.err);
  }
  for (int i = 0; i < 3; ++i) after[i] = cpuSeconds(pids[i]);
  std::printf("  zorv %s: %.2f s (CPU s: command %.2f, parent daemon %.2f, client agent %.2f, relay-sim %.2f)\n%s",
              args[0].c_str(), s, childrenCpuSeconds() - cli_before, after[0] - before[0], after[1] - before[1],
              after[2] - before[2], phases(r.err).c_str());
  return s;
}

// scp with the server's ssh options.
std::vector<std::string> scp(const bench::SshServer& ssh, const std::string& from, const std::string& to) {
  auto args = ssh.sshCommand();
  args[0] = "scp";
  for (auto& a : args) {
    if (a == "-p") a = "-P";
  }
  // The classic protocol: the benchmark's sshd runs no SFTP subsystem.
  args.insert(args.begin() + 1, {"-q", "-O"});
  args.push_back(from);
  args.push_back(to);
  return args;
}

// A folder under the work folder that the SSH login user may write; the
// copies stay off the disk when the work folder is in memory.
std::string scratch(const std::string& work, const std::string& name) {
  std::string dir = work + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  int push_mbytes = kDefaultPushMBytes, pull_mbytes = kDefaultPullMBytes, runs = kDefaultRuns;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--push-mbytes") push_mbytes = std::atoi(argv[i + 1]);
    else if (a == "--pull-mbytes") pull_mbytes = std::min(256, std::atoi(argv[i + 1]));
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--keep") keep = argv[i + 1];
  }
  std::string work = keep;
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zorv-files-bench-XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
  }
  const auto tidy = bench::removeOnInterrupt(keep.empty() ? work : "");
  // The SSH login user (a throwaway one when run as root) reaches the copies.
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::printf("%s\n", bench::machineLine().c_str());
  std::fflush(stdout);
  try {
    bench::SshServer ssh(work + "/ssh");
    // The relay is a service of its own: what its storage costs is not
    // zorv's, so the stand-in keeps its chunks in memory where it can.
    testing::FleetOptions fleet_options;
    static std::string relay_store;
    if (fs::is_directory(kMemoryFolder)) {
      std::string tmpl = std::string(kMemoryFolder) + "/zorv-files-bench-relay-XXXXXX";
      if (::mkdtemp(tmpl.data())) relay_store = tmpl;
    }
    // Also on a failure's early exit: the chunks hold memory.
    std::atexit([] {
      std::error_code ec;
      if (!relay_store.empty()) fs::remove_all(relay_store, ec);
    });
    if (!relay_store.empty()) fleet_options.relay_args = {"--artifact-dir", relay_store};
    std::printf("relay-sim artifact chunks: %s\n", relay_store.empty() ? "on disk" : relay_store.c_str());
    testing::Fleet fleet(fleet_options);
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    const std::string big = fleet.parentHome() + "/push.bin";
    bench::sh(fleet.parentHome(), "head -c " + std::to_string(push_mbytes) + "M /dev/urandom > push.bin");
    bench::sh(fleet.clientHome(), "head -c " + std::to_string(pull_mbytes) + "M /dev/urandom > pull.bin");
    auto claimed = fleet.runParent({"session", "claim", "box"});
    if (claimed.code != 0) throw std::runtime_error("claim failed: " + claimed.err);
    // Warm the page cache so neither side pays for the first read.
    bench::sh(fleet.parentHome(), "cat push.bin > /dev/null");
    bench::sh(fleet.clientHome(), "cat pull.bin > /dev/null");

    double zorv_push = 0, scp_push = 0, zorv_pull = 0, scp_pull = 0;
    for (int i = 0; i < runs; ++i) {
      double zp = timedZorv(fleet, {"push", "box", big, "--temporary"});
      const std::string scp_dest = scratch(work, "scp-push");
      double sp = bench::runChild(scp(ssh, big, ssh.destination() + ":" + scp_dest + "/")).seconds;
      const std::string pulled = fleet.parentHome() + "/pulled-" + std::to_string(i) + ".bin";
      double zl = timedZorv(fleet, {"pull", "box", "pull.bin", pulled});
      const std::string scp_pulled = work + "/scp-pulled-" + std::to_string(i) + ".bin";
      const std::string source = scratch(work, "scp-pull") + "/pull.bin";
      bench::sh(work, "cp " + fleet.clientHome() + "/pull.bin " + source + " && chmod 644 " + source);
      double sl = bench::runChild(scp(ssh, ssh.destination() + ":" + source, scp_pulled)).seconds;
      fs::remove(pulled);
      fs::remove(scp_pulled);
      fs::remove_all(scp_dest);
      fs::remove(source);
      std::printf("round %d: zorv push %.2f s, scp push %.2f s; zorv pull %.2f s, scp pull %.2f s\n", i + 1, zp, sp,
                  zl, sl);
      std::fflush(stdout);
      if (i == 0 || zp < zorv_push) zorv_push = zp;
      if (i == 0 || sp < scp_push) scp_push = sp;
      if (i == 0 || zl < zorv_pull) zorv_pull = zl;
      if (i == 0 || sl < scp_pull) scp_pull = sl;
    }
    const double parent_rss = bench::processStatus(fleet.parentDaemon()->pid(), "VmHWM") / 1024;
    const double client_rss = bench::processStatus(fleet.clientDaemon()->pid(), "VmHWM") / 1024;

    std::printf("\n%-36s %9s   (best of %d)\n", "", "wall s", runs);
    std::printf("%-36s %9.2f\n", ("zorv push, " + std::to_string(push_mbytes) + " MiB").c_str(), zorv_push);
    std::printf("%-36s %9.2f\n", "scp, same file", scp_push);
    std::printf("%-36s %9.2f\n", ("zorv pull, " + std::to_string(pull_mbytes) + " MiB").c_str(), zorv_pull);
    std::printf("%-36s %9.2f\n", "scp, same file", scp_pull);
    std::printf("peak RSS: parent daemon %.1f MiB, client agent %.1f MiB\n\n", parent_rss, client_rss);
    char detail[200];
    std::snprintf(detail, sizeof detail, "%.2f s vs %.2f s", zorv_push, scp_push);
    bench::record({"zorv push / scp, " + std::to_string(push_mbytes) + " MiB", detail, zorv_push / scp_push, "<=",
                   kTarget});
    std::snprintf(detail, sizeof detail, "%.2f s vs %.2f s", zorv_pull, scp_pull);
    bench::record({"zorv pull / scp, " + std::to_string(pull_mbytes) + " MiB", detail, zorv_pull / scp_pull, "<=",
                   kTarget});
    bench::record({"parent daemon peak RSS, MiB", "", parent_rss, "<=", kPeakRSSMiB});
    bench::record({"client agent peak RSS, MiB", "", client_rss, "<=", kPeakRSSMiB});
    std::printf("(zorv times are whole commands: hashing, claim, upload through relay-sim and the parent daemon's\n"
                " pass-through, the client's verified download, sync to disk; scp's include the SSH connection)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "files benchmark failed: %s\n", e.what());
    if (keep.empty()) fs::remove_all(work);
    return 1;
  }
  if (keep.empty()) fs::remove_all(work);
  return 0;
}
