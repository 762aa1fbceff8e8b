#include "protocol/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/temp_env.h"

namespace zorv::protocol {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A connection whose writes can be held and whose reads come from a queue.
class FakeConnection : public Connection {
 public:
  void writeText(const Context& ctx, const std::string& message) override {
    if (in_write.exchange(true)) overlapped = true;
    {
      auto reg = ctx.onCancel([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      write_started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold_writes || ctx.done(); });
      if (ctx.done()) {
        in_write = false;
        dropped = true;
        std::rethrow_exception(ctx.err());
      }
      // Split the message so an interleaving writer would show up.
      for (char c : message) {
        written.push_back(c);
        std::this_thread::yield();
      }
    }
    in_write = false;
  }

  std::string readMessage(const Context& ctx) override {
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !inbound.empty() || dropped || ctx.done(); });
    if (!inbound.empty()) {
      std::string m = inbound.front();
      inbound.pop_front();
      return m;
    }
    throw Error("use of closed network connection");
  }

  void ping(const Context&) override {}
  void closeNow() noexcept override {
    std::lock_guard lk(mu);
    dropped = true;
    cv.notify_all();
  }
  void close(const Context&, std::uint16_t code, const std::string& reason) noexcept override {
    std::lock_guard lk(mu);
    close_code = code;
    close_reason = reason;
    dropped = true;
    cv.notify_all();
  }

  void push(std::string m) {
    std::lock_guard lk(mu);
    inbound.push_back(std::move(m));
    cv.notify_all();
  }
  void hold(bool on) {
    std::lock_guard lk(mu);
    hold_writes = on;
    cv.notify_all();
  }
  void waitWriteStarted() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return write_started; });
  }
  std::string writtenText() {
    std::lock_guard lk(mu);
    return written;
  }

  std::atomic<bool> overlapped{false};
  std::atomic<bool> in_write{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbound;
  std::string written;
  bool hold_writes = false;
  bool write_started = false;
  bool dropped = false;
  std::uint16_t close_code = 0;
  std::string close_reason;
};

TEST(PeerWriteTest, ConcurrentWritersNeverInterleave) {
  auto conn = std::make_shared<FakeConnection>();
  Peer peer(conn);
  constexpr int kWriters = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        peer.writeMessage(Context(), "exec.output", "req-" + std::to_string(w),
                          Json{{"data", std::string(64, static_cast<char>('a' + w))}});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(conn->overlapped.load());
  // Every line is one whole envelope.
  std::string all = conn->writtenText();
  int lines = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    Envelope e = decodeEnvelope(all.substr(start, end - start));
    EXPECT_EQ(e.payload->at("data").get<std::string>(), std::string(64, e.request_id.back() - '0' + 'a'));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kWriters * kEach);
}

TEST(PeerWriteTest, CancelledWriterWritesNothing) {
  auto conn = std::make_shared<FakeConnection>();
  Peer peer(conn);
  Context cancelled;
  cancelled.cancel();
  // Gate free.
  EXPECT_EQ(testing::message([&] { peer.writeMessage(cancelled, "hello", "", Json::object()); }), "context canceled");
  EXPECT_EQ(conn->writtenText(), "");

  // Gate held by another writer: the waiting writer gives up when its context ends.
  conn->hold(true);
  std::thread first([&] { peer.writeMessage(Context(), "hello", "a", Json::object()); });
  conn->waitWriteStarted();
  Context waiting = Context().withTimeout(30ms);
  EXPECT_EQ(testing::message([&] { peer.writeMessage(waiting, "hello", "b", Json::object()); }),
            "context deadline exceeded");
  EXPECT_EQ(testing::message([&] { peer.writeMessage(cancelled, "hello", "c", Json::object()); }), "context canceled");
  conn->hold(false);
  first.join();
  EXPECT_THAT(conn->writtenText(), HasSubstr("\"request_id\":\"a\""));
  EXPECT_THAT(conn->writtenText(), ::testing::Not(HasSubstr("\"request_id\":\"b\"")));
  EXPECT_THAT(conn->writtenText(), ::testing::Not(HasSubstr("\"request_id\":\"c\"")));
}

TEST(PeerWriteTest, AdmittedWriteCompletesAfterCallerCancels) {
  auto conn = std::make_shared<FakeConnection>();
  Peer peer(conn);
  conn->hold(true);
  Context caller;
  std::string err = "unset";
  std::thread writer([&] {
    err = testing::message([&] { peer.writeMessage(caller, "exec.result", "r1", Json{{"exit_code", 0}}); });
  });
  conn->waitWriteStarted();
  caller.cancel();
  std::this_thread::sleep_for(10ms);
  conn->hold(false);
  writer.join();
  EXPECT_EQ(err, "<no error>");
  EXPECT_THAT(conn->writtenText(), HasSubstr("\"type\":\"exec.result\""));
}

TEST(PeerWriteTest, WriteTimeoutFailsAndDropsConnection) {
  auto conn = std::make_shared<FakeConnection>();
  Peer peer(conn, 20ms);
  conn->hold(true);
  EXPECT_EQ(testing::message([&] { peer.writeMessage(Context(), "hello", "", Json::object()); }),
            "failed to write JSON message: context deadline exceeded");
  EXPECT_TRUE(conn->dropped);
  // The gate is free again.
  conn->hold(false);
  conn->dropped = false;
  EXPECT_EQ(testing::message([&] { peer.writeMessage(Context(), "hello", "", Json::object()); }), "<no error>");
}

// Each write is bounded by a deadline of its own; a finished write must not
// leave it waiting at the timer thread, or bulk traffic grows the memory.
TEST(PeerWriteTest, FinishedWritesLeaveNoDeadlineBehind) {
  auto conn = std::make_shared<FakeConnection>();
  Peer peer(conn);
  const std::size_t before = Context::pendingDeadlines();
  for (int i = 0; i < 200; ++i) peer.writeMessage(Context(), "forward.data", "req_1", Json{{"data", "eA=="}});
  EXPECT_EQ(Context::pendingDeadlines(), before);
}

TEST(PeerWriteTest, RoutedWriterStampsTheClaim) {
  auto conn = std::make_shared<FakeConnection>();
  auto peer = std::make_shared<Peer>(conn);
  RoutedWriter w(peer, "fleet_1", "parent_1", "client_1", "session_1");
  MessageWriter& writer = w;
  writer.writeMessage(Context(), "exec.ready", "req_1", Json::object());
  peer->writeMessage(Context(), "hello", "", Json{{"role", "client"}});
  EXPECT_EQ(conn->writtenText(),
            "{\"version\":12,\"type\":\"exec.ready\",\"fleet_id\":\"fleet_1\",\"parent_id\":\"parent_1\","
            "\"client_id\":\"client_1\",\"session_id\":\"session_1\",\"request_id\":\"req_1\",\"payload\":{}}\n"
            "{\"version\":12,\"type\":\"hello\",\"payload\":{\"role\":\"client\"}}\n");
}

TEST(PeerReadTest, RefusesBadInput) {
  struct Case {
    std::string message;
    std::string error;
    std::uint16_t close_code;
  };
  const std::vector<Case> cases = {
      {"{\"version\":12,\"type\":\"hello\"}\n", "", 0},
      {"{\"version\":11,\"type\":\"hello\",\"payload\":{}}", "unsupported protocol version 11", 0},
      {"not json", "failed to read JSON message: failed to unmarshal JSON: ", kCloseInvalidPayload},
      {"{\"version\":\"12\"}", "failed to read JSON message: failed to unmarshal JSON: ", kCloseInvalidPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto conn = std::make_shared<FakeConnection>();
    Peer peer(conn);
    conn->push(c.message);
    std::string err = testing::message([&] { peer.read(Context()); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>");
    } else {
      EXPECT_THAT(err, ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(conn->close_code, c.close_code);
    if (c.close_code) {
      EXPECT_EQ(conn->close_reason, "failed to unmarshal JSON");
    }
    // Every read, good or bad, moves the epoch and clears the flag.
    EXPECT_EQ(peer.readState(), std::make_pair(false, std::uint64_t{1}));
  }
}

TEST(PeerReadTest, ReadStateShowsPendingRead) {
  auto conn = std::make_shared<FakeConnection>();
  Peer peer(conn);
  std::thread reader([&] { EXPECT_EQ(peer.read(Context()).type, "hello"); });
  while (!peer.readState().first) std::this_thread::yield();
  EXPECT_EQ(peer.readState().second, 0u);
  conn->push(R"({"version":12,"type":"hello"})");
  reader.join();
  EXPECT_EQ(peer.readState(), std::make_pair(false, std::uint64_t{1}));
  std::string err = testing::message([&] {
    Context c;
    c.cancel();
    peer.read(c);
  });
  EXPECT_EQ(err, "failed to read JSON message: use of closed network connection");
}

// --- keep-alive -------------------------------------------------------------

struct KeepAliveFake {
  std::mutex mu;
  bool pending = true;
  std::uint64_t epoch = 0;
  std::atomic<int> pings{0};
  std::atomic<int> checks{0};
  std::atomic<int> closes{0};
  std::function<void(const Context&)> on_ping = [](const Context&) {};

  std::exception_ptr run(const Context& ctx, bool with_check = true) {
    try {
      keepAlive(
          ctx, 2ms, 50ms,
          [this](const Context& c) {
            ++pings;
            on_ping(c);
          },
          with_check ? std::function<void(const Context&)>([this](const Context&) { ++checks; }) : nullptr,
          [this] {
            std::lock_guard lk(mu);
            return std::make_pair(pending, epoch);
          },
          [this] { ++closes; });
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
};

TEST(KeepAliveTest, NoPendingReadMeansNoPing) {
  KeepAliveFake f;
  f.pending = false;
  f.on_ping = [](const Context&) { throw Error("dead"); };
  EXPECT_EQ(f.run(Context().withTimeout(40ms)), nullptr);
  EXPECT_EQ(f.pings.load(), 0);
  EXPECT_EQ(f.closes.load(), 0);
}

TEST(KeepAliveTest, HealthyConnectionRunsPingThenCheck) {
  KeepAliveFake f;
  Context ctx = Context().withTimeout(20s);
  f.on_ping = [&](const Context&) {
    EXPECT_EQ(f.checks.load(), f.pings.load() - 1);
    if (f.pings.load() == 3) ctx.cancel();
  };
  EXPECT_EQ(f.run(ctx), nullptr);
  EXPECT_EQ(f.pings.load(), 3);
  EXPECT_GE(f.checks.load(), 2);
  EXPECT_EQ(f.closes.load(), 0);
}

TEST(KeepAliveTest, FailureAfterReadEndedIsIgnored) {
  KeepAliveFake f;
  // A message arrives while the ping waits: the read ends and a new one starts.
  f.on_ping = [&](const Context&) {
    std::lock_guard lk(f.mu);
    ++f.epoch;
    throw Error("pong lost");
  };
  Context ctx = Context().withTimeout(20s);
  f.on_ping = [&, inner = f.on_ping](const Context& c) {
    if (f.pings.load() == 3) ctx.cancel();
    inner(c);
  };
  EXPECT_EQ(f.run(ctx), nullptr);
  EXPECT_EQ(f.pings.load(), 3);
  EXPECT_EQ(f.closes.load(), 0);

  // The same when the read ended and none is pending any more.
  KeepAliveFake g;
  g.on_ping = [&](const Context&) {
    std::lock_guard lk(g.mu);
    g.pending = false;
    throw Error("pong lost");
  };
  EXPECT_EQ(g.run(Context().withTimeout(20ms)), nullptr);
  EXPECT_EQ(g.closes.load(), 0);
}

TEST(KeepAliveTest, FailureOnSameReadClosesConnection) {
  KeepAliveFake f;
  f.on_ping = [](const Context& c) {
    // A pong that never comes: the check's own timeout ends the wait.
    c.wait();
    std::rethrow_exception(c.err());
  };
  auto err = f.run(Context().withTimeout(5s));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(messageOf(err), "connection health check: context deadline exceeded");
  EXPECT_TRUE(is<DeadlineExceeded>(err));
  EXPECT_EQ(f.closes.load(), 1);
  EXPECT_EQ(f.pings.load(), 1);
  EXPECT_EQ(f.checks.load(), 0);

  // A failing check (after a good ping) counts the same.
  KeepAliveFake g;
  auto err2 = [&] {
    try {
      keepAlive(
          Context().withTimeout(5s), 2ms, 50ms, [](const Context&) {},
          [](const Context&) { throw Error("failed to write JSON message: broken pipe"); }, nullptr,
          [&] { ++g.closes; });
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }();
  EXPECT_EQ(messageOf(err2), "connection health check: failed to write JSON message: broken pipe");
  EXPECT_EQ(g.closes.load(), 1);
}

TEST(KeepAliveTest, CancelDuringCheckClosesNothing) {
  KeepAliveFake f;
  Context ctx;
  f.on_ping = [&](const Context& c) {
    ctx.cancel();
    c.wait();
    std::rethrow_exception(c.err());
  };
  EXPECT_EQ(f.run(ctx), nullptr);
  EXPECT_EQ(f.pings.load(), 1);
  EXPECT_EQ(f.closes.load(), 0);
}

}  // namespace
}  // namespace zorv::protocol
