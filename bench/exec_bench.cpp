// Round-trip wall time of `zorv exec <client> -- true` through the stand-in
// relay on loopback (the command line, the parent daemon, relay-sim and the
// client agent as real processes, the whole road per run) next to
// `ssh <loopback> true` against a throwaway sshd, in the same run. The target
// is a zorv median of at most 0.3 times ssh's.
//
//   exec_bench [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "ssh_server.h"
#include "support/fleet.h"

namespace {

using namespace zorv;

constexpr int kDefaultRuns = 200;
constexpr int kWarmupRuns = 5;
constexpr double kTargetRatio = 0.3;

struct Figures {
  double median_ms = 0;
  double p95_ms = 0;
};

Figures figures(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1) + 0.5);
    return seconds[i] * 1000;
  };
  return {at(0.5), at(0.95)};
}

std::vector<double> timeRuns(const std::vector<std::string>& argv, int runs) {
  for (int i = 0; i < kWarmupRuns; ++i) bench::run_child(argv);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) out.push_back(bench::run_child(argv).seconds);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  if (runs < 1) runs = 1;

  testing::Fleet fleet;
  bench::SshServer sshd(fleet.dir() + "/sshd");
  auto claimed = fleet.runParent({"session", "claim", testing::Fleet::kClientNames[0]});
  if (claimed.code != 0) {
    std::fprintf(stderr, "claim failed: %s\n", claimed.err.c_str());
    return 1;
  }
  // The commands run as the parent user, from outside any repository.
  for (const auto& [k, v] : fleet.parentEnv()) ::setenv(k.c_str(), v.c_str(), 1);
  if (::chdir(fleet.parentHome().c_str()) != 0) return 1;

  std::string zorv = std::string(ZORV_BINARY_DIR) + "/zorv";
  Figures z = figures(timeRuns({zorv, "exec", testing::Fleet::kClientNames[0], "--", "true"}, runs));
  Figures s = figures(timeRuns(sshd.ssh_argv("true"), runs));
  std::printf("zorv exec <client> -- true   runs=%d  median=%6.1f ms  p95=%6.1f ms\n", runs, z.median_ms, z.p95_ms);
  std::printf("ssh 127.0.0.1 true          runs=%d  median=%6.1f ms  p95=%6.1f ms\n", runs, s.median_ms, s.p95_ms);
  double ratio = z.median_ms / s.median_ms;
  std::printf("median ratio zorv/ssh = %.2f (target <= %.2f): %s\n", ratio, kTargetRatio,
              ratio <= kTargetRatio ? "met" : "missed");
  return 0;
}
