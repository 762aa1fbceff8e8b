// `zorv exec <client> -- true` through the stand-in relay on loopback (the
// command line, the parent daemon, relay-sim and the client agent as real
// processes, the whole road per run) next to ssh to a throwaway sshd in the
// same run: through an already open master connection (the peer to beat) and
// with a fresh connection each time. Then commands at once: 50 `sleep 1` to
// a client with 50 slots, and 200 of them on the same 50 slots. And the
// start-up of `zorv --version` against `git --version`. And `exec true` on a
// machine with 2,000 more processes, idle, against the same without them:
// what a command costs must not grow with what else the machine runs.
//
//   exec_bench [--runs N] [--hold]
//
// --hold starts the fleet and claims the client, prints the parent's
// environment as shell lines and keeps everything running until standard
// input ends, for profiling by hand.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/ssh_server.h"
#include "core/fd.h"
#include "core/process.h"
#include "support/fleet.h"

namespace {

using namespace zorv;

constexpr int kDefaultRuns = 200;
constexpr int kWarmupRuns = 5;
constexpr int kVersionRuns = 100;
constexpr int kSlots = 50;
constexpr int kConcurrent = 50;
constexpr int kOversubscribed = 200;
constexpr double kMasterTarget = 1.5;
constexpr double kConcurrentTarget = 2.5;  // seconds of wall time for 50 `sleep 1`
constexpr double kRateTarget = 30;         // sequential commands a second
constexpr double kVersionTarget = 2.0;
constexpr int kIdleProcesses = 2000;
constexpr double kCrowdedTarget = 1.1;
constexpr auto kBatchLimit = std::chrono::minutes(5);

struct Figures {
  double median_ms = 0;
  double p95_ms = 0;
  double total_s = 0;
};

Figures figures(std::vector<double> seconds) {
  Figures f;
  for (double s : seconds) f.total_s += s;
  std::sort(seconds.begin(), seconds.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1) + 0.5);
    return seconds[i] * 1000;
  };
  f.median_ms = at(0.5);
  f.p95_ms = at(0.95);
  return f;
}

std::vector<double> timeRuns(const std::vector<std::string>& argv, int runs) {
  for (int i = 0; i < kWarmupRuns; ++i) bench::runChild(argv);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) out.push_back(bench::runChild(argv).seconds);
  return out;
}

// Runs and times the two commands alternately, so load from elsewhere falls
// on both alike.
std::pair<std::vector<double>, std::vector<double>> timeAlternating(const std::vector<std::string>& a,
                                                                    const std::vector<std::string>& b, int runs) {
  for (int i = 0; i < kWarmupRuns; ++i) {
    bench::runChild(a);
    bench::runChild(b);
  }
  std::pair<std::vector<double>, std::vector<double>> out;
  for (int i = 0; i < runs; ++i) {
    out.first.push_back(bench::runChild(a).seconds);
    out.second.push_back(bench::runChild(b).seconds);
  }
  return out;
}

struct Batch {
  double wall_s = 0;
  int failed = 0;      // ended with an error (a refusal when every slot is taken, say)
  int unknown = 0;     // whose outcome the command line could not tell
  int unfinished = 0;  // still running at the limit
  std::string first_error;
};

// Starts n `zorv exec <client> -- <command>` at once and waits for all.
Batch runBatch(testing::Fleet& fleet, int n, const std::string& command) {
  std::vector<std::unique_ptr<testing::ZorvProcess>> procs;
  procs.reserve(static_cast<std::size_t>(n));
  auto env = fleet.parentEnv();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    procs.push_back(std::make_unique<testing::ZorvProcess>(
        std::vector<std::string>{"exec", testing::Fleet::kClientNames[0], "--", command}, env, fleet.dir(),
        testing::ProcessIO{.cwd = fleet.parentHome()}));
  }
  Batch b;
  for (auto& p : procs) {
    int code = p->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBatchLimit));
    if (code == 0) continue;
    if (code < 0) {
      ++b.unfinished;
      continue;
    }
    ++b.failed;
    std::string err = p->err();
    if (err.find("outcome unknown") != std::string::npos) ++b.unknown;
    if (b.first_error.empty()) b.first_error = "exit " + std::to_string(code) + ": " + err;
  }
  b.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return b;
}

// kIdleProcesses processes that do nothing until it lets go: each reads a
// pipe whose write end only it holds, so they end with it, also when the
// benchmark is killed.
class IdleCrowd {
 public:
  IdleCrowd() {
    Pipe p = makePipe("idle processes");
    for (int i = 0; i < kIdleProcesses; ++i) {
      pids_.push_back(spawnProcess(SpawnOptions{.argv = {"cat"}, .stdin_fd = p.read.get(), .own_group = false}));
    }
    hold_ = std::move(p.write);
  }
  ~IdleCrowd() {
    hold_.reset();
    for (pid_t pid : pids_) waitProcess(pid);
  }

 private:
  UniqueFd hold_;
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--hold") == 0) hold = true;
  }
  if (runs < 1) runs = 1;
  std::printf("%s\n", bench::machineLine().c_str());

  try {
    testing::Fleet fleet({.client_args = {"--max-jobs", std::to_string(kSlots)}});
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    bench::SshServer sshd(fleet.dir() + "/sshd");
    std::printf("ssh logins as %s (/bin/sh, empty home), like the client agent's commands\n", sshd.user().c_str());
    auto claimed = fleet.runParent({"session", "claim", testing::Fleet::kClientNames[0]});
    if (claimed.code != 0) {
      std::fprintf(stderr, "claim failed: %s\n", claimed.err.c_str());
      return 1;
    }
    // The commands run as the parent user, from outside any repository.
    for (const auto& [k, v] : fleet.parentEnv()) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(fleet.parentHome().c_str()) != 0) return 1;
    if (hold) {
      std::printf("cd %s\n", fleet.parentHome().c_str());
      for (const auto& [k, v] : fleet.parentEnv()) std::printf("export %s='%s'\n", k.c_str(), v.c_str());
      std::fflush(stdout);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      return 0;
    }

    const std::string zorv = std::string(ZORV_BINARY_DIR) + "/zorv";
    const std::vector<std::string> zorv_true = {zorv, "exec", testing::Fleet::kClientNames[0], "--", "true"};
    sshd.openMaster();
    auto [zorv_runs, master_runs] = timeAlternating(zorv_true, sshd.masterSshArgv("true"), runs);
    Figures z = figures(zorv_runs), m = figures(master_runs);
    Figures fresh = figures(timeRuns(sshd.sshArgv("true"), std::max(1, runs / 4)));
    std::printf("zorv exec <client> -- true     median %6.1f ms  p95 %6.1f ms\n", z.median_ms, z.p95_ms);
    std::printf("ssh through a master           median %6.1f ms  p95 %6.1f ms\n", m.median_ms, m.p95_ms);
    std::printf("ssh, fresh connection          median %6.1f ms  p95 %6.1f ms\n\n", fresh.median_ms, fresh.p95_ms);

    // The same command while the machine runs many more processes; the runs
    // without them come before and after, so a change of load falls on both.
    std::vector<double> alone = timeRuns(zorv_true, runs / 2);
    std::vector<double> crowded;
    {
      IdleCrowd crowd;
      crowded = timeRuns(zorv_true, runs);
    }
    for (double t : timeRuns(zorv_true, runs - runs / 2)) alone.push_back(t);
    Figures a = figures(alone), c = figures(crowded);
    std::printf("zorv exec, %d more processes   median %6.1f ms  p95 %6.1f ms (without: %.1f ms)\n\n", kIdleProcesses,
                c.median_ms, c.p95_ms, a.median_ms);

    auto version = timeAlternating({zorv, "--version"}, {"git", "--version"}, kVersionRuns);
    Figures zv = figures(version.first), gv = figures(version.second);

    Batch together = runBatch(fleet, kConcurrent, "sleep 1");
    Batch over = runBatch(fleet, kOversubscribed, "sleep 1");
    for (const Batch* b : {&together, &over}) {
      if (!b->first_error.empty()) std::printf("first failure: %s\n", b->first_error.c_str());
    }

    char detail[200];
    std::snprintf(detail, sizeof detail, "median %.1f ms vs %.1f ms (%d runs each)", z.median_ms, m.median_ms, runs);
    bench::record({"exec true / ssh through a master", detail, z.median_ms / m.median_ms, "<=", kMasterTarget});
    std::snprintf(detail, sizeof detail, "median %.1f ms vs %.1f ms (%d runs each)", c.median_ms, a.median_ms, runs);
    bench::record({"exec true with 2,000 idle processes / without", detail, c.median_ms / a.median_ms, "<=",
                   kCrowdedTarget});
    std::snprintf(detail, sizeof detail, "median %.1f ms vs %.1f ms", z.median_ms, fresh.median_ms);
    bench::record({"exec true / ssh with a fresh connection", detail, z.median_ms / fresh.median_ms, "", 0});
    std::snprintf(detail, sizeof detail, "%d commands one after another in %.2f s", runs, z.total_s);
    bench::record({"exec true, sequential commands a second", detail, runs / z.total_s, ">=", kRateTarget});
    std::snprintf(detail, sizeof detail, "%d at once on %d slots, %d failed", kConcurrent, kSlots,
                  together.failed + together.unfinished);
    // Every one must succeed; a failure counts as missing the target.
    bench::record({"exec sleep 1 x50 at once, wall s", detail,
                   together.failed + together.unfinished ? 1e9 : together.wall_s, "<=", kConcurrentTarget});
    std::snprintf(detail, sizeof detail, "%d at once on %d slots in %.1f s; %d ran, %d refused or failed",
                  kOversubscribed, kSlots, over.wall_s, kOversubscribed - over.failed - over.unfinished,
                  over.failed - over.unknown);
    bench::record({"exec sleep 1 x200 on 50 slots, unknown or unfinished", detail,
                   static_cast<double>(over.unknown + over.unfinished), "<=", 0});
    std::snprintf(detail, sizeof detail, "median %.1f ms vs %.1f ms", zv.median_ms, gv.median_ms);
    bench::record({"zorv --version / git --version", detail, zv.median_ms / gv.median_ms, "<=", kVersionTarget});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
