// `zorv parent run` as a real process against the fake relay: start line,
// runtime file, stop on SIGTERM and on a local shutdown request, refusal of
// a non-loopback control address and of a second daemon, and its control
// API under hostile callers.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "parent/fake_relay.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/machine_profile.h"
#include "support/raw_connection.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv::parent {
namespace {

using testing::FakeRelay;
using testing::httpDo;
using testing::ZorvProcess;

class ParentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { zorv::testing::saveMachineProfile({.url = relay.url}, "relay-secret"); }

  // The runtime file once the daemon wrote it; nothing when it ended first.
  std::optional<fleetstate::Runtime> waitRuntime(ZorvProcess& child) {
    std::optional<fleetstate::Runtime> rt;
    zorv::testing::eventually([&] {
      try {
        rt = fleetstate::loadRuntime();
        return true;
      } catch (...) {
      }
      return child.wait(std::chrono::milliseconds(0)) != -1;
    });
    return rt;
  }

  // The first line of standard output, once it is complete.
  std::string waitStartLine(ZorvProcess& child) {
    zorv::testing::eventually([&] {
      return child.out().find('\n') != std::string::npos || child.wait(std::chrono::milliseconds(0)) != -1;
    });
    return child.out();
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  zorv::testing::ScopedEnv backend_env{"ZORV_CREDENTIAL_BACKEND", "file"};
  FakeRelay relay;
};

TEST_F(ParentProcessTest, NonLoopbackControlAddressFailsBeforeTheStartLine) {
  ZorvProcess child({"parent", "run", "--control-listen", "0.0.0.0:8788"}, {}, dir.path());
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(child.err(), "error: parent control listener must use a loopback address\n");
}

TEST_F(ParentProcessTest, RunsUntilSIGTERM) {
  ZorvProcess child({"--log-format", "json", "parent", "run", "--control-listen", "127.0.0.1:0", "ignored", "words"},
                    {}, dir.path());
  auto rt = waitRuntime(child);
  ASSERT_TRUE(rt) << child.err();
  // The relay it is enrolled with and the port the system chose, once listening.
  EXPECT_EQ(waitStartLine(child), "ZORV parent running through " + relay.url + "; local control is " +
                                      rt->control_url.substr(std::string("http://").size()) + "\n");
  EXPECT_NE(rt->control_url, "http://127.0.0.1:0");
  auto side = relay.nextParent();
  ASSERT_TRUE(side);
  EXPECT_TRUE(side->next("hello"));
  auto health = httpDo({.url = rt->control_url + "/v12/control/health",
                        .headers = {"Authorization: Bearer " + rt->control_token}});
  EXPECT_EQ(health.status, 200);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
  EXPECT_FALSE(std::filesystem::exists(fleetstate::runtimePath()));
  EXPECT_TRUE(side->waitEnded());
  EXPECT_EQ(side->close_code, 1001);
  auto err = child.err();
  EXPECT_NE(err.find(R"("msg":"fleet parent daemon started")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("msg":"fleet parent daemon stopped","parent_id":"parent_1")"), std::string::npos) << err;
}

TEST_F(ParentProcessTest, LocalShutdownRequestEndsItWithJSONOutputSilent) {
  ZorvProcess child({"--json", "parent", "run", "--control-listen", "127.0.0.1:0"}, {}, dir.path());
  auto rt = waitRuntime(child);
  ASSERT_TRUE(rt) << child.err();
  auto reply = httpDo({.method = "POST",
                       .url = rt->control_url + "/v12/control/shutdown",
                       .headers = {"Authorization: Bearer " + rt->control_token}});
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
  EXPECT_EQ(child.out(), "");
  EXPECT_NE(child.err().find("msg=\"fleet parent daemon stopped by local request\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fleetstate::runtimePath()));
}

TEST_F(ParentProcessTest, SecondDaemonIsRefusedAndTheFirstKeepsItsRuntimeFile) {
  ZorvProcess first({"parent", "run", "--control-listen", "127.0.0.1:0"}, {}, dir.path());
  auto rt = waitRuntime(first);
  ASSERT_TRUE(rt) << first.err();
  ZorvProcess second({"parent", "run", "--control-listen", "127.0.0.1:0"}, {}, dir.path());
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  auto pid = std::to_string(rt->pid);
  EXPECT_EQ(second.err(), "error: a parent daemon is already running at " + rt->control_url + " (pid " + pid +
                              "); stop it first (kill " + pid + ") or use the one that runs\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(fleetstate::loadRuntime(), *rt);
  auto health = httpDo({.url = rt->control_url + "/v12/control/health",
                        .headers = {"Authorization: Bearer " + rt->control_token}});
  EXPECT_EQ(health.status, 200);
}

TEST_F(ParentProcessTest, ControlAddressHeldByAnotherProgramNamesAFreePort) {
  net::HttpServer other([](net::ServerRequest&, net::ResponseWriter&) {});
  std::string address = other.listen("127.0.0.1:0");
  ZorvProcess child({"parent", "run", "--control-listen", address}, {}, dir.path());
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 1);
  EXPECT_THAT(child.err(), ::testing::EndsWith(
                               "error: listen on parent control address " + address + ": listen tcp " + address +
                               ": Address already in use; stop the program that holds it, or start the daemon on a "
                               "free port: `zorv parent run --control-listen 127.0.0.1:0`\n"));
}

TEST_F(ParentProcessTest, OversizedHeaderGets431AndTheDaemonKeepsServing) {
  ZorvProcess child({"parent", "run", "--control-listen", "127.0.0.1:0"}, {}, dir.path());
  auto rt = waitRuntime(child);
  ASSERT_TRUE(rt) << child.err();
  // No token needed: the header is refused before anything looks at it.
  // By hand: the HTTP client itself refuses to send a field this long.
  auto port = static_cast<std::uint16_t>(std::stoi(rt->control_url.substr(rt->control_url.rfind(':') + 1)));
  zorv::testing::RawConnection big(port);
  ASSERT_TRUE(big.ok());
  big.send("GET /v12/control/health HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_THAT(big.readUntilClosed(), ::testing::StartsWith("HTTP/1.1 431 "));
  auto health = httpDo({.url = rt->control_url + "/v12/control/health",
                        .headers = {"Authorization: Bearer " + rt->control_token}});
  EXPECT_EQ(health.status, 200) << child.err();
  EXPECT_EQ(child.wait(std::chrono::milliseconds(0)), -1);
}

TEST_F(ParentProcessTest, HealthAnswersUnderAFloodOfSlowCallers) {
  constexpr int kSlowBodies = 500;
  constexpr int kHalfOpenHeaders = 4000;
  // The daemon inherits the limit.
  if (zorv::testing::raiseOpenFileLimit() < kSlowBodies + kHalfOpenHeaders + 200) {
    GTEST_SKIP() << "open-file limit too low for the flood";
  }
  ZorvProcess child({"parent", "run", "--control-listen", "127.0.0.1:0"}, {}, dir.path());
  auto rt = waitRuntime(child);
  ASSERT_TRUE(rt) << child.err();
  auto port = static_cast<std::uint16_t>(std::stoi(rt->control_url.substr(rt->control_url.rfind(':') + 1)));
  std::vector<zorv::testing::RawConnection> flood;
  for (int i = 0; i < kSlowBodies; ++i) {
    flood.emplace_back(port);
    flood.back().send("POST /v12/control/session/claim HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      rt->control_token + "\r\nContent-Length: 1000\r\n\r\n{");
  }
  for (int i = 0; i < kHalfOpenHeaders; ++i) {
    flood.emplace_back(port);
    flood.back().send("GET /v12/control/health HTTP/1.1\r\nHost: x\r\n");
  }
  auto start = std::chrono::steady_clock::now();
  auto health = httpDo({.url = rt->control_url + "/v12/control/health",
                        .headers = {"Authorization: Bearer " + rt->control_token},
                        .timeout_ms = 30000});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(health.status, 200) << health.error;
  // Generous for a loaded machine running the sanitizer build; a thread per
  // connection took over 20 s here before.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(child.wait(std::chrono::milliseconds(0)), -1);
}

}  // namespace
}  // namespace zorv::parent
