// A running relay-sim with one seeded parent and client, the client's
// profile, and the helpers that drive `zorv client run` against it as a
// test parent peer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "core/context.h"
#include "fleetstate/profile.h"
#include "tools/relay-sim/process.h"
#include "protocol/envelope.h"
#include "protocol/peer.h"
#include "protocol/websocket.h"
#include "support/eventually.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv {

using namespace std::chrono_literals;
using relaysim::RelaySimProcess;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ZorvProcess;

constexpr const char* kClient = "client_e2e";
constexpr const char* kParent = "parent_e2e";

// How long a test waits for one reply; generous for a loaded machine.
inline constexpr auto kReplyTimeout = 90s;
// How often the relay is asked while a test waits on its state.
inline constexpr auto kRelayPoll = 25ms;

// The test's parent on its own relay socket: sends operations to the client
// and collects the replies of each request, keeping the others for later.
class TestParent {
 public:
  explicit TestParent(std::shared_ptr<protocol::Peer> peer) : peer_(std::move(peer)) {}

  void send(const std::string& type, const std::string& request_id, const Json& payload,
            const std::string& session_id = "") {
    peer_->writeRouted(Context(), type, request_id, "", kParent, kClient, session_id, payload);
  }
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Json>)
  void send(const std::string& type, const std::string& request_id, const T& payload,
            const std::string& session_id = "") {
    send(type, request_id, *protocol::newEnvelope(type, request_id, payload).payload, session_id);
  }

  // The request's envelopes up to and including the first of final_types.
  std::vector<protocol::Envelope> until(const std::string& request_id, const std::set<std::string>& final_types,
                                        std::chrono::seconds limit = kReplyTimeout) {
    std::vector<protocol::Envelope> out;
    Context ctx = Context().withTimeout(limit);
    for (;;) {
      protocol::Envelope e = next(ctx, request_id);
      out.push_back(e);
      if (final_types.count(e.type)) return out;
    }
  }

 private:
  protocol::Envelope next(const Context& ctx, const std::string& request_id) {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if (it->request_id == request_id) {
        protocol::Envelope e = *it;
        stash_.erase(it);
        return e;
      }
    }
    for (;;) {
      protocol::Envelope e = peer_->read(ctx);
      if (e.request_id == request_id) return e;
      stash_.push_back(e);
    }
  }

  std::shared_ptr<protocol::Peer> peer_;
  std::deque<protocol::Envelope> stash_;
};

class ClientAgentTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "config");
    relay = std::make_unique<RelaySimProcess>(std::vector<std::string>{
        "--machine", std::string("client:") + kClient + ":ccred:box", "--machine",
        std::string("parent:") + kParent + ":pcred:pc"});
    ScopedEnv config("ZORV_CONFIG_DIR", dir / "config");
    ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
    zorv::testing::saveMachineProfile(
        {.role = "client", .device_id = kClient, .name = "box", .url = relay->url(), .fleet_id = fleetID()}, "ccred");
  }

  std::string fleetID() {
    Json state = relay->admin("GET", "/admin/state");
    for (const auto& m : state["machines"]) {
      if (m["id"] == kClient) return m["fleet_id"];
    }
    return "";
  }

  std::map<std::string, std::string> env() {
    return {{"ZORV_CONFIG_DIR", dir / "config"}, {"ZORV_CREDENTIAL_BACKEND", "file"}, {"HOME", dir / "home"}};
  }

  std::unique_ptr<ZorvProcess> startClient(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--log-format", "json", "client", "run"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ZorvProcess>(args, env(), dir.path());
  }

  Json clientRecord() {
    auto fleet = relay->call("GET", "/v12/fleet", "", "pcred").json();
    for (const auto& c : fleet["clients"]) {
      if (c["id"] == kClient) return c;
    }
    return Json();
  }

  // Online at the relay and its hello received (the relay marks a socket
  // online before it has read anything from it).
  bool waitOnline() {
    return zorv::testing::eventually(
        [&] {
          auto c = clientRecord();
          return !c.is_null() && c.value("online", false) && !sentBy(kClient).empty();
        },
        kReplyTimeout, kRelayPoll);
  }

  std::shared_ptr<protocol::Peer> connectParent() {
    protocol::DialOptions o;
    o.headers = {{"Authorization", "Bearer pcred"}};
    return std::make_shared<protocol::Peer>(protocol::dial(Context().withTimeout(10s), relay->wsUrl("parent"), o));
  }

  // Reads until a reply for request_id arrives.
  protocol::Envelope replyTo(protocol::Peer& peer, const std::string& request_id, std::chrono::seconds limit = 20s) {
    Context ctx = Context().withTimeout(limit);
    for (;;) {
      auto e = peer.read(ctx);
      if (e.request_id == request_id) return e;
    }
  }

  std::string claim() {
    auto r = relay->call("POST", "/v12/sessions/claim", R"({"client_id":"client_e2e","wait_ms":0})", "pcred").json();
    EXPECT_EQ(r["status"], "claimed") << r.dump();
    return r["session"]["id"];
  }

  Json releaseAndWait(const std::string& session_id, bool want_verified) {
    relay->call("POST", "/v12/sessions/release", R"({"target":")" + session_id + R"(","force":false})", "pcred");
    return waitStatus(session_id, want_verified);
  }

  Json waitStatus(const std::string& session_id, bool want_verified) {
    Json status, result;
    bool done = zorv::testing::eventually(
        [&] {
          status = relay->call("GET", "/v12/sessions/release-status?session_id=" + session_id, "", "pcred").json();
          Json state = relay->admin("GET", "/admin/state");
          for (const auto& c : state["claims"]) {
            if (c["id"] == session_id && c.contains("cleanup_result") &&
                c["cleanup_result"]["termination_verified"] == want_verified) {
              result = c["cleanup_result"];
              return true;
            }
          }
          return false;
        },
        kReplyTimeout, kRelayPoll);
    if (done) return result;
    ADD_FAILURE() << "no cleanup result: " << status.dump();
    return status;
  }

  // The client agent's data folder (its retained outcomes live below it).
  std::string dataDir() {
    ScopedEnv config("ZORV_CONFIG_DIR", dir / "config");
    return fleetstate::clientDataDir(kClient);
  }

  Json sentBy(const std::string& id) {
    return relay->admin("GET", "/admin/messages?machine_id=" + id + "&direction=from")["messages"];
  }

  TempDir dir;
  std::unique_ptr<RelaySimProcess> relay;
};

}  // namespace zorv
