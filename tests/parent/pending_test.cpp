#include "parent/pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "protocol/inventory.h"
#include "support/joined_thread.h"

namespace zorv::parent {
namespace {

protocol::Envelope reply(const std::string& type, const std::string& request_id, int n = 0) {
  auto e = protocol::newRoutedEnvelope(type, request_id, "fleet_1", "parent_1", "client_" + std::to_string(n),
                                       "session_" + std::to_string(n), Json::object());
  return e;
}

std::vector<protocol::Envelope> drain(EventQueue& q) {
  std::vector<protocol::Envelope> out;
  protocol::Envelope e;
  Context ctx;
  while (q.pop(ctx, e) == EventQueue::Next::kEvent) out.push_back(e);
  return out;
}

struct PendingTest : ::testing::Test {
  std::ostringstream log;
  PendingTable table{Logger(log, LogLevel::kDebug, LogFormat::kText)};
};

TEST_F(PendingTest, OverflowEndsTheWaiterAfter256UnreadReplies) {
  auto w = table.add("req_a", {"exec.result"});
  for (int i = 1; i <= 300; ++i) table.dispatch(reply("exec.output", "req_a", i));
  ASSERT_TRUE(w.events->closed());
  auto got = drain(*w.events);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[255].client_id, "client_256");
  const auto& last = got[256];
  EXPECT_EQ(last.type, "error");
  EXPECT_EQ(last.request_id, "req_a");
  EXPECT_EQ(last.client_id, "client_257");
  EXPECT_EQ(last.session_id, "session_257");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(last).message, kQueueOverflowMessage);
  EXPECT_EQ(table.size(), 0u);
  std::string text = log.str();
  size_t errors = 0, unsolicited = 0;
  for (size_t p = 0; (p = text.find("parent request event buffer exhausted", p)) != std::string::npos; ++p) ++errors;
  for (size_t p = 0; (p = text.find("unsolicited relay event", p)) != std::string::npos; ++p) ++unsolicited;
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(unsolicited, 43u);
}

TEST_F(PendingTest, TerminalReplyTakesTheReservedPlace) {
  auto w = table.add("req_a", {"exec.result"});
  for (int i = 0; i < 256; ++i) table.dispatch(reply("exec.output", "req_a"));
  table.dispatch(reply("exec.result", "req_a"));
  auto got = drain(*w.events);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got.back().type, "exec.result");
}

TEST_F(PendingTest, ReaderThatKeepsUpNeverOverflows) {
  auto w = table.add("req_a", {"exec.result"});
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) {
      while (w.events->unread() >= kMaxUnreadEvents) std::this_thread::yield();
      table.dispatch(reply("exec.output", "req_a"));
    }
    table.dispatch(reply("exec.result", "req_a"));
  });
  auto got = drain(*w.events);
  producer.join();
  ASSERT_EQ(got.size(), 5001u);
  EXPECT_EQ(got.back().type, "exec.result");
}

TEST_F(PendingTest, ClientErrorEndsEvenWhenNotListed) {
  auto w = table.add("req_a", {"exec.result"});
  table.dispatch(reply("error", "req_a"));
  EXPECT_TRUE(w.events->closed());
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PendingTest, DuplicateAndReleaseRules) {
  auto first = table.add("req_a", {"x"});
  EXPECT_THROW(
      {
        try {
          table.add("req_a", {"x"});
        } catch (const zorv::Error& e) {
          EXPECT_STREQ(e.what(), "request ID is already pending");
          throw;
        }
      },
      zorv::Error);
  first.release();
  first.release();
  auto second = table.add("req_a", {"x"});
  first.release();  // an old callback leaves the newer waiter alone
  EXPECT_EQ(table.size(), 1u);
  table.dispatch(reply("x", "req_a"));
  EXPECT_TRUE(second.events->closed());
  EXPECT_FALSE(first.events->closed());  // released, never closed
  second.release();
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PendingTest, FailAllGivesEveryWaiterOneErrorWithoutRouting) {
  std::vector<PendingRequest> ws;
  for (auto id : {"req_1", "req_2", "req_3"}) ws.push_back(table.add(id, {"exec.result"}));
  table.dispatch(reply("exec.output", "req_2"));
  table.failAll(std::string(kRelayClosedMessage));
  EXPECT_EQ(table.size(), 0u);
  for (size_t i = 0; i < ws.size(); ++i) {
    auto got = drain(*ws[i].events);
    ASSERT_FALSE(got.empty());
    const auto& last = got.back();
    EXPECT_EQ(last.type, "error");
    EXPECT_EQ(last.request_id, "req_" + std::to_string(i + 1));
    EXPECT_TRUE(last.fleet_id.empty() && last.parent_id.empty() && last.client_id.empty() &&
                last.session_id.empty());
    EXPECT_EQ(protocol::encodeEnvelope(last),
              R"({"version":12,"type":"error","request_id":")" + last.request_id +
                  R"(","payload":{"message":"parent relay connection closed"}})");
  }
}

TEST_F(PendingTest, PopPrefersWaitingEventsOverAnEndedContext) {
  auto w = table.add("req_a", {"x"});
  table.dispatch(reply("y", "req_a"));
  Context ctx;
  ctx.cancel();
  protocol::Envelope e;
  EXPECT_EQ(w.events->pop(ctx, e), EventQueue::Next::kEvent);
  EXPECT_EQ(w.events->pop(ctx, e), EventQueue::Next::kCanceled);
}

TEST_F(PendingTest, WaitUnreadBelowEndsWithReadingClosingOrCancel) {
  auto w = table.add("req_a", {"done"});
  for (int i = 0; i < 4; ++i) table.dispatch(reply("y", "req_a"));
  Context ctx;
  w.events->waitUnreadBelow(ctx, 5);  // already below: returns at once

  // A reader taking two replies lets a waiter for fewer than three go on.
  std::atomic<bool> woke{false};
  testing::JoinedThread waiting([&] {
    w.events->waitUnreadBelow(ctx, 3);
    woke = true;
  }, [&] { ctx.cancel(); });
  protocol::Envelope e;
  ASSERT_EQ(w.events->pop(ctx, e), EventQueue::Next::kEvent);
  EXPECT_FALSE(woke.load()) << "three replies still wait";
  ASSERT_EQ(w.events->pop(ctx, e), EventQueue::Next::kEvent);
  waiting.join();
  EXPECT_TRUE(woke.load());

  // Neither an ended context nor the end of the queue leaves it waiting.
  Context canceled;
  canceled.cancel();
  w.events->waitUnreadBelow(canceled, 1);
  std::thread closing([&] { w.events->waitUnreadBelow(ctx, 1); });
  table.dispatch(reply("done", "req_a"));
  closing.join();
  EXPECT_TRUE(w.events->closed());
}

// What the reader takes on the filling thread never overtakes what waits for
// it or what it is still busy with.
TEST_F(PendingTest, TakeIsOfferedOnlyWhenNothingWaitsAndTheReaderIsIdle) {
  auto w = table.add("req_a", {"exec.result"});
  std::vector<std::string> taken;
  w.events->setTake([&](protocol::Envelope& e) {
    if (e.type != "exec.output") return false;
    if (e.client_id == "client_3") {
      e.client_id = "client_3_rest";  // taken in part: the rest waits
      return false;
    }
    taken.push_back(e.client_id);
    return true;
  });
  for (int i = 1; i <= 4; ++i) table.dispatch(reply("exec.output", "req_a", i));
  EXPECT_EQ(taken, (std::vector<std::string>{"client_1", "client_2"}));
  protocol::Envelope e;
  Context ctx;
  ASSERT_EQ(w.events->pop(ctx, e), EventQueue::Next::kEvent);
  EXPECT_EQ(e.client_id, "client_3_rest");
  ASSERT_EQ(w.events->pop(ctx, e), EventQueue::Next::kEvent);
  EXPECT_EQ(e.client_id, "client_4");
  // Nothing waits, but the reader is still busy with client_4.
  table.dispatch(reply("exec.output", "req_a", 5));
  EXPECT_EQ(taken.size(), 2u);
  ASSERT_EQ(w.events->pop(ctx, e), EventQueue::Next::kEvent);
  EXPECT_EQ(e.client_id, "client_5");
  // Back in pop with nothing waiting: idle.
  Context ended;
  ended.cancel();
  EXPECT_EQ(w.events->pop(ended, e), EventQueue::Next::kCanceled);
  table.dispatch(reply("exec.output", "req_a", 6));
  EXPECT_EQ(taken, (std::vector<std::string>{"client_1", "client_2", "client_6"}));
  // Cleared: everything waits again.
  w.events->setTake(nullptr);
  table.dispatch(reply("exec.output", "req_a", 7));
  table.dispatch(reply("exec.result", "req_a", 8));
  auto rest = drain(*w.events);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].client_id, "client_7");
  EXPECT_EQ(rest[1].type, "exec.result");
}

// forward.data of n bytes of text, as a forward's reply holds them.
protocol::Envelope dataReply(const std::string& request_id, std::size_t n) {
  return protocol::newRoutedEnvelope("forward.data", request_id, "fleet_1", "parent_1", "client_1", "session_1",
                                     Json{{"connection_id", "conn_1"}, {"data", std::string(n, 'd')}});
}

// A waiter bound in bytes holds far more than 256 replies, up to its own
// bound and the budget it shares; reading gives the bytes back, and the
// final reply always fits.
TEST_F(PendingTest, WaitersBoundInBytesHoldUpToTheirBoundAndShareTheirBudget) {
  constexpr std::size_t kPiece = 1000;
  const std::size_t held = kPiece + kUnreadReplyOverheadBytes;
  auto budget = std::make_shared<ByteBudget>(1000 * held);
  auto a = table.add("req_a", {"forward.close"}, "", UnreadBytes{600 * held, budget});
  auto b = table.add("req_b", {"forward.close"}, "", UnreadBytes{600 * held, budget});

  // a: 600 fit its own bound, the 601st ends it.
  for (int i = 0; i < 600; ++i) table.dispatch(dataReply("req_a", kPiece));
  EXPECT_FALSE(a.events->closed());
  EXPECT_EQ(a.events->unread(), 600u);
  EXPECT_EQ(a.events->unreadBytes(), 600 * held);
  EXPECT_EQ(budget->used(), 600 * held);

  // b: what a holds leaves it 400 of the shared budget.
  for (int i = 0; i < 400; ++i) table.dispatch(dataReply("req_b", kPiece));
  EXPECT_FALSE(b.events->closed());
  protocol::Envelope e;
  Context ctx;
  ASSERT_EQ(a.events->pop(ctx, e), EventQueue::Next::kEvent);  // a reads one: room for one more at b
  table.dispatch(dataReply("req_b", kPiece));
  EXPECT_FALSE(b.events->closed());
  table.dispatch(dataReply("req_b", kPiece));
  ASSERT_TRUE(b.events->closed());
  auto got = drain(*b.events);
  ASSERT_EQ(got.size(), 402u);
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(got.back()).message, kQueueOverflowMessage);
  EXPECT_EQ(budget->used(), 599 * held) << "b gave back what was read";

  table.dispatch(dataReply("req_a", kPiece));
  table.dispatch(dataReply("req_a", kPiece));
  ASSERT_TRUE(a.events->closed());
  got = drain(*a.events);
  ASSERT_EQ(got.size(), 601u);
  EXPECT_EQ(got.back().type, "error");
  EXPECT_EQ(budget->used(), 0u);

  // The final reply fits a full queue, and a queue that goes away unread
  // gives its bytes back.
  auto c = table.add("req_c", {"forward.close"}, "", UnreadBytes{2 * held, budget});
  table.dispatch(dataReply("req_c", kPiece));
  table.dispatch(dataReply("req_c", kPiece));
  table.dispatch(reply("forward.close", "req_c"));
  got = drain(*c.events);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back().type, "forward.close");
  auto d = table.add("req_d", {"forward.close"}, "", UnreadBytes{2 * held, budget});
  table.dispatch(dataReply("req_d", kPiece));
  EXPECT_EQ(budget->used(), held);
  d.release();
  d.events.reset();
  EXPECT_EQ(budget->used(), 0u);

  // Tiny replies count their envelope too.
  auto f = table.add("req_f", {"forward.close"}, "", UnreadBytes{10 * kUnreadReplyOverheadBytes, budget});
  for (int i = 0; i < 10; ++i) table.dispatch(dataReply("req_f", 0));
  EXPECT_FALSE(f.events->closed());
  table.dispatch(dataReply("req_f", 0));
  EXPECT_TRUE(f.events->closed());
}

TEST(RequestID, ShapeIsReqAnd24UrlSafeCharacters) {
  auto a = randomRequestID();
  EXPECT_EQ(a.size(), 28u);
  EXPECT_EQ(a.substr(0, 4), "req_");
  for (char c : a.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a;
  EXPECT_NE(a, randomRequestID());
}

}  // namespace
}  // namespace zorv::parent
