// Forwarded TCP connections on real loopback sockets: bytes both ways, the
// end of the stream, and every way a waiting call is ended.
#include "net/tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "core/error.h"
#include "net/httpserver.h"
#include "support/eventually.h"
#include "support/joined_thread.h"
#include "support/temp_env.h"

namespace zorv::net {
namespace {

using namespace std::chrono_literals;

// A connected pair: the dialing side and the accepted side.
struct Pair {
  Pair() {
    listener = TcpListener::listen("127.0.0.1:0");
    // A failed connect must not leave the accept waiting.
    Context accepting;
    std::string failed;
    testing::JoinedThread t([&] { failed = testing::message([&] { accepted = listener->accept(accepting); }); },
                            [&] { accepting.cancel(); });
    dialed = TcpConnection::connect(Context(), listener->address(), 10s);
    t.join();
    if (!accepted) throw zorv::Error("accept: " + failed);
  }
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<TcpConnection> dialed, accepted;
};

std::string readAll(TcpConnection& c, std::size_t want) {
  std::string out, buf(65536, '\0');
  while (out.size() < want) {
    std::size_t n = c.readSome(Context().withTimeout(60s), buf.data(), buf.size());
    if (n == 0) break;
    out.append(buf, 0, n);
  }
  return out;
}

TEST(TcpTest, BytesBothWaysThenEndOfStream) {
  Pair p;
  EXPECT_THAT(p.dialed->localAddress(), ::testing::StartsWith("127.0.0.1:"));
  std::string data(8 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  // Both directions at once, more than the socket buffers hold.
  // A failed read ends the writers with the connections; the reads tell what was lost.
  testing::JoinedThread there([&] { testing::message([&] { p.dialed->writeAll(Context(), data, 30s); }); },
                              [&] { p.dialed->reset(); });
  testing::JoinedThread back([&] { testing::message([&] { p.accepted->writeAll(Context(), data, 30s); }); },
                             [&] { p.accepted->reset(); });
  EXPECT_TRUE(readAll(*p.accepted, data.size()) == data);
  EXPECT_TRUE(readAll(*p.dialed, data.size()) == data);
  there.join();
  back.join();

  p.accepted->close();
  char c;
  EXPECT_EQ(p.dialed->readSome(Context(), &c, 1), 0u);
  EXPECT_EQ(p.accepted->localAddress(), "");
  EXPECT_EQ(testing::message([&] { p.accepted->readSome(Context(), &c, 1); }), "use of closed network connection");
}

// Like shutdown(SHUT_WR): the peer reads the end of the stream and may
// still answer, which this side reads.
TEST(TcpTest, AShutDownWritingSideStillReads) {
  Pair p;
  p.dialed->writeAll(Context(), "request", 10s);
  p.dialed->shutdownWrite();
  EXPECT_EQ(readAll(*p.accepted, 100), "request");
  p.accepted->writeAll(Context(), "answer", 10s);
  p.accepted->close();
  EXPECT_EQ(readAll(*p.dialed, 100), "answer");
  EXPECT_EQ(testing::message([&] { p.dialed->writeAll(Context(), "more", 10s); }), "Broken pipe");
}

// Each way of ending a call that waits: from another thread while it waits,
// with the error it then reports.
TEST(TcpTest, WaitingCallsEndWithTheirCause) {
  struct Case {
    const char* name;
    std::function<void(Pair&, const Context&)> wait;  // blocks
    std::function<void(Pair&, const Context&)> end;
    std::string message;
  };
  auto read = [](Pair& p, const Context& ctx) {
    char c;
    p.dialed->readSome(ctx, &c, 1);
  };
  // More than the socket buffers take from a peer that never reads.
  auto write = [](Pair& p, const Context& ctx) { p.dialed->writeAll(ctx, std::string(64 << 20, 'w'), std::nullopt); };
  auto accept = [](Pair& p, const Context& ctx) { p.listener->accept(ctx); };
  auto cancel = [](Pair&, const Context& ctx) { ctx.cancel(); };
  auto reset = [](Pair& p, const Context&) { p.dialed->reset(); };
  const Case cases[] = {
      {"read, closed", read, [](Pair& p, const Context&) { p.dialed->close(); }, "use of closed network connection"},
      {"read, reset", read, reset, "use of closed network connection"},
      {"write, reset", write, reset, "use of closed network connection"},
      {"read, cancelled", read, cancel, "context canceled"},
      {"accept, closed", accept, [](Pair& p, const Context&) { p.listener->close(); },
       "use of closed network connection"},
      {"accept, cancelled", accept, cancel, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Context ctx;
    std::atomic<bool> ended{false};
    std::string message;
    std::thread waiter([&] {
      message = testing::message([&] { c.wait(p, ctx); });
      ended = true;
    });
    EXPECT_FALSE(testing::eventually([&] { return ended.load(); }, 50ms));
    c.end(p, ctx);
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }, 10s));
    waiter.join();
    EXPECT_EQ(message, c.message);
  }
}

// An aborted stream must never look whole to its peer: what was sent
// arrives, then an error, never the end of the stream.
TEST(TcpTest, AResetReachesThePeerAsAnErrorNotAnEnd) {
  Pair p;
  p.dialed->writeAll(Context(), "partial", 10s);
  p.dialed->reset();
  std::string got, buf(64, '\0');
  std::string message = testing::message([&] {
    for (std::size_t n; (n = p.accepted->readSome(Context().withTimeout(60s), buf.data(), buf.size())) > 0;) {
      got.append(buf, 0, n);
    }
  });
  EXPECT_EQ(message, "Connection reset by peer") << "read " << got;
  EXPECT_THAT(got, ::testing::AnyOf("", "partial"));
  char c;
  EXPECT_EQ(testing::message([&] { p.dialed->readSome(Context(), &c, 1); }), "use of closed network connection");
}

TEST(TcpTest, WriteToAPeerThatNeverReadsTimesOut) {
  Pair p;
  std::string chunk(1 << 20, 'x');
  std::string message = "<no error>";
  // The kernel's buffers take some megabytes first; then the limit ends it.
  for (int i = 0; i < 256 && message == "<no error>"; ++i) {
    message = testing::message([&] { p.dialed->writeAll(Context(), chunk, 200ms); });
  }
  EXPECT_EQ(message, "i/o timeout");
  EXPECT_EQ(testing::message([&] { p.dialed->writeAll(Context(), "x", 1s); }), "use of closed network connection");
}

TEST(TcpTest, DialFailuresSayWhatFailed) {
  int port;
  {
    auto l = TcpListener::listen("127.0.0.1:0");
    port = std::stoi(splitHostPort(l->address()).port);
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(testing::message([&] { TcpConnection::connect(Context(), address, 10s); }),
            "dial tcp " + address + ": Connection refused");
  Context ended;
  ended.cancel();
  EXPECT_EQ(testing::message([&] { TcpConnection::connect(ended, address, 10s); }), "context canceled");
}

// The resolver takes 99999 for port 34463: a port out of range or not a
// number must fail rather than reach some other port.
TEST(TcpTest, PortsThatAreNotANumberUpTo65535AreRefused) {
  for (const std::string address : {"127.0.0.1:99999", "127.0.0.1:65536", "[::1]:165535", "127.0.0.1:http",
                                    "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:"}) {
    const std::string want = "address " + address + ": invalid port";
    EXPECT_EQ(testing::message([&] { TcpListener::listen(address); }), want);
    EXPECT_EQ(testing::message([&] { TcpConnection::connect(Context(), address, 10s); }), want);
    HttpServer server([](ServerRequest&, ResponseWriter&) {});
    EXPECT_EQ(testing::message([&] { server.listen(address); }), want);
  }
  auto l = TcpListener::listen("127.0.0.1:0");
  EXPECT_NE(splitNumericHostPort(l->address()).port, "0");
  EXPECT_EQ(splitNumericHostPort("[::1]:65535").port, "65535");
}

}  // namespace
}  // namespace zorv::net
