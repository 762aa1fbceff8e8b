// The agent over a real loopback WebSocket: a command's live answers, the
// receipts that follow until the relay acknowledges them, and what an agent
// started again on the same data finds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/agent.h"
#include "core/fs.h"
#include "protocol/exec.h"
#include "protocol/peer.h"
#include "protocol/websocket_server.h"
#include "support/eventually.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"
#include "support/websocket_server.h"

namespace zorv::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback relay stand-in that hands out the server side of each client
// connection.
class Relay {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  std::shared_ptr<protocol::Peer> next() {
    auto c = server_.next();
    if (!c) throw Error("the agent did not connect");
    return std::make_shared<protocol::Peer>(c);
  }

 private:
  zorv::testing::TestWebSocketServer server_;
};

// An agent on fixed directories, running until stopped.
struct RunningAgent {
  RunningAgent(const zorv::testing::TempDir& dir, const std::string& relay_url) {
    fleetstate::MachineProfile p =
        zorv::testing::machineProfile({.role = "client", .device_id = "client_1", .name = "box", .url = relay_url});
    std::filesystem::create_directories(dir / "home");
    agent = Agent::newForTest(p, "secret", dir / "home", dir / "data", FleetOptions{});
    agent->timing.flush_period = 50ms;
    thread = std::thread([this] {
      try {
        agent->run(ctx);
      } catch (...) {
      }
    });
  }
  ~RunningAgent() {
    ctx.cancel();
    thread.join();
  }
  Context ctx;
  std::shared_ptr<Agent> agent;
  std::thread thread;
};

protocol::Envelope routed(const std::string& type, const std::string& request_id, const Json& payload) {
  protocol::Envelope e;
  e.version = 12;
  e.type = type;
  e.fleet_id = "fleet_1";
  e.parent_id = "parent_1";
  e.client_id = "client_1";
  e.session_id = "session_1";
  e.request_id = request_id;
  e.payload = payload;
  return e;
}

// Reads until an envelope of the type arrives; returns it with what came before.
protocol::Envelope readUntil(protocol::Peer& relay, const std::string& type,
                             std::vector<protocol::Envelope>* seen = nullptr) {
  Context ctx = Context().withTimeout(20s);
  for (;;) {
    protocol::Envelope e = relay.read(ctx);
    if (seen) seen->push_back(e);
    if (e.type == type) return e;
  }
}

TEST(OutcomeDeliveryTest, ReceiptsUntilAcknowledgedAndNeverRunAgain) {
  zorv::testing::TempDir dir;
  Relay relay;
  protocol::ExecStart start;
  start.command = "echo run >> ran.txt; echo hello";
  start.shell = "sh";
  auto start_env = routed("exec.start", "req_1", toJsonValue(start));
  {
    RunningAgent running(dir, relay.url());
    auto peer = relay.next();
    EXPECT_EQ(readUntil(*peer, "hello").type, "hello");
    peer->write(Context(), start_env);
    std::vector<protocol::Envelope> seen;
    auto result = readUntil(*peer, "exec.result", &seen);
    EXPECT_EQ(protocol::decodePayload<protocol::ExecResult>(result).exit_code, 0);
    bool ready = false;
    for (auto& e : seen) ready = ready || e.type == "exec.ready";
    EXPECT_TRUE(ready);

    // Receipts keep coming, routed with the command's claim.
    for (int i = 0; i < 3; ++i) {
      auto receipt = readUntil(*peer, "exec.receipt");
      EXPECT_EQ(receipt.request_id, "req_1");
      EXPECT_EQ(receipt.session_id, "session_1");
      EXPECT_EQ(receipt.parent_id, "parent_1");
      EXPECT_EQ(protocol::decodePayload<protocol::ExecResult>(receipt).exit_code, 0);
    }
  }
  EXPECT_EQ(readFile(dir / "home/ran.txt"), "run\n");

  // Started again on the same data: the receipt is sent again at once, and
  // the same command is refused instead of being run twice.
  {
    RunningAgent running(dir, relay.url());
    auto peer = relay.next();
    readUntil(*peer, "hello");
    EXPECT_EQ(readUntil(*peer, "exec.receipt").request_id, "req_1");
    peer->write(Context(), start_env);
    auto refused = readUntil(*peer, "error");
    EXPECT_EQ(refused.request_id, "req_1");
    EXPECT_EQ((*refused.payload)["message"],
              "retain command outcome before execution: command was already admitted; reconcile its original "
              "outcome instead of replaying");

    // An acknowledgement of another claim changes nothing; the right one ends the receipts.
    auto wrong_ack = routed("exec.result.ack", "req_1", Json::object());
    wrong_ack.session_id = "session_other";
    peer->write(Context(), wrong_ack);
    readUntil(*peer, "exec.receipt");
    readUntil(*peer, "exec.receipt");
    peer->write(Context(), routed("exec.result.ack", "req_1", Json::object()));
    zorv::testing::eventually([&] { return running.agent->outcomes()->size() == 0; }, 5s);
    EXPECT_EQ(running.agent->outcomes()->size(), 0u);
  }
  EXPECT_EQ(readFile(dir / "home/ran.txt"), "run\n") << "the command ran once";
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data/command-outcomes"));
}

}  // namespace
}  // namespace zorv::agent
