// Port forwards with every process real: `zorv forward` through `zorv parent
// run`, relay-sim and `zorv client run` to a TCP service on the client's
// loopback. Bytes cross byte-exact both ways, the limits of 16 connections
// hold on both sides, and every side's close ends the forward as it should.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/loopback_service.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::dialLoopback;
using testing::endsWithin;
using testing::eventually;
using testing::Fleet;
using testing::LoopbackService;
using testing::randomData;
using testing::readUpTo;
using testing::sendAll;
using testing::streamEnd;
using testing::ZorvProcess;

constexpr auto kByteWait = 60s;
// How a program's read fails once its forwarded connection was reset.
const std::string kReset = std::strerror(ECONNRESET);

void claimBox(const Fleet& fleet) {
  auto claimed = fleet.runParent({"session", "claim", Fleet::kClientNames[0]});
  ASSERT_EQ(claimed.code, 0) << claimed.err;
}

// `zorv forward box --local 127.0.0.1:<free port> --remote <remote>` kept running.
struct Forward {
  Forward(Fleet& fleet, const std::string& remote, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"forward", Fleet::kClientNames[0], "--local",
                             "127.0.0.1:" + std::to_string(testing::freeLoopbackPort()), "--remote", remote});
    process = std::make_unique<ZorvProcess>(args, fleet.parentEnv(), fleet.dir(),
                                            testing::ProcessIO{.cwd = fleet.parentHome()});
  }
  // Waits for the listening line and returns the local port.
  int port() {
    int port = 0;
    bool listening = eventually([&] {
      std::string out = process->out();
      return RE2::PartialMatch(out, R"(^Forwarding 127\.0\.0\.1:(\d+) to \S+\. Press Ctrl-C to stop\.\n$)", &port) ||
             RE2::PartialMatch(out, R"re("local":"127\.0\.0\.1:(\d+)")re", &port);
    });
    EXPECT_TRUE(listening) << process->out() << process->err();
    return port;
  }
  std::unique_ptr<ZorvProcess> process;
};

// The envelopes of one type a machine sent through the relay.
std::vector<Json> sentOfType(const Fleet& fleet, const std::string& machine, const std::string& type) {
  std::vector<Json> out;
  for (const auto& m : fleet.sentBy(machine)) {
    if (m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

// A program that sends data, shuts down its writing side (as `nc -N` does)
// and reads until the end: how its connection ended (see streamEnd), or the
// failure of a send.
std::string sendAndReadToEnd(int fd, std::string_view data, std::chrono::milliseconds limit) {
  if (!sendAll(fd, data)) return std::strerror(errno);
  ::shutdown(fd, SHUT_WR);
  return streamEnd(fd, limit);
}

// The lines a `zorv forward` wrote to its standard error.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

std::string echoOnce(int port, const std::string& data) {
  int fd = dialLoopback(port);
  if (fd < 0) return "<refused>";
  sendAll(fd, data);
  std::string got = readUpTo(fd, data.size(), kByteWait);
  ::close(fd);
  return got;
}

TEST(ForwardRoad, CarriesBytesExactlyBothWays) {
  Fleet fleet;
  claimBox(fleet);
  LoopbackService echo(LoopbackService::Mode::kEcho);
  Forward forward(fleet, echo.endpoint());
  // Checked at the end; it starts beside the first.
  Forward json(fleet, echo.endpoint(), {"--json"});
  int port = forward.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(forward.process->out(),
            "Forwarding 127.0.0.1:" + std::to_string(port) + " to " + echo.endpoint() + ". Press Ctrl-C to stop.\n");

  EXPECT_EQ(echoOnce(port, "x"), "x");

  // Both ways at once, compared byte for byte; more than the daemon lets
  // wait for its replies. The sanitizer build moves a few MiB a second
  // through the JSON of three processes; the benchmark checks 256 MiB the
  // same way in an optimised build.
  constexpr std::size_t kTotal = 8u << 20;
  const std::string data = randomData(kTotal, 24);
  int fd = dialLoopback(port);
  ASSERT_GE(fd, 0);
  std::thread writer([&] { sendAll(fd, data); });
  std::string back = readUpTo(fd, kTotal, std::chrono::minutes(3));
  writer.join();
  ::close(fd);
  ASSERT_EQ(back.size(), kTotal);
  EXPECT_TRUE(back == data) << "the echo differs from what was sent";

  // The parent sends pieces of at most 32 KiB.
  for (const auto& m : sentOfType(fleet, Fleet::kParentID, "forward.data")) {
    ASSERT_LE(m["payload"]["data_bytes"].get<std::size_t>(), 32768u);
  }
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; })) << "the client kept its side open";

  // With --json the only line is the daemon's envelope, unchanged.
  int json_port = json.port();
  Json line = parseJson(json.process->out());
  EXPECT_EQ(line, Json::parse(R"({"version":12,"type":"forward.listening","payload":{"local":"127.0.0.1:)" +
                              std::to_string(json_port) + R"(","remote":")" + echo.endpoint() + R"("}})"));
}

TEST(ForwardRoad, RefusalsComeBeforeTheStream) {
  Fleet fleet;
  claimBox(fleet);
  LoopbackService taken(LoopbackService::Mode::kHold);
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
  // The cases run side by side: each that may listen has a port of its own.
  auto free_local = [] { return "127.0.0.1:" + std::to_string(testing::freeLoopbackPort()); };
  const Case cases[] = {
      {{"box", "--local", "localhost:0", "--remote", "127.0.0.1:5432"}, "error: local endpoint port must be nonzero\n"},
      {{"box", "--local", "127.0.0.1:", "--remote", "127.0.0.1:5432"}, "error: local endpoint port must be nonzero\n"},
      {{"box", "--local", free_local(), "--remote", "192.168.1.10:22"},
       "error: remote endpoint must use a loopback host\n"},
      {{"box", "--local", "0.0.0.0:8080", "--remote", "127.0.0.1:22"}, "error: local endpoint must use a loopback host\n"},
      {{"box", "--local", "nocolon", "--remote", "127.0.0.1:22"},
       "error: local endpoint \"nocolon\" is invalid: address nocolon: missing port in address\n"},
      {{"nobody", "--local", free_local(), "--remote", "127.0.0.1:22"}, "error: client \"nobody\" was not found\n"},
      {{"box", "--local", in_use, "--remote", "127.0.0.1:22"}, "error: listen tcp " + in_use + ": "},
      {{"box", "--local", "127.0.0.1:99999", "--remote", "127.0.0.1:22"},
       "error: --local port 99999 is out of range; use a port from 1 to 65535\n"},
      {{"box", "--local", free_local(), "--remote", "127.0.0.1:99999"},
       "error: --remote port 99999 is out of range; use a port from 1 to 65535\n"},
      {{"box", "--local", free_local(), "--remote", "localhost:-1"},
       "error: --remote port -1 is out of range; use a port from 1 to 65535\n"},
      {{"box", "--local", "127.0.0.1:0065536", "--remote", "127.0.0.1:22"},
       "error: --local port 0065536 is out of range; use a port from 1 to 65535\n"},
      {{"box", "--local", free_local()}, "error: required flag(s) \"remote\" not set"},
  };
  std::vector<testing::RunRequest> runs;
  for (const auto& c : cases) {
    std::vector<std::string> args{"forward"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back({args});
  }
  std::vector<testing::RunResult> results = fleet.runParentAll(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const testing::RunResult& r = results[i];
    EXPECT_EQ(r.code, 1) << c.err_prefix;
    EXPECT_EQ(r.out, "") << c.err_prefix;
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
  }
}

TEST(ForwardRoad, SixteenConnectionsOnEachSide) {
  Fleet fleet;
  claimBox(fleet);
  LoopbackService echo(LoopbackService::Mode::kEcho);
  Forward first(fleet, echo.endpoint());
  int port = first.port();

  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "a");
    ASSERT_EQ(readUpTo(fd, 1, kByteWait), "a") << "connection " << i;
    fds.push_back(fd);
  }
  // The daemon's 17th is reset at once, and nothing is opened for it.
  auto opens = sentOfType(fleet, Fleet::kParentID, "forward.open").size();
  int extra = dialLoopback(port);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(streamEnd(extra, kByteWait), kReset);
  ::close(extra);
  EXPECT_EQ(sentOfType(fleet, Fleet::kParentID, "forward.open").size(), opens);

  // The client's 17th, through a second forward of the same claim, is
  // refused, and reset.
  Forward second(fleet, echo.endpoint());
  int other = dialLoopback(second.port());
  ASSERT_GE(other, 0);
  EXPECT_EQ(streamEnd(other, kByteWait), kReset);
  ::close(other);
  bool refused = eventually([&] {
    for (const auto& e : sentOfType(fleet, Fleet::kClientIDs[0], "error")) {
      if (e["payload"]["message"] == "maximum of 16 forward connections reached") return true;
    }
    return false;
  });
  EXPECT_TRUE(refused);

  // Once one ends, the next is bridged on both sides.
  ::close(fds.back());
  fds.pop_back();
  EXPECT_TRUE(eventually([&] { return echo.open() == 15; }));
  // The daemon's slot is free once the client's close has come back too.
  EXPECT_TRUE(eventually([&] { return echoOnce(port, "b") == "b"; }));
  // The close of "b" reaches the client apart from the open of "c": until the
  // client has taken it, "c" would be its seventeenth.
  EXPECT_TRUE(eventually([&] { return echo.open() == 15; }));
  EXPECT_EQ(echoOnce(second.port(), "c"), "c");
  for (int fd : fds) ::close(fd);
}

TEST(ForwardRoad, ClosesFromEverySide) {
  // A small bound, so a service that stops reading soon has too much waiting.
  Fleet fleet(testing::FleetOptions{.client_args = {"--forward-queue-bytes", std::to_string(1 << 20)}});
  claimBox(fleet);

  // Every forward starts at once; each case below uses its own.
  LoopbackService echo(LoopbackService::Mode::kEcho);
  std::string greeting(300000, 'g');
  greeting += "end";
  LoopbackService greeter(LoopbackService::Mode::kGreet, greeting);
  int unused;
  {
    LoopbackService gone(LoopbackService::Mode::kHold);
    unused = gone.port();
  }
  LoopbackService hold(LoopbackService::Mode::kHold);
  Forward to_echo(fleet, echo.endpoint());
  Forward to_greeter(fleet, greeter.endpoint());
  Forward to_nothing(fleet, "127.0.0.1:" + std::to_string(unused));
  Forward to_hold(fleet, hold.endpoint());

  // The program on the parent side closes: the client closes the service's connection.
  int port = to_echo.port();
  EXPECT_EQ(echoOnce(port, "hello"), "hello");
  EXPECT_TRUE(eventually([&] { return echo.accepted() == 1 && echo.open() == 0; }));

  // The service closes after sending: every byte arrives, then the end.
  int fd = dialLoopback(to_greeter.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readUpTo(fd, greeting.size(), kByteWait), greeting);
  EXPECT_TRUE(endsWithin(fd, kByteWait));
  ::close(fd);

  // A refused remote resets the local connection without data, and the
  // daemon sends no "forward.close" for what never opened.
  fd = dialLoopback(to_nothing.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(endsWithin(fd, kByteWait));
  ::close(fd);
  // The user is told, once per connection, with the client's reason.
  const std::string refusal = "^forwarded connection conn_\\S+ to 127\\.0\\.0\\.1:" + std::to_string(unused) +
                              " failed: connect child loopback endpoint 127\\.0\\.0\\.1:" + std::to_string(unused) +
                              ": dial tcp 127\\.0\\.0\\.1:" + std::to_string(unused) + ": Connection refused\n$";
  EXPECT_TRUE(eventually([&] { return RE2::FullMatch(to_nothing.process->err(), refusal); }))
      << to_nothing.process->err();
  std::string refused_request;
  for (const auto& e : sentOfType(fleet, Fleet::kClientIDs[0], "error")) {
    std::string message = e["payload"]["message"];
    if (message.rfind("connect child loopback endpoint 127.0.0.1:" + std::to_string(unused) + ": ", 0) == 0) {
      refused_request = e["request_id"];
    }
  }
  ASSERT_FALSE(refused_request.empty());
  for (const auto& e : sentOfType(fleet, Fleet::kParentID, "forward.close")) {
    EXPECT_NE(e["request_id"], refused_request);
  }

  // A service that stops reading: the client closes that forward, while
  // another forward on the same connection goes on working.
  int stuck = dialLoopback(to_hold.port());
  ASSERT_GE(stuck, 0);
  std::atomic<bool> ended{false};
  std::thread flood([&] {
    std::string chunk(1 << 20, 'f');
    while (!ended && sendAll(stuck, chunk)) {
    }
  });
  EXPECT_TRUE(eventually([&] { return hold.accepted() == 1; }));
  EXPECT_EQ(echoOnce(port, "still"), "still");
  EXPECT_TRUE(endsWithin(stuck, std::chrono::minutes(2)));
  ended = true;
  ::shutdown(stuck, SHUT_RDWR);
  flood.join();
  ::close(stuck);
  // Its close cannot reach a service that reads nothing, so the client's own
  // account tells: one "forward.close" for that forward, and the warning.
  std::string hold_request;
  for (const auto& e : sentOfType(fleet, Fleet::kParentID, "forward.open")) {
    if (e["payload"]["remote"] == hold.endpoint()) hold_request = e["request_id"];
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : sentOfType(fleet, Fleet::kClientIDs[0], "forward.close")) {
      if (e["request_id"] == hold_request) return true;
    }
    return false;
  }));
  // The warning is read from the daemon's standard error, which may trail.
  EXPECT_TRUE(eventually([&] {
    std::string log = fleet.clientDaemon()->err();
    return log.find("forward local queue rejected data") != std::string::npos ||
           log.find("forward local write failed") != std::string::npos;
  })) << fleet.clientDaemon()->err();
  EXPECT_EQ(echoOnce(port, "after"), "after");
}

// A connection that never reaches its service is reset, as over `ssh -L`
// once the program has sent bytes: a program that sent its bytes and shut
// down its writing side must not take an orderly end for their arrival.
// The forward's terminal still says why, once per connection.
TEST(ForwardRoad, AConnectionThatNeverReachesItsServiceIsReset) {
  // What the relay answers is under test, not the fleet watch.
  Fleet fleet({.parent_args = {"--fleet-watch-period", "1h"}});
  claimBox(fleet);
  int unused;
  {
    LoopbackService gone(LoopbackService::Mode::kHold);
    unused = gone.port();
  }
  const std::string remote = "127.0.0.1:" + std::to_string(unused);
  Forward forward(fleet, remote);
  const int port = forward.port();
  ASSERT_GT(port, 0);
  const std::string refused = "connect child loopback endpoint " + remote + ": dial tcp " + remote +
                              ": Connection refused";
  const std::string unclaimed = "parent holds no claim on client " + quote(Fleet::kClientIDs[0]);
  struct Case {
    const char* name;
    bool claimed;
    std::size_t bytes;
    std::string cause;  // of the line on the forward's terminal
  };
  // The claimed cases first: the claim is released once.
  const Case cases[] = {
      {"nothing listens, 1,000 bytes", true, 1000, refused},
      {"nothing listens, 2 MiB", true, 2u << 20, refused},
      {"no claim, 1,000 bytes", false, 1000, unclaimed},
      {"no claim, 2 MiB", false, 2u << 20, unclaimed},
  };
  const std::string data = randomData(2u << 20, 73);
  bool claimed = true;
  std::size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (claimed && !c.claimed) {
      auto released = fleet.runParent({"session", "release", Fleet::kClientNames[0]});
      ASSERT_EQ(released.code, 0) << released.err;
      claimed = false;
    }
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sendAndReadToEnd(fd, std::string_view(data).substr(0, c.bytes), kByteWait), kReset);
    ::close(fd);
    ++lines;
    EXPECT_TRUE(eventually([&] {
      auto got = linesOf(forward.process->err());
      return got.size() == lines &&
             RE2::FullMatch(got.back(), "forwarded connection conn_\\S+ to " + RE2::QuoteMeta(remote) +
                                            " failed: " + RE2::QuoteMeta(c.cause));
    })) << forward.process->err();
  }
}

// Reads a connection at a set pace, or not at all until told, keeping the
// digest of what came and how the stream ended, as a slow program or
// service would.
class PacedReader {
 public:
  // bytes_per_second 0: reads nothing until release().
  explicit PacedReader(std::size_t bytes_per_second) : rate_(bytes_per_second) {}
  void release() { released_ = true; }
  // "end" for an orderly end, else the read's failure; "" while it reads.
  std::string outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }
  std::size_t received() const { return received_; }
  std::string digest() const {
    std::lock_guard lock(mu_);
    return digest_;
  }

  // Reads fd until the stream ends or stop is set; fd stays open.
  void read(int fd, const std::atomic<bool>& stop) {
    Sha256 sha;
    std::string buf(64 << 10, '\0');
    const auto started = std::chrono::steady_clock::now();
    std::string ended;
    while (!stop && ended.empty()) {
      if (rate_ == 0 && !released_) {
        pollfd p{fd, POLLRDHUP, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      // The pace of a slow reader (a restore, a slow disk), not a wait for an event.
      if (rate_ > 0) {
        auto due = started + std::chrono::microseconds(received_ * 1000000 / rate_);
        if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        received_ += static_cast<std::size_t>(n);
      } else {
        ended = n == 0 ? "end" : std::strerror(errno);
      }
    }
    std::lock_guard lock(mu_);
    outcome_ = ended;
    digest_ = sha.finishHex();
  }

 private:
  const std::size_t rate_;
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> received_{0};
  mutable std::mutex mu_;
  std::string outcome_, digest_;
};

// A service on the client that takes one connection and hands it to serve,
// which leaves the closing to it.
class OneConnectionService {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit OneConnectionService(Serve serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so what the service has not read waits at the client.
    int small = 64 << 10;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw Error("one-connection service: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { acceptOne(); });
  }
  ~OneConnectionService() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptOne() {
    int fd = -1;
    while (fd < 0 && !stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd >= 0) serve_(fd, stop_);
  }

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A service on the client that takes one connection and reads it with a
// PacedReader.
class PacedSink {
 public:
  // bytes_per_second 0: reads nothing until the sender has its outcome.
  explicit PacedSink(std::size_t bytes_per_second)
      : reader_(bytes_per_second), service_([this](int fd, const std::atomic<bool>& stop) {
          reader_.read(fd, stop);
          ::close(fd);
        }) {}
  std::string endpoint() const { return service_.endpoint(); }
  void senderDone() { reader_.release(); }
  std::string outcome() const { return reader_.outcome(); }
  std::size_t received() const { return reader_.received(); }
  std::string digest() const { return reader_.digest(); }

 private:
  PacedReader reader_;
  OneConnectionService service_;  // after reader_, which its task uses
};

// An upload through the forward into a service that cannot keep up: every
// byte arrives, or both ends get an error; never an orderly end of a
// stream that lost bytes. The client may hold 4 MiB for its service here,
// and gives a write to it three seconds.
TEST(ForwardRoad, UploadsArriveWholeOrFailAtBothEnds) {
  constexpr std::size_t kMB = 1000 * 1000;
  constexpr std::size_t kQueueBytes = 4u << 20;
  Fleet fleet(testing::FleetOptions{
      .client_args = {"--forward-queue-bytes", std::to_string(kQueueBytes), "--forward-write-timeout", "3s"}});
  claimBox(fleet);
  const std::string data = randomData(16 * kMB, 50);
  struct Case {
    std::size_t size;
    std::size_t rate;  // bytes a second the service reads; 0: none until the sender is done
    std::optional<bool> whole;  // what must happen; either, where the relay's pace decides
  };
  // The sockets on the way to the service hold up to about 4 MB.
  const Case cases[] = {
      {6 * kMB, 4 * kMB, true},   // never more waits than the bound
      {6 * kMB, 0, false},        // a packet waits past the write limit
      {16 * kMB, 4 * kMB, std::nullopt},
      {16 * kMB, 0, false},       // the bound is passed
  };
  // All at once, each its own forward and service.
  struct Run {
    std::unique_ptr<PacedSink> sink;
    std::unique_ptr<Forward> forward;
    std::string sender_outcome;
    // Last, so it is joined before what it uses goes: a failed ASSERT may
    // leave it running. It ends with its stream.
    std::jthread sender;
  };
  std::vector<Run> runs(std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].sink = std::make_unique<PacedSink>(cases[i].rate);
    runs[i].forward = std::make_unique<Forward>(fleet, runs[i].sink->endpoint());
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    int port = runs[i].forward->port();
    ASSERT_GT(port, 0);
    runs[i].sender = std::jthread([&, i, port] {
      Run& run = runs[i];
      int fd = dialLoopback(port);
      if (fd < 0) {
        run.sender_outcome = "refused";
        return;
      }
      bool sent = sendAll(fd, std::string_view(data).substr(0, cases[i].size));
      if (!sent) {
        run.sender_outcome = std::strerror(errno);
      } else {
        ::shutdown(fd, SHUT_WR);
        char c;
        ssize_t n;
        while ((n = ::read(fd, &c, 1)) > 0) {
        }
        run.sender_outcome = n == 0 ? "end" : std::strerror(errno);
      }
      ::close(fd);
      run.sink->senderDone();
    });
  }
  for (auto& run : runs) run.sender.join();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    SCOPED_TRACE(fmt::format("{} MB at {} B/s", c.size / kMB, c.rate));
    ASSERT_TRUE(eventually([&] { return !run.sink->outcome().empty(); }, std::chrono::minutes(3)));
    const bool whole = run.sink->received() == c.size && run.sink->digest() == sha256Hex(data.substr(0, c.size));
    if (run.sink->outcome() == "end") {
      EXPECT_TRUE(whole) << "an orderly end after " << run.sink->received();
    }
    if (run.sender_outcome == "end") {
      EXPECT_TRUE(whole) << "the sender saw an orderly end";
    }
    if (!whole) {
      EXPECT_NE(run.sender_outcome, "end");
      EXPECT_NE(run.sink->outcome(), "end");
      // One line on the forward's standard error names the connection and the cause.
      EXPECT_TRUE(eventually([&] {
        return RE2::FullMatch(run.forward->process->err(),
                              "^forwarded connection conn_\\S+ to \\S+ failed: forward local endpoint is not "
                              "consuming data; more than 4194304 bytes waited for it\n$|"
                              "^forwarded connection conn_\\S+ to \\S+ failed: write to forward local endpoint "
                              "failed: i/o timeout\n$");
      })) << run.forward->process->err();
    } else {
      EXPECT_EQ(run.sender_outcome, "end");
      EXPECT_EQ(run.forward->process->err(), "");
    }
    if (c.whole) {
      EXPECT_EQ(whole, *c.whole) << run.sink->received() << " bytes, " << run.sink->outcome();
    }
  }
}

constexpr std::size_t kFullSpeed = std::size_t{1} << 40;  // bytes read a second: no wait to speak of

// One end of a connection, as TCP programs talk: it sends what it has and
// then shuts its writing side down (or resets the connection once the other
// end has read some of it, reading nothing itself), reads to the end of the
// stream at its pace, then sends its answer, if any, and closes.
struct Talk {
  std::string send;
  std::size_t pace = kFullSpeed;  // bytes read a second
  std::function<std::string(std::size_t heard)> answer;
  bool reset = false;
};

void converse(int fd, const Talk& talk, PacedReader& heard, const PacedReader& other, const std::atomic<bool>& stop) {
  if (talk.reset) {
    sendAll(fd, talk.send);
    EXPECT_TRUE(eventually([&] { return other.received() > 0; }, std::chrono::minutes(2)));
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    return;
  }
  std::thread writer;
  if (!talk.send.empty()) {
    writer = std::thread([&] {
      if (sendAll(fd, talk.send)) ::shutdown(fd, SHUT_WR);
    });
  }
  heard.read(fd, stop);
  if (talk.answer) sendAll(fd, talk.answer(heard.received()));
  if (writer.joinable()) writer.join();
  ::close(fd);
}

// A program sends its request, shuts down its writing side (as `nc -N`
// does) and reads the answer to the end; the service reads to the end,
// answers and closes. Each end of a forward carries its own end of the
// stream, as a direct TCP connection does: every byte and every answer
// arrives, then the end. A reset at either end reaches the other as a
// reset, never as the end of the stream.
TEST(ForwardRoad, EachDirectionEndsOnItsOwnAsOnTCP) {
  Fleet fleet;
  claimBox(fleet);
  const std::string request = randomData(8u << 20, 71);
  const std::string part = request.substr(0, 1u << 20);
  const auto count = [](std::size_t heard) { return std::to_string(heard); };
  struct Case {
    const char* name;
    Talk program, service;
    // What each end read and how its stream ended ("end", or the read's
    // failure); an end that resets reads nothing and is not checked.
    std::optional<std::string> program_hears, service_hears;
    std::string program_end, service_end;
  };
  const Case cases[] = {
      {"the program ends first, the service reads 64 KiB every 20 ms",
       {.send = request}, {.pace = (64u << 10) * 50, .answer = count},
       std::to_string(request.size()), request, "end", "end"},
      {"the program ends first, the service reads at full speed",
       {.send = request}, {.answer = count},
       std::to_string(request.size()), request, "end", "end"},
      {"the service ends first, the program sends on",
       {.answer = [&](std::size_t) { return request; }}, {.send = "ready\n"},
       "ready\n", request, "end", "end"},
      {"the program resets", {.send = part, .reset = true}, {},
       std::nullopt, std::nullopt, "", "Connection reset by peer"},
      {"the service resets", {}, {.send = part, .reset = true},
       std::nullopt, std::nullopt, "Connection reset by peer", ""},
  };
  // All at once, each its own forward and service.
  struct Run {
    std::unique_ptr<PacedReader> program, service;
    std::unique_ptr<OneConnectionService> listener;
    std::unique_ptr<Forward> forward;
    std::thread talk;
    std::atomic<bool> done{false};
  };
  std::atomic<bool> stop{false};
  std::vector<Run> runs(std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    run.program = std::make_unique<PacedReader>(cases[i].program.pace);
    run.service = std::make_unique<PacedReader>(cases[i].service.pace);
    run.listener = std::make_unique<OneConnectionService>([&, i](int fd, const std::atomic<bool>& ended) {
      converse(fd, cases[i].service, *runs[i].service, *runs[i].program, ended);
    });
    run.forward = std::make_unique<Forward>(fleet, run.listener->endpoint());
  }
  std::vector<int> ports;
  for (auto& run : runs) {
    ports.push_back(run.forward->port());
    ASSERT_GT(ports.back(), 0);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].talk = std::thread([&, i, port = ports[i]] {
      int fd = dialLoopback(port);
      if (fd >= 0) converse(fd, cases[i].program, *runs[i].program, *runs[i].service, stop);
      runs[i].done = true;
    });
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(eventually([&] { return run.done.load(); }, std::chrono::minutes(3)));
    if (!c.service_end.empty()) {
      EXPECT_TRUE(eventually([&] { return !run.service->outcome().empty(); }, std::chrono::minutes(3)));
      EXPECT_EQ(run.service->outcome(), c.service_end) << "after " << run.service->received() << " bytes";
    }
    if (!c.program_end.empty()) {
      EXPECT_EQ(run.program->outcome(), c.program_end) << "after " << run.program->received() << " bytes";
    }
    if (c.program_hears) {
      EXPECT_EQ(run.program->received(), c.program_hears->size());
      EXPECT_EQ(run.program->digest(), sha256Hex(*c.program_hears));
    }
    if (c.service_hears) {
      EXPECT_EQ(run.service->received(), c.service_hears->size());
      EXPECT_EQ(run.service->digest(), sha256Hex(*c.service_hears));
    }
    if (c.program_end == "end" && c.service_end == "end") {
      EXPECT_EQ(run.forward->process->err(), "");
    }
  }
  stop = true;
  for (auto& run : runs) run.talk.join();
}

// A download from a service that sends as fast as it can into a program on
// the parent that reads about 3 MB/s: far more than 256 replies of 32 KiB
// wait for the program at the daemon, and every byte arrives, then the end.
TEST(ForwardRoad, DownloadsIntoASlowReaderArriveWhole) {
  Fleet fleet;
  claimBox(fleet);
  constexpr std::size_t kSize = 24u << 20;
  const std::string data = randomData(kSize, 62);
  LoopbackService service(LoopbackService::Mode::kGreet, data);
  Forward forward(fleet, service.endpoint());
  int fd = dialLoopback(forward.port(), 64 << 10);
  ASSERT_GE(fd, 0);
  PacedReader program(3u << 20);
  std::atomic<bool> stop{false};
  program.read(fd, stop);
  ::close(fd);
  EXPECT_EQ(program.outcome(), "end");
  EXPECT_EQ(program.received(), kSize);
  EXPECT_EQ(program.digest(), sha256Hex(data));
  EXPECT_EQ(forward.process->err(), "");
}

// A daemon killed in the middle of a stream leaves the connections it
// held reset, never ended in order: the client agent's to the service it
// uploads to, the parent daemon's to the program it downloads for.
TEST(ForwardRoad, ADaemonKilledMidStreamResetsItsConnections) {
  constexpr std::size_t kSize = 32u << 20;
  constexpr std::size_t kRate = 3u << 20;
  const std::string data = randomData(kSize, 63);
  for (const bool kill_client : {true, false}) {
    SCOPED_TRACE(kill_client ? "client agent killed during an upload" : "parent daemon killed during a download");
    Fleet fleet;
    claimBox(fleet);
    std::atomic<bool> stop{false};
    std::optional<PacedSink> sink;
    std::optional<LoopbackService> source;
    std::string remote;
    if (kill_client) {
      remote = sink.emplace(kRate).endpoint();
    } else {
      remote = source.emplace(LoopbackService::Mode::kGreet, data).endpoint();
    }
    Forward forward(fleet, remote);
    int fd = dialLoopback(forward.port(), 64 << 10);
    ASSERT_GE(fd, 0);
    PacedReader program(kRate);
    std::thread io([&] {
      if (kill_client) {
        sendAll(fd, data);
      } else {
        program.read(fd, stop);
      }
    });
    // The reader has a part of the stream, and more is on its way to it.
    auto received = [&] { return kill_client ? sink->received() : program.received(); };
    EXPECT_TRUE(eventually([&] { return received() >= (2u << 20); }, std::chrono::minutes(2)));
    ZorvProcess* daemon = kill_client ? fleet.clientDaemon() : fleet.parentDaemon();
    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 128 + SIGKILL);
    auto outcome = [&] { return kill_client ? sink->outcome() : program.outcome(); };
    EXPECT_TRUE(eventually([&] { return !outcome().empty(); }, std::chrono::minutes(2)));
    EXPECT_LT(received(), kSize);
    EXPECT_NE(outcome(), "end") << "an orderly end after " << received() << " bytes";
    // The uploading program's connection goes too.
    ::shutdown(fd, SHUT_RDWR);
    stop = true;
    io.join();
    ::close(fd);
  }
}

// A parent daemon killed and started again knows nothing of the forwards
// of its earlier run: the client resets them once the new run's hello
// reaches it, and says so; also one whose program had ended its side.
TEST(ForwardRoad, ClientResetsForwardsOfAParentThatCameBack) {
  Fleet fleet;
  claimBox(fleet);
  LoopbackService hold(LoopbackService::Mode::kEchoThenHold);
  Forward forward(fleet, hold.endpoint());
  const int port = forward.port();
  int fd = dialLoopback(port);
  ASSERT_GE(fd, 0);
  int half = dialLoopback(port);
  ASSERT_GE(half, 0);
  sendAll(half, "done");
  ::shutdown(half, SHUT_WR);
  ASSERT_TRUE(eventually([&] { return hold.open() == 2 && hold.ended() == 1; }));
  fleet.parentDaemon()->signal(SIGKILL);
  EXPECT_EQ(fleet.parentDaemon()->wait(std::chrono::seconds(30)), 128 + SIGKILL);
  ::close(fd);
  ::close(half);
  fleet.startParent();
  EXPECT_TRUE(eventually([&] { return hold.open() == 0; })) << "the client kept the service's connections";
  EXPECT_TRUE(eventually([&] {
    return fleet.clientDaemon()->err().find("forward connections of an ended parent connection reset") !=
           std::string::npos;
  })) << fleet.clientDaemon()->err();
}

// A client agent killed and started again at once, within the parent's
// watch of the fleet, carried 16 connections whose programs had sent their
// bytes and ended their side, while the service holds its side open: the
// agent's hello on its new connection resets every one of them at the
// parent, and frees their places for the next connection of the forward.
TEST(ForwardRoad, AClientAgentThatCameBackResetsEveryForwardItCarried) {
  // The watch would see the agent gone only by chance.
  Fleet fleet({.parent_args = {"--fleet-watch-period", "1h"}});
  claimBox(fleet);
  LoopbackService service(LoopbackService::Mode::kEchoThenHold);
  Forward forward(fleet, service.endpoint());
  const int port = forward.port();
  ASSERT_GT(port, 0);
  constexpr int kPrograms = 16;
  std::vector<int> fds;
  for (int i = 0; i < kPrograms; ++i) {
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sendAll(fd, "ping");
    ::shutdown(fd, SHUT_WR);
  }
  // Every program's end of its stream has reached the service.
  ASSERT_TRUE(eventually([&] { return service.ended() == kPrograms; })) << service.ended();
  EXPECT_EQ(service.received(), 4u * kPrograms);

  std::vector<std::string> ends(kPrograms);
  {
    // Before the fds close: a reader ends with its stream or its wait.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kPrograms; ++i) {
      readers.emplace_back([&, i] { ends[i] = streamEnd(fds[i], std::chrono::minutes(3)); });
    }
    fleet.clientDaemon()->signal(SIGKILL);
    EXPECT_EQ(fleet.clientDaemon()->wait(std::chrono::seconds(30)), 128 + SIGKILL);
    fleet.startClient();
  }
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < kPrograms; ++i) EXPECT_EQ(ends[i], kReset) << "program " << i;
  EXPECT_TRUE(eventually([&] {
    std::size_t told = 0;
    for (const auto& line : linesOf(forward.process->err())) {
      if (RE2::FullMatch(line, "forwarded connection conn_\\S+ to \\S+ failed: client \"box\" connected to the "
                               "relay again before request req_\\S+ ended; what its earlier connection carried for "
                               "the request has ended")) {
        ++told;
      }
    }
    return told == kPrograms;
  })) << forward.process->err();
  EXPECT_TRUE(eventually([&] {
    return fleet.parentDaemon()->err().find("fleet client reconnected while operations wait") != std::string::npos;
  })) << fleet.parentDaemon()->err();
  // The same forward bridges again.
  EXPECT_TRUE(eventually([&] { return echoOnce(port, "again") == "again"; }));
}

// Whether a new connection to the port is refused.
bool refused(int port) {
  int fd = dialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(ForwardRoad, InterruptAndRelayDropEndForwards) {
  Fleet fleet;
  claimBox(fleet);
  LoopbackService echo(LoopbackService::Mode::kEcho);

  // Ctrl-C: three bridged connections end, the listener closes, and the
  // daemon logs the stop once the bridges have ended.
  Forward forward(fleet, echo.endpoint());
  int port = forward.port();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "z");
    ASSERT_EQ(readUpTo(fd, 1, kByteWait), "z");
    fds.push_back(fd);
  }
  forward.process->signal(SIGINT);
  EXPECT_EQ(forward.process->wait(std::chrono::seconds(30)), 128 + SIGINT);
  for (int fd : fds) {
    EXPECT_TRUE(endsWithin(fd, kByteWait));
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return refused(port); }));
  EXPECT_TRUE(eventually([&] { return sentOfType(fleet, Fleet::kParentID, "forward.close").size() == 3; }));
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; })) << "the client kept forwards open";
  EXPECT_TRUE(eventually([&] {
    return fleet.parentDaemon()->err().find("fleet loopback forward stopped") != std::string::npos;
  }));
  std::string log = fleet.parentDaemon()->err();
  EXPECT_EQ(log.find("fleet loopback forward stopped"), log.rfind("fleet loopback forward stopped")) << log;

  // A relay drop ends every bridged connection; the listener stays and
  // bridges again once the daemon is connected again.
  Forward again(fleet, echo.endpoint());
  port = again.port();
  int a = dialLoopback(port);
  ASSERT_GE(a, 0);
  sendAll(a, "1");
  ASSERT_EQ(readUpTo(a, 1, kByteWait), "1");
  fleet.relay().admin("POST", "/admin/drop", Json{{"machine_id", Fleet::kParentID}});
  EXPECT_TRUE(endsWithin(a, kByteWait));
  ::close(a);
  EXPECT_TRUE(eventually([&] { return echoOnce(port, "2") == "2"; }, std::chrono::seconds(90), 500ms));
}

}  // namespace
}  // namespace zorv
