#include "cli/enroll.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/device_name.h"
#include "cli/root.h"
#include "core/json.h"
#include "fleetstate/profile.h"
#include "support/http_server.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"
#include "cli/testing.h"

namespace zorv::cli {
namespace {

using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;
using zorv::testing::TestServer;

// A relay that approves at the first poll.
TestResponse relayReply(const TestRequest& r) {
  if (r.target == "/v12/enrollment/start") {
    return TestResponse{200, "", R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://relay.example/e","expires_at":"2099-01-01T00:00:00Z","interval_seconds":1})"};
  }
  if (r.target == "/v12/enrollment/poll") {
    return TestResponse{200, "", R"({"status":"approved","fleet_id":"fleet_1","device_id":"client_9","credential":"new-cred"})"};
  }
  if (r.target == "/v12/enrollment/approve") {
    return TestResponse{200, "", R"({"status":"approved","role":"client","name":"box"})"};
  }
  return TestResponse{200, "", "{}"};
}

class EnrollCommandTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv config_{"ZORV_CONFIG_DIR", dir_.path() + "/config"};
  ScopedEnv backend_{"ZORV_CREDENTIAL_BACKEND", "file"};
  TestServer relay_{relayReply};
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(EnrollCommandTest, JSONWritesPendingAndCompletedOnly) {
  auto root = newRootCommand();
  auto r = testing::runMain(*root, {"client", "enroll", "--no-browser", "--json", "--url", relay_.url(), "--name", "   "});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  Json pending = parseJson(out[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : pending.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "name", "role", "type", "user_code", "verification_uri"}));
  EXPECT_EQ(pending["name"], agent::defaultDeviceName());
  EXPECT_EQ(pending["type"], "enrollment.pending");
  EXPECT_EQ(pending["expires_at"], "2099-01-01T00:00:00Z");
  Json completed = parseJson(out[1]);
  EXPECT_EQ(completed.begin().key(), "profile");
  EXPECT_EQ(completed["type"], "enrollment.completed");
  EXPECT_EQ(completed["profile"]["device_id"], "client_9");
  EXPECT_FALSE(completed["profile"].contains("tags"));
  EXPECT_NE(r.err.find("On an enrolled, trusted parent, run `zorv parent approve`"), std::string::npos);
  // The name sent is the default one too.
  EXPECT_EQ(parseJson(relay_.requests()[0].body)["name"], agent::defaultDeviceName());

  auto saved = fleetstate::loadProfile("client");
  EXPECT_EQ(saved.credential, "new-cred");
  EXPECT_EQ(saved.profile.fleet_id, "fleet_1");
}

TEST_F(EnrollCommandTest, TextOutputAndABrowserThatCannotStart) {
  auto root = newRootCommand();
  // The next step names what exists on this platform.
  for (std::string role : {"client", "parent"}) {
    auto group = std::make_unique<Command>(role + "-machine", "test group");
    group->add(newV12EnrollCommand(role, [](const std::string&) { throw Error("no display"); }));
    root->add(std::move(group));
  }
  auto r =
      testing::runMain(*root, {"client-machine", "enroll", "--url", relay_.url(), "--name", "box", "--tag", "a,b"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Approve client box with code ABCD-EFGH\nhttps://relay.example/e\n"
            "Client box enrolled as client_9\n"
            "Run `zorv client run` and keep it running; nothing starts it at login.\n");
  EXPECT_EQ(r.err, "Open the enrollment URL manually, or use `zorv parent approve` on a trusted parent: no display\n");
  EXPECT_EQ(parseJson(relay_.requests()[0].body)["tags"], Json({"a", "b"}));
  r = testing::runMain(*root, {"parent-machine", "enroll", "--url", relay_.url(), "--name", "laptop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("enrolled as")),
            "enrolled as client_9\nRun `zorv parent run`, or start the menu-bar app `zorv-parent-app`, which runs it.\n");

  r = testing::runMain(*root, {"client", "enroll", "extra"});
  EXPECT_EQ(r.code, 1);
}

TEST_F(EnrollCommandTest, Approve) {
  auto root = newRootCommand();
  // Without a parent enrollment nothing is sent.
  auto r = testing::runMain(*root, {"parent", "approve", "ABCD"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no ZORV v12 parent enrollment was found; run `zorv parent enroll`"), std::string::npos) << r.err;
  EXPECT_EQ(relay_.requestCount(), 0u);

  zorv::testing::saveMachineProfile({.name = "mac", .url = relay_.url()}, "parent-cred");

  r = testing::runMain(*root, {"parent", "approve"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Enrollment code: error: enrollment code is required\n");
  r = testing::runMain(*root, {"parent", "approve", "a", "b"});
  EXPECT_EQ(r.code, 1);

  r = testing::runMain(*root, {"parent", "approve"}, "  abcd-efgh  ");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Approved client enrollment for box as parent parent_1.\n");
  EXPECT_EQ(relay_.requests().back().body, R"({"user_code":"abcd-efgh"})");
  EXPECT_EQ(relay_.requests().back().header("authorization"), "Bearer parent-cred");

  r = testing::runMain(*root, {"parent", "approve", " x ", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"approved_by_parent_id":"parent_1","name":"box","role":"client","status":"approved"})" "\n");
  EXPECT_EQ(relay_.requests().back().body, R"({"user_code":" x "})");
}

}  // namespace
}  // namespace zorv::cli
