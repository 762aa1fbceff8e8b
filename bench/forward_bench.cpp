// `zorv forward` through the stand-in relay on loopback (the command, the
// parent daemon, relay-sim and the client agent as real processes) next to
// `ssh -L` to a throwaway sshd in the same run, both to the same echo service
// on 127.0.0.1: bulk throughput of 256 MiB echoed back and checked byte for
// byte, and the round trip of one byte (the median of 200 on one
// connection). Then the peak memory of the parent daemon and the client agent.
// Beside the round trips, their floor: the same echo through a chain of bare
// forwarding processes, as many as stand between the program and the service
// in zorv's path (the parent daemon, relay-sim, the client agent) and in ssh's
// (ssh, sshd).
//
// Then the rate of short connections, each a small request and its reply,
// 8 at once and one at a time: what a forward pays per connection.
//
// Then, in a fleet of its own, 16 downloads at once into programs that read
// 3 MiB/s, and the parent daemon's peak memory with them. In another, 2
// downloads of 100 MB into programs that read 8 MiB/s, and what the parent
// daemon holds 3 s after they ended, the forward still open.
//
// Last, in a fleet of its own, 4 uploads of 100 MB at once into a service on
// the client that reads slowly, beside one idle connection of the same
// forward: what the client agent holds 6 s after the uploads ended while the
// idle one stays open, and once the forward has ended.
//
//   forward_bench [--mbytes N] [--round-trips N] [--slow-mbytes N] [--upload-mbytes N] [--big-mbytes N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/ssh_server.h"
#include "core/fd.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/loopback_service.h"

namespace {

using namespace zorv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultMBytes = 256;
constexpr int kDefaultRoundTrips = 200;
// Slow downloads at once, MiB each, and the pace their programs read at.
constexpr int kSlowConnections = 16;
constexpr int kDefaultSlowMBytes = 8;
constexpr std::size_t kSlowReadRate = 3u << 20;
// The parent daemon's peak with them: what it may hold for slow programs
// (256 MiB) and room for the daemon itself.
constexpr double kSlowPeakTarget = 320;
// Big downloads at once, MB each, the pace their programs read at, and what
// the parent daemon may hold a while after they ended, the forward open.
constexpr int kBigDownloads = 2;
constexpr int kDefaultBigMBytes = 100;
constexpr std::size_t kBigReadRate = 8u << 20;
constexpr auto kAfterDownloadWait = std::chrono::seconds(3);
constexpr double kAfterDownloadTarget = 64;
// Short connections: this many programs at once (and one alone), each
// opening, sending a request of this size, reading its reply and the end,
// for this long.
constexpr int kShortPrograms = 8;
constexpr std::size_t kShortRequestBytes = 100;
constexpr auto kShortRun = std::chrono::seconds(3);
// Slow uploads at once, MB each, and the pace the service reads each at.
constexpr int kSlowUploads = 4;
constexpr int kDefaultUploadMBytes = 100;
constexpr std::size_t kUploadReadRate = 16u << 20;
// How far the programs may run ahead of what the service has read, all
// together: within what the client agent holds for one session's forwards
// (256 MiB) with room for the socket buffers on the way, so no upload is
// dropped, however fast the forward.
constexpr std::size_t kUploadLeadBytes = 200u << 20;
constexpr std::size_t kUploadPieceBytes = 1u << 20;
// What the client agent may hold a few seconds after the forward ended, and
// a while after the uploads ended while an idle connection stays open.
constexpr double kAfterUploadTarget = 64;
constexpr auto kAfterUploadLimit = std::chrono::seconds(5);
constexpr auto kAfterUploadWait = std::chrono::seconds(6);
constexpr auto kSettleLimit = std::chrono::seconds(30);
constexpr int kWarmupRoundTrips = 10;
constexpr double kThroughputTarget = 0.3;  // zorv's MiB/s over ssh's, at least
constexpr double kRoundTripTarget = 1.0;   // zorv's median over ssh's, at most
constexpr auto kBulkLimit = std::chrono::minutes(10);
constexpr int kZorvForwarders = 3;  // parent daemon, relay-sim, client agent
constexpr int kSshForwarders = 2;   // ssh, sshd

// Echoes size bytes through the port, writing and reading at once; returns
// the seconds from the first byte written to the last byte read, or a
// negative number when the echo came back short or different (what came
// back is then told on standard error under name).
double bulk(const char* name, int port, const std::string& data) {
  int fd = testing::dialLoopback(port);
  if (fd < 0) return -1;
  auto start = Clock::now();
  std::thread writer([&] { testing::sendAll(fd, data); });
  std::string back = testing::readUpTo(fd, data.size(), std::chrono::duration_cast<std::chrono::milliseconds>(kBulkLimit));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  if (back == data) return seconds;
  std::size_t same = 0;
  while (same < back.size() && back[same] == data[same]) ++same;
  std::fprintf(stderr, "%s: %zu of %zu bytes came back after %.1f s, the first %zu as sent\n", name, back.size(),
               data.size(), seconds, same);
  return -1;
}

// The median of n one-byte round trips on one connection, in milliseconds.
double roundTrip(int port, int n) {
  int fd = testing::dialLoopback(port);
  if (fd < 0) return -1;
  std::vector<double> ms;
  for (int i = -kWarmupRoundTrips; i < n; ++i) {
    auto start = Clock::now();
    if (!testing::sendAll(fd, "x") || testing::readUpTo(fd, 1, std::chrono::seconds(30)) != "x") {
      ::close(fd);
      return -1;
    }
    if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The median one-byte round trip (as roundTrip) through `forwarders` bare
// processes chained in front of 127.0.0.1:target_port, each accepting one
// connection, dialing the next hop and copying both ways from one poll loop
// with TCP_NODELAY on both sockets: what any forwarder pays per hop on this
// machine. -1 when the chain could not be built.
double chainRoundTrip(int target_port, int forwarders, int n) {
  std::vector<pid_t> pids;
  int next = target_port;
  for (int i = 0; i < forwarders && next > 0; ++i) {
    int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 1) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listen_fd >= 0) ::close(listen_fd);
      next = -1;
      break;
    }
    const int to = next;
    pid_t pid = ::fork();
    if (pid == 0) {
      // System calls only from here on: the benchmark has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int in = ::accept(listen_fd, nullptr, nullptr);
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in dest{};
      dest.sin_family = AF_INET;
      dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dest.sin_port = htons(static_cast<uint16_t>(to));
      if (in < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) ::_exit(1);
      int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[32768];
      for (;;) {
        if (::poll(fds, 2, -1) < 0) ::_exit(1);
        for (int k = 0; k < 2; ++k) {
          if (!fds[k].revents) continue;
          ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
          if (got <= 0) ::_exit(0);
          for (ssize_t off = 0; off < got;) {
            ssize_t put = ::write(fds[1 - k].fd, buf + off, static_cast<std::size_t>(got - off));
            if (put <= 0) ::_exit(0);
            off += put;
          }
        }
      }
    }
    ::close(listen_fd);
    if (pid < 0) {
      next = -1;
      break;
    }
    pids.push_back(pid);
    next = ntohs(addr.sin_port);
  }
  double ms = next > 0 ? roundTrip(next, n) : -1;
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ms;
}

// Downloads of data through the port by `connections` programs at once,
// each reading rate bytes a second from a receive buffer of 64 KiB while the
// service sends as fast as it can; returns how many got every byte and then
// the orderly end.
int slowDownloads(int port, int connections, const std::string& data, std::size_t rate) {
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < connections; ++i) {
    readers.emplace_back([&] {
      int fd = testing::dialLoopback(port, 64 << 10);
      if (fd < 0) return;
      std::string got;
      got.reserve(data.size());
      std::string buf(64 << 10, '\0');
      const auto start = Clock::now();
      const auto limit = start + kBulkLimit;
      bool ended = false;
      while (!ended && Clock::now() < limit) {
        // The pace of a slow program, not a wait for an event.
        std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() * 1000000 / rate));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) {
          ended = n == 0;
          break;
        }
        got.append(buf.data(), static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (ended && got == data) ++whole;
    });
  }
  for (auto& t : readers) t.join();
  return whole;
}

// Short connections through the port, by `programs` at once for
// kShortRun: each sends kShortRequestBytes, reads the echo and the end of
// the stream, then closes. Returns the whole ones a second; -1 when one
// came back short.
double shortConnections(int port, int programs) {
  const std::string request = testing::randomData(kShortRequestBytes, 116);
  std::atomic<int> whole{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto until = start + kShortRun;
  std::vector<std::thread> threads;
  for (int i = 0; i < programs; ++i) {
    threads.emplace_back([&] {
      while (!failed && Clock::now() < until) {
        int fd = testing::dialLoopback(port);
        const bool ok = fd >= 0 && testing::sendAll(fd, request) && ::shutdown(fd, SHUT_WR) == 0 &&
                        testing::readUpTo(fd, request.size(), std::chrono::seconds(30)) == request &&
                        testing::streamEnd(fd, std::chrono::seconds(30)) == "end";
        if (fd >= 0) ::close(fd);
        if (!ok) failed = true;
        else ++whole;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return -1;
  return whole / std::chrono::duration<double>(Clock::now() - start).count();
}

// Claims the fleet's client and starts `zorv forward` from 127.0.0.1:port
// to remote; returns the command once it forwards. Throws when either fails.
std::unique_ptr<testing::ZorvProcess> claimAndForward(testing::Fleet& fleet, int port, const std::string& remote) {
  if (fleet.runParent({"session", "claim", testing::Fleet::kClientNames[0]}).code != 0) {
    throw std::runtime_error("claiming the client failed");
  }
  auto forward = std::make_unique<testing::ZorvProcess>(
      std::vector<std::string>{"forward", testing::Fleet::kClientNames[0], "--local",
                               "127.0.0.1:" + std::to_string(port), "--remote", remote},
      fleet.parentEnv(), fleet.dir(), testing::ProcessIO{.cwd = fleet.parentHome()});
  if (!testing::eventually([&] { return forward->out().find("Forwarding ") != std::string::npos; })) {
    throw std::runtime_error("zorv forward did not start: " + forward->err());
  }
  return forward;
}

// A memory row: mib against target when every transfer behind it arrived
// whole, else a failed row, told on standard error with why, that fails the
// benchmark.
void recordMemory(const std::string& name, const std::string& detail, bool whole, double mib, double target,
                  int& status, const std::string& why = "") {
  if (whole) {
    bench::record({name, detail, mib, "<=", target});
    return;
  }
  std::fprintf(stderr, "%s: %s\n%s", name.c_str(), detail.c_str(), why.c_str());
  bench::record({name, detail, 0, bench::kFailed, 0});
  status = 1;
}

// Peak resident memory of a process, in MiB; -1 when it cannot be read.
double peakRssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

bool echoes(int port) { return roundTrip(port, 1) > 0; }

// Uploads of size bytes through the port by `connections` programs at once,
// each ending its stream after the last byte and waiting for the forward's
// end; none runs more than kUploadLeadBytes ahead of what service has read.
void slowUploads(int port, int connections, std::size_t size, const testing::LoopbackService& service) {
  const std::string piece = testing::randomData(kUploadPieceBytes, 115);
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> programs;
  for (int i = 0; i < connections; ++i) {
    programs.emplace_back([&] {
      int fd = testing::dialLoopback(port);
      if (fd < 0) return;
      const auto limit = Clock::now() + kBulkLimit;
      for (std::size_t off = 0; off < size && Clock::now() < limit;) {
        if (sent.load() > service.received() + kUploadLeadBytes) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        const std::size_t n = std::min(piece.size(), size - off);
        if (!testing::sendAll(fd, std::string_view(piece).substr(0, n))) break;
        off += n;
        sent += n;
      }
      ::shutdown(fd, SHUT_WR);
      // The forward ends once the service has read all and closed.
      testing::readUpTo(fd, 1, std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()));
      ::close(fd);
    });
  }
  for (auto& t : programs) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  int mbytes = kDefaultMBytes, trips = kDefaultRoundTrips, slow_mbytes = kDefaultSlowMBytes,
      upload_mbytes = kDefaultUploadMBytes, big_mbytes = kDefaultBigMBytes;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mbytes") mbytes = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--round-trips") trips = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--slow-mbytes") slow_mbytes = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--upload-mbytes") upload_mbytes = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--big-mbytes") big_mbytes = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (fs::temp_directory_path() / "zorv-forward-bench-XXXXXX").string();
  const std::string work = ::mkdtemp(tmpl.data());
  const auto tidy = bench::removeOnInterrupt(work);
  std::printf("%s\n", bench::machineLine().c_str());
  std::fflush(stdout);

  const std::string data = testing::randomData(static_cast<std::size_t>(mbytes) << 20, 113);

  int status = 0;
  try {
    testing::LoopbackService echo(testing::LoopbackService::Mode::kEcho);
    bench::SshServer ssh(work + "/ssh");
    testing::Fleet fleet;
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    if (fleet.runParent({"session", "claim", testing::Fleet::kClientNames[0]}).code != 0) {
      throw std::runtime_error("claiming the client failed");
    }
    const int zorv_port = testing::freeLoopbackPort();
    testing::ZorvProcess forward({"forward", testing::Fleet::kClientNames[0], "--local",
                                  "127.0.0.1:" + std::to_string(zorv_port), "--remote", echo.endpoint()},
                                 fleet.parentEnv(), fleet.dir(), {.cwd = fleet.parentHome()});
    const int ssh_port = testing::freeLoopbackPort();
    pid_t ssh_forward = ssh.startForward(ssh_port, echo.endpoint());
    if (!testing::eventually([&] { return echoes(zorv_port); })) throw std::runtime_error("zorv forward did not start: " + forward.err());
    if (!testing::eventually([&] { return echoes(ssh_port); })) throw std::runtime_error("ssh -L did not start");

    std::printf("bulk: %d MiB echoed both ways at once\n", mbytes);
    std::fflush(stdout);
    double zorv_s = bulk("zorv forward", zorv_port, data);
    double ssh_s = bulk("ssh -L", ssh_port, data);
    std::printf("round trips: %d of one byte on one connection\n", trips);
    std::fflush(stdout);
    double zorv_ms = roundTrip(zorv_port, trips);
    double ssh_ms = roundTrip(ssh_port, trips);
    double floor_zorv_ms = chainRoundTrip(echo.port(), kZorvForwarders, trips);
    double floor_ssh_ms = chainRoundTrip(echo.port(), kSshForwarders, trips);
    std::printf("short connections: %d programs at once, then one, a %zu-byte request and its reply each\n",
                kShortPrograms, kShortRequestBytes);
    std::fflush(stdout);
    double zorv_short = shortConnections(zorv_port, kShortPrograms);
    double ssh_short = shortConnections(ssh_port, kShortPrograms);
    double zorv_short1 = shortConnections(zorv_port, 1);
    double ssh_short1 = shortConnections(ssh_port, 1);
    double parent_rss = peakRssMiB(fleet.parentDaemon()->pid());
    double client_rss = peakRssMiB(fleet.clientDaemon()->pid());
    ssh.stopForward(ssh_forward);
    if (zorv_s < 0 || zorv_ms < 0) {
      // Why the forward ended: the daemons' warnings and errors.
      for (auto* d : {fleet.parentDaemon(), fleet.clientDaemon()}) {
        std::istringstream lines(d->err());
        for (std::string line; std::getline(lines, line);) {
          if (line.find("\"level\":\"WARN\"") != std::string::npos || line.find("\"level\":\"ERROR\"") != std::string::npos) {
            std::fprintf(stderr, "%s\n", line.c_str());
          }
        }
      }
    }
    if (zorv_s < 0 || ssh_s < 0 || zorv_ms < 0 || ssh_ms < 0 || floor_zorv_ms < 0 || floor_ssh_ms < 0 ||
        zorv_short < 0 || ssh_short < 0 || zorv_short1 < 0 || ssh_short1 < 0) {
      throw std::runtime_error("an echo came back short or different");
    }

    double zorv_mibs = mbytes / zorv_s, ssh_mibs = mbytes / ssh_s;
    std::printf("\n%-34s %12s %12s\n", "", "zorv", "ssh -L");
    std::printf("%-34s %12.1f %12.1f\n", "bulk echo, MiB/s", zorv_mibs, ssh_mibs);
    std::printf("%-34s %12.3f %12.3f\n", "1-byte round trip, median ms", zorv_ms, ssh_ms);
    std::printf("%-34s %12.3f %12.3f\n", "  bare forwarders, same hops", floor_zorv_ms, floor_ssh_ms);
    std::printf("%-34s %12.0f %12.0f\n", "short connections a second", zorv_short, ssh_short);
    std::printf("%-34s %12.0f %12.0f\n", "  one at a time", zorv_short1, ssh_short1);
    std::printf("%-34s %12.1f\n", "parent daemon peak RSS, MiB", parent_rss);
    std::printf("%-34s %12.1f\n", "client agent peak RSS, MiB", client_rss);
    std::printf("\n");
    char detail[200];
    std::snprintf(detail, sizeof detail, "%.1f MiB/s vs %.1f MiB/s", zorv_mibs, ssh_mibs);
    bench::record({"zorv forward bulk / ssh -L", detail, zorv_mibs / ssh_mibs, ">=", kThroughputTarget});
    std::snprintf(detail, sizeof detail, "%.3f ms vs %.3f ms", zorv_ms, ssh_ms);
    bench::record({"zorv forward 1-byte round trip / ssh -L", detail, zorv_ms / ssh_ms, "<=", kRoundTripTarget});
    // Not a target: how close any forwarder with a relay in the path can get.
    std::snprintf(detail, sizeof detail, "%d bare hops %.3f ms, %d bare hops %.3f ms", kZorvForwarders,
                  floor_zorv_ms, kSshForwarders, floor_ssh_ms);
    bench::record({"forward round trip floor / ssh -L", detail, floor_zorv_ms / ssh_ms, "", 0});
    // Not a target: what a forward of many small requests pays per connection.
    std::snprintf(detail, sizeof detail, "%d at once %.0f/s vs %.0f/s; one at a time %.0f/s vs %.0f/s",
                  kShortPrograms, zorv_short, ssh_short, zorv_short1, ssh_short1);
    bench::record({"zorv forward short connections/s", detail, zorv_short, "", 0});
    std::snprintf(detail, sizeof detail, "parent %.1f MiB, client %.1f MiB", parent_rss, client_rss);
    bench::record({"zorv forward peak RSS", detail, 0, "", 0});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forward benchmark failed: %s\n", e.what());
    status = 1;
  }

  try {
    const std::string slow_data = testing::randomData(static_cast<std::size_t>(slow_mbytes) << 20, 114);
    testing::LoopbackService source(testing::LoopbackService::Mode::kGreet, slow_data);
    testing::Fleet fleet;
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    const int port = testing::freeLoopbackPort();
    const auto forward = claimAndForward(fleet, port, source.endpoint());
    std::printf("slow downloads: %d of %d MiB at once, each read at %zu MiB/s\n", kSlowConnections, slow_mbytes,
                kSlowReadRate >> 20);
    std::fflush(stdout);
    const int whole = slowDownloads(port, kSlowConnections, slow_data, kSlowReadRate);
    const double parent_rss = peakRssMiB(fleet.parentDaemon()->pid());
    std::printf("%-34s %9d of %d\n", "slow downloads whole", whole, kSlowConnections);
    std::printf("%-34s %12.1f\n\n", "parent daemon peak RSS, MiB", parent_rss);
    char detail[200];
    std::snprintf(detail, sizeof detail, "%d of %d whole, %d MiB each at %zu MiB/s; parent %.1f MiB", whole,
                  kSlowConnections, slow_mbytes, kSlowReadRate >> 20, parent_rss);
    recordMemory("zorv forward 16 slow downloads, parent MiB", detail, whole == kSlowConnections, parent_rss,
                 kSlowPeakTarget, status, forward->err());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forward benchmark failed: %s\n", e.what());
    status = 1;
  }
  try {
    const std::string big_data = testing::randomData(static_cast<std::size_t>(big_mbytes) * 1000 * 1000, 117);
    testing::LoopbackService source(testing::LoopbackService::Mode::kGreet, big_data);
    testing::Fleet fleet;
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    const int parent = fleet.parentDaemon()->pid();
    const int port = testing::freeLoopbackPort();
    const auto forward = claimAndForward(fleet, port, source.endpoint());
    const double idle_mib = bench::processStatus(parent, "VmRSS") / 1024;
    std::printf("big downloads: %d of %d MB at once, each read at %zu MiB/s\n", kBigDownloads, big_mbytes,
                kBigReadRate >> 20);
    std::fflush(stdout);
    const int whole = slowDownloads(port, kBigDownloads, big_data, kBigReadRate);
    std::this_thread::sleep_for(kAfterDownloadWait);
    const double after_mib = bench::processStatus(parent, "VmRSS") / 1024;
    const double peak_mib = bench::processStatus(parent, "VmHWM") / 1024;
    const bool open = forward->wait(std::chrono::milliseconds(0)) < 0;
    std::printf("%-34s %9d of %d\n", "big downloads whole", whole, kBigDownloads);
    std::printf("%-34s %12.1f (idle %.1f, peak %.1f)\n\n", "parent daemon RSS after, MiB", after_mib, idle_mib,
                peak_mib);
    char detail[200];
    std::snprintf(detail, sizeof detail, "forward open; idle %.1f, peak %.1f MiB; %d of %d whole, %d MB at %zu MiB/s",
                  idle_mib, peak_mib, whole, kBigDownloads, big_mbytes, kBigReadRate >> 20);
    recordMemory("parent daemon MiB 3 s after 2 slow downloads", detail, whole == kBigDownloads && open, after_mib,
                 kAfterDownloadTarget, status, forward->err());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forward benchmark failed: %s\n", e.what());
    status = 1;
  }
  try {
    const std::size_t upload_bytes = static_cast<std::size_t>(upload_mbytes) * 1000 * 1000;
    testing::LoopbackService sink(testing::LoopbackService::Mode::kSlowSink, "", kUploadReadRate);
    testing::Fleet fleet;
    const auto tidy_fleet = bench::removeOnInterrupt(fleet.dir());
    const int agent = fleet.clientDaemon()->pid();
    const int port = testing::freeLoopbackPort();
    auto forward = claimAndForward(fleet, port, sink.endpoint());
    // The forward has opened nothing on the client yet.
    const double idle_threads = bench::processStatus(agent, "Threads");
    const double idle_mib = bench::processStatus(agent, "VmRSS") / 1024;
    std::printf("slow uploads: %d of %d MB at once, each read at %zu MiB/s\n", kSlowUploads, upload_mbytes,
                kUploadReadRate >> 20);
    std::fflush(stdout);
    // One connection of the same forward stays open, idle, through the uploads.
    UniqueFd idle(testing::dialLoopback(port));
    if (!idle || !testing::eventually([&] { return sink.accepted() == 1; })) {
      throw std::runtime_error("the idle connection did not reach the service");
    }
    slowUploads(port, kSlowUploads, upload_bytes, sink);
    const int whole = sink.ended();
    const bool all_read = sink.received() == upload_bytes * kSlowUploads;
    std::this_thread::sleep_for(kAfterUploadWait);
    const double open_mib = bench::processStatus(agent, "VmRSS") / 1024;
    const bool idle_open = sink.open() == 1;
    std::printf("%-34s %12.1f (%lld s after the uploads, one idle connection open)\n",
                "client agent RSS, MiB", open_mib, static_cast<long long>(kAfterUploadWait.count()));
    char detail[200];
    std::snprintf(detail, sizeof detail, "one idle connection open; idle %.1f, peak %.1f MiB; %d of %d whole",
                  idle_mib, bench::processStatus(agent, "VmHWM") / 1024, whole, kSlowUploads);
    recordMemory("client agent MiB 6 s after 4 slow uploads", detail,
                 whole == kSlowUploads && all_read && idle_open, open_mib, kAfterUploadTarget, status);
    idle.reset();
    // The forward session ends with its command, as at a user's Ctrl-C.
    forward->signal(SIGINT);
    forward->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit));
    forward.reset();
    const auto ended = Clock::now();
    // Read once the forward's tasks are gone, then as soon as the agent is
    // within the target, or when the limit is up.
    const auto settle_limit = ended + kSettleLimit;
    while (bench::processStatus(agent, "Threads") > idle_threads && Clock::now() < settle_limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto limit = Clock::now() + kAfterUploadLimit;
    double after_mib = bench::processStatus(agent, "VmRSS") / 1024;
    while (after_mib > kAfterUploadTarget && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after_mib = bench::processStatus(agent, "VmRSS") / 1024;
    }
    const double after_s = std::chrono::duration<double>(Clock::now() - ended).count();
    const double peak_mib = bench::processStatus(agent, "VmHWM") / 1024;
    std::printf("%-34s %9d of %d\n", "slow uploads whole", whole, kSlowUploads);
    std::printf("%-34s %12.1f (idle %.1f, peak %.1f, %.1f s after the end)\n\n", "client agent RSS after, MiB",
                after_mib, idle_mib, peak_mib, after_s);
    std::snprintf(detail, sizeof detail, "%.1f s after the end; idle %.1f, peak %.1f MiB; %d of %d whole", after_s,
                  idle_mib, peak_mib, whole, kSlowUploads);
    recordMemory("client agent MiB after 4 slow uploads", detail, whole == kSlowUploads && all_read, after_mib,
                 kAfterUploadTarget, status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forward benchmark failed: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(work);
  return status;
}
