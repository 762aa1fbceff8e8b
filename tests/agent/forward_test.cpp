// The client's forward endpoint rule and its bounded writer, on real
// loopback sockets.
#include "agent/forward.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/eventually.h"
#include "support/joined_thread.h"
#include "support/temp_env.h"

namespace zorv::agent {
namespace {

std::string refusal(const std::string& endpoint) {
  try {
    net::requireLoopbackEndpoint(endpoint, kForwardEndpointRule);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ForwardEndpoint, OnlyLoopbackHostsAndRealPorts) {
  for (const char* ok : {"127.0.0.1:5432", "localhost:8080", "LOCALHOST:8080", "[::1]:80", "127.1.2.3:80",
                         "[::ffff:127.0.0.1]:80", "127.0.0.1:65535", "127.0.0.1:1"}) {
    EXPECT_EQ(refusal(ok), "") << ok;
  }
  const std::string host = "forward endpoints must use a loopback host";
  const std::string port = "forward endpoint port must be between 1 and 65535";
  const std::pair<const char*, std::string> refused[] = {
      {"0.0.0.0:80", host},       {"10.0.0.1:80", host},        {"example.com:80", host},
      {"[::]:80", host},          {"localhost:0", port},        {"localhost:65536", port},
      {"localhost:http", port},   {"localhost:-1", port},       {"localhost:", port},
      {"127.0.0.1:0080000", port},
      {"localhost", "parse loopback endpoint \"localhost\": address localhost: missing port in address"},
  };
  for (const auto& [endpoint, message] : refused) EXPECT_EQ(refusal(endpoint), message) << endpoint;
}

// A connected pair on loopback: the writer's side and the service's side.
struct Pair {
  Pair() {
    listener = net::TcpListener::listen("127.0.0.1:0");
    // A failed connect must not leave the accept waiting.
    Context accepting;
    std::string failed;
    zorv::testing::JoinedThread t(
        [&] { failed = zorv::testing::message([&] { service = listener->accept(accepting); }); },
        [&] { accepting.cancel(); });
    conn = net::TcpConnection::connect(Context(), listener->address(), kForwardDialTimeout);
    t.join();
    if (!service) throw zorv::Error("accept: " + failed);
  }
  // What the service reads until it has n bytes or the stream ends.
  std::string serviceRead(std::size_t n) const {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      std::size_t k = service->readSome(Context(), buf, sizeof buf);
      if (k == 0) break;
      got.append(buf, k);
    }
    return got;
  }
  std::unique_ptr<net::TcpListener> listener;
  std::shared_ptr<net::TcpConnection> conn, service;
};

// This process's descriptor of the socket bound to local, or -1.
int socketBoundTo(const std::string& local) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    int n = std::atoi(fd.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(n, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (local.ends_with(":" + std::to_string(ntohs(addr.sin_port)))) return n;
  }
  return -1;
}

// Writes to the connection until its buffers take nothing more, as in front
// of a service that stopped reading; returns what was written. Full means
// nothing in flight either: data the peer has yet to acknowledge would make
// room again once it does, later on a busy machine.
std::string fillSocket(net::TcpConnection& conn) {
  const int fd = socketBoundTo(conn.localAddress());
  std::string written, block(1 << 16, 'z');
  auto fill = [&] {
    std::size_t took = 0;
    for (std::size_t n; (n = conn.trySend(block)) > 0; took += n) written.append(block, 0, n);
    return took;
  };
  EXPECT_TRUE(testing::eventually([&] {
    fill();
    tcp_info info{};
    socklen_t len = sizeof info;
    return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked == 0 &&
           fill() == 0;
  })) << "the socket kept taking data";
  return written;
}

TEST(ForwardWriter, BoundsWhatWaitsAndWritesInOrder) {
  Pair p;
  // The service has stopped reading and the writer task is held back, so
  // the queue fills.
  const std::string filler = fillSocket(*p.conn);
  std::vector<std::function<void()>> held;
  int failures = 0;
  const std::size_t bound = kMaxForwardPacketBytes + 15;
  auto w = ForwardWriter::newForwardWriter(Context(), p.conn, kForwardWriteTimeout, [&] { ++failures; },
                                           [&](std::function<void()> fn) { held.push_back(std::move(fn)); },
                                           ForwardQueueLimits{bound, nullptr});
  EXPECT_EQ(zorv::testing::message([&] { w->enqueue(std::string(kMaxForwardPacketBytes + 1, 'x')); }),
            "forward packet exceeds bounded queue limit");
  EXPECT_EQ(zorv::testing::message([&] { w->enqueue(std::string(kMaxForwardPacketBytes, 'a')); }), "<no error>");
  for (int i = 1; i < 16; ++i) w->enqueue(std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(zorv::testing::message([&] { w->enqueue("q"); }),
            "forward local endpoint is not consuming data; more than 65551 bytes waited for it");
  EXPECT_EQ(w->abortReason(), "") << "a refused packet alone drops nothing";

  ASSERT_EQ(held.size(), 1u);
  // Aborted when a read below fails, which ends the task.
  zorv::testing::JoinedThread task(held[0], [&] { w->abort("the test ended early"); });
  std::string expected = filler + std::string(kMaxForwardPacketBytes, 'a') + "bcdefghijklmnop";
  EXPECT_TRUE(p.serviceRead(expected.size()) == expected);

  w->close();
  w->close();
  task.join();
  EXPECT_TRUE(w->finished());
  EXPECT_EQ(zorv::testing::message([&] { w->enqueue("late"); }), "forward connection is closed");
  EXPECT_EQ(failures, 0) << "a close is not a write failure";
  // The service sees the end of the stream.
  char buf[16];
  EXPECT_EQ(p.service->readSome(Context(), buf, sizeof buf), 0u);
}

// Packets that the socket takes at once never wait for the writer task: on
// a busy machine a task that is late to run must not close the forward of a
// service that reads. Held back here, it never runs at all.
TEST(ForwardWriter, PacketsTheSocketTakesDoNotWaitForTheWriterTask) {
  Pair p;
  std::vector<std::function<void()>> held;
  auto w = ForwardWriter::newForwardWriter(Context(), p.conn, kForwardWriteTimeout, [] {},
                                           [&](std::function<void()> fn) { held.push_back(std::move(fn)); });
  std::string expected;
  for (int i = 0; i < 48; ++i) {
    std::string packet(1024, static_cast<char>('a' + i % 26));
    expected += packet;
    EXPECT_EQ(zorv::testing::message([&] { w->enqueue(packet); }), "<no error>") << i;
  }
  EXPECT_TRUE(p.serviceRead(expected.size()) == expected);
  w->close();
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  EXPECT_TRUE(w->finished());
}

TEST(ForwardWriter, AWriteThatCannotFinishInTimeFailsTheForward) {
  Pair p;  // the service never reads
  std::vector<std::jthread> tasks;  // each ends with its write's time
  std::atomic<int> failures{0};
  auto w = ForwardWriter::newForwardWriter(Context(), p.conn, std::chrono::milliseconds(300), [&] { ++failures; },
                                           [&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
  // Fill the socket buffers; a packet then waits, and its time runs out.
  std::string packet(kMaxForwardPacketBytes, 'f');
  bool refused = false;
  ASSERT_TRUE(testing::eventually([&] {
    try {
      w->enqueue(packet);
    } catch (const std::exception&) {
      refused = true;
    }
    return w->finished();
  }, std::chrono::seconds(60), std::chrono::milliseconds(5)));
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(zorv::testing::message([&] { w->enqueue("x"); }), "forward connection is closed");
}

// All forwards of a session share one bound; what one gives back another
// may take.
TEST(ForwardWriter, ForwardsOfASessionShareOneBound) {
  Pair a, b;
  fillSocket(*a.conn);
  fillSocket(*b.conn);
  auto budget = std::make_shared<ByteBudget>(3 * kForwardReadBytes);
  // The writer tasks are held back, so what is queued stays queued.
  std::vector<std::function<void()>> held;
  auto spawn = [&](std::function<void()> fn) { held.push_back(std::move(fn)); };
  auto wa = ForwardWriter::newForwardWriter(Context(), a.conn, kForwardWriteTimeout, [] {}, spawn,
                                            ForwardQueueLimits{kForwardQueueBytes, budget});
  auto wb = ForwardWriter::newForwardWriter(Context(), b.conn, kForwardWriteTimeout, [] {}, spawn,
                                            ForwardQueueLimits{kForwardQueueBytes, budget});
  const std::string packet(kForwardReadBytes, 'p');
  const std::string full =
      "forward local endpoints are not consuming data; more than 98304 bytes waited for this session's forwards";
  // The first forward takes what the session may hold (the socket may
  // still take a little at once); then neither may queue more.
  std::string refused = "<no error>";
  for (int i = 0; i < 1000 && refused == "<no error>"; ++i)
    refused = zorv::testing::message([&] { wa->enqueue(packet); });
  EXPECT_EQ(refused, full);
  refused = "<no error>";
  for (int i = 0; i < 1000 && refused == "<no error>"; ++i)
    refused = zorv::testing::message([&] { wb->enqueue(packet); });
  EXPECT_EQ(refused, full);
  wa->close();
  EXPECT_EQ(zorv::testing::message([&] { wb->enqueue(packet); }), "<no error>");
  wb->close();
  for (auto& task : held) task();
}

// What the service makes of its stream: the bytes, then "end" for an
// orderly end or the read's failure.
std::pair<std::string, std::string> serviceOutcome(net::TcpConnection& service) {
  std::string got, buf(1 << 16, '\0');
  try {
    for (std::size_t n; (n = service.readSome(Context().withTimeout(std::chrono::seconds(60)), buf.data(),
                                               buf.size())) > 0;) {
      got.append(buf, 0, n);
    }
  } catch (const std::exception& e) {
    return {got, e.what()};
  }
  return {got, "end"};
}

// Bytes that never reach the service must never look like a whole stream:
// every way a writer ends with bytes waiting resets the connection, except
// the parent's end of its stream, which delivers them first.
TEST(ForwardWriter, EndingWithBytesWaitingNeverLooksWhole) {
  struct Case {
    const char* name;
    std::function<void(ForwardWriter&, Context&)> end;
    bool delivered;
    std::string reason;
  };
  const Case cases[] = {
      {"abort", [](ForwardWriter& w, Context&) { w.abort("the queue is full"); }, false, "the queue is full"},
      {"close", [](ForwardWriter& w, Context&) { w.close(); }, false,
       "forward closed before all data reached the local endpoint"},
      {"session ends", [](ForwardWriter&, Context& parent) { parent.cancel(); }, false,
       "the session of this forward ended"},
      {"finish", [](ForwardWriter& w, Context&) { w.finish(); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Context parent;
    std::vector<std::function<void()>> held;
    auto w = ForwardWriter::newForwardWriter(parent, p.conn, kForwardWriteTimeout, [] {},
                                             [&](std::function<void()> fn) { held.push_back(std::move(fn)); });
    // More than the socket takes, so bytes wait while the service is slow.
    std::string sent;
    for (int i = 0; i < 1024; ++i) {
      std::string packet(kForwardReadBytes, static_cast<char>('a' + i % 26));
      w->enqueue(packet);
      sent += packet;
    }
    c.end(*w, parent);
    std::thread task(held.at(0));
    auto [got, outcome] = serviceOutcome(*p.service);
    task.join();
    EXPECT_TRUE(w->finished());
    EXPECT_EQ(w->abortReason(), c.reason);
    if (c.delivered) {
      EXPECT_EQ(outcome, "end");
      EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    } else {
      EXPECT_EQ(outcome, "Connection reset by peer") << got.size() << " of " << sent.size();
      EXPECT_LT(got.size(), sent.size());
    }
  }
}

// A session that ends takes its forwards with it: the service sees a reset,
// not the end of a stream that might have gone on.
TEST(ForwardWriter, EndsWithItsParent) {
  Pair p;
  Context parent;
  std::vector<std::thread> tasks;
  auto w = ForwardWriter::newForwardWriter(parent, p.conn, kForwardWriteTimeout, [] {},
                                           [&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
  parent.cancel();
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(w->finished());
  EXPECT_EQ(w->abortReason(), "the session of this forward ended");
  EXPECT_EQ(serviceOutcome(*p.service).second, "Connection reset by peer");
}

// The parent's end of its stream ends only the service's: the service reads
// all and then the end, and its answer still comes back on the connection.
TEST(ForwardWriter, FinishEndsOneDirectionOnly) {
  Pair p;
  std::vector<std::thread> tasks;
  auto w = ForwardWriter::newForwardWriter(Context(), p.conn, kForwardWriteTimeout, [] {},
                                           [&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
  w->enqueue("request");
  w->finish();
  EXPECT_EQ(serviceOutcome(*p.service), std::make_pair(std::string("request"), std::string("end")));
  w->waitWritten();
  EXPECT_EQ(zorv::testing::message([&] { w->enqueue("late"); }), "forward connection is closed");
  p.service->writeAll(Context(), "answer", kForwardWriteTimeout);
  p.service->close();
  std::string back(16, '\0');
  std::size_t n = 0;
  EXPECT_EQ(zorv::testing::message([&] { n = p.conn->readSome(Context(), back.data(), back.size()); }),
            "<no error>");
  EXPECT_EQ(back.substr(0, n), "answer");
  w->close();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(w->abortReason(), "");
}

}  // namespace
}  // namespace zorv::agent
