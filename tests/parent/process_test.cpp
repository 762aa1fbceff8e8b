// `zorv parent run` as a real process against the fake relay: start line,
// runtime file, stop on SIGTERM and on a local shutdown request, refusal of
// a non-loopback control address.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "parent/fake_relay.h"
#include "parent/http_client.h"
#include "support/child_process.h"
#include "support/temp_env.h"

namespace zorv::parent {
namespace {

using testing::ChildProcess;
using testing::FakeRelay;
using testing::httpDo;

std::string zorvBinary() { return std::string(ZORV_BINARY_DIR) + "/zorv"; }

class ParentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fleetstate::MachineProfile p;
    p.fleet_id = "fleet_1";
    p.device_id = "parent_1";
    p.role = "parent";
    p.name = "laptop";
    p.url = relay.url;
    fleetstate::SaveProfile(p, "relay-secret");
  }

  std::optional<fleetstate::Runtime> waitRuntime(ChildProcess& child) {
    // Generous: the machine may be heavily loaded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        return fleetstate::LoadRuntime();
      } catch (...) {
      }
      if (child.wait(std::chrono::milliseconds(10))) return std::nullopt;
    }
    return std::nullopt;
  }

  // The first line of standard output, once it is complete.
  std::string waitStartLine(ChildProcess& child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = child.out();
      if (out.find('\n') != std::string::npos) return out;
      if (child.wait(std::chrono::milliseconds(10))) return child.out();
    }
    return child.out();
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  zorv::testing::ScopedEnv backend_env{"ZORV_CREDENTIAL_BACKEND", "file"};
  FakeRelay relay;
};

TEST_F(ParentProcessTest, NonLoopbackControlAddressFailsBeforeTheStartLine) {
  ChildProcess child({zorvBinary(), "parent", "run", "--control-listen", "0.0.0.0:8788"}, dir.path());
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(child.err(), "error: parent control listener must use a loopback address\n");
}

TEST_F(ParentProcessTest, RunsUntilSIGTERM) {
  ChildProcess child({zorvBinary(), "--log-format", "json", "parent", "run", "--control-listen", "127.0.0.1:0",
                      "ignored", "words"},
                     dir.path());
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
  EXPECT_FALSE(std::filesystem::exists(fleetstate::RuntimePath()));
  EXPECT_TRUE(side->waitEnded());
  EXPECT_EQ(side->close_code, 1001);
  auto err = child.err();
  EXPECT_NE(err.find(R"("msg":"fleet parent daemon started")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("msg":"fleet parent daemon stopped","parent_id":"parent_1")"), std::string::npos) << err;
}

TEST_F(ParentProcessTest, LocalShutdownRequestEndsItWithJSONOutputSilent) {
  ChildProcess child({zorvBinary(), "--json", "parent", "run", "--control-listen", "127.0.0.1:0"}, dir.path());
  auto rt = waitRuntime(child);
  ASSERT_TRUE(rt) << child.err();
  auto reply = httpDo({.method = "POST",
                       .url = rt->control_url + "/v12/control/shutdown",
                       .headers = {"Authorization: Bearer " + rt->control_token}});
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
  EXPECT_EQ(child.out(), "");
  EXPECT_NE(child.err().find("msg=\"fleet parent daemon stopped by local request\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fleetstate::RuntimePath()));
}

}  // namespace
}  // namespace zorv::parent
