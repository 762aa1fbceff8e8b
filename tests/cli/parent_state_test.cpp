// `parent status`, `parent pause|resume|forget` and the inventory listings
// against a relay stand-in and a daemon stand-in whose pass-through answers
// for the relay, each found through the files the real ones leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "cli/inventory.h"
#include "cli/root.h"
#include "fleetstate/credential.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "protocol/envelope.h"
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

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class ParentStateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv config_{"ZORV_CONFIG_DIR", dir_.path() + "/config"};
  ScopedEnv backend_{"ZORV_CREDENTIAL_BACKEND", "file"};

  std::mutex mu_;
  std::string fleet_body_ = R"({"fleet_id":"fleet_1","parents":[],"clients":[],"sessions":[]})";
  int fleet_status_ = 200;
  int forget_status_ = 200;
  int pause_status_ = 200;
  Json health_;
  // Whether the saved profile was still there when the relay revoked and
  // when the daemon was asked to stop.
  std::vector<std::string> events_;

  void note(const std::string& what) {
    std::lock_guard lk(mu_);
    bool saved = std::filesystem::exists(fleetstate::profilePath("parent"));
    events_.push_back(what + (saved ? " (profile saved)" : " (profile gone)"));
  }

  TestResponse relay(const TestRequest& r) {
    std::lock_guard lk(mu_);
    if (r.method == "GET" && r.target == "/v12/fleet") return {fleet_status_, "", fleet_status_ == 200 ? fleet_body_ : R"({"error":"down"})"};
    if (r.method == "POST" && r.target == "/v12/machines/pause") {
      return {pause_status_, "", pause_status_ == 200 ? "{}" : R"({"error":"pause refused"})"};
    }
    return {404, "", R"({"error":"not here"})"};
  }

  TestServer relay_{[this](const TestRequest& r) {
    if (r.target == "/v12/machines/forget") {
      note("revoke " + r.header("authorization"));
      return TestResponse{forget_status_, "", forget_status_ == 200 ? "{}" : R"({"error":"revocation refused"})"};
    }
    return relay(r);
  }};
  TestServer daemon_{[this](const TestRequest& r) {
    if (r.header("authorization") != "Bearer tok") return TestResponse{401, "", R"({"error":"invalid local parent credential"})"};
    if (r.target == "/v12/control/health") {
      std::lock_guard lk(mu_);
      return TestResponse{200, "", health_.dump()};
    }
    if (r.target == "/v12/control/shutdown") {
      note("shutdown");
      return TestResponse{202, "", ""};
    }
    const std::string prefix = "/v12/control/relay";
    if (r.target.rfind(prefix, 0) == 0) {
      TestRequest inner = r;
      inner.target = r.target.substr(prefix.size());
      return relay(inner);
    }
    return TestResponse{404, "", R"({"error":"unsupported parent relay endpoint"})"};
  }};

  void enroll(const std::string& id) {
    zorv::testing::saveMachineProfile({.device_id = id, .name = "saved-name", .url = relay_.url()}, "parent-cred");
  }

  // A runtime file naming the daemon stand-in, serving as parent_id.
  void daemon(const std::string& parent_id, bool connected = true) {
    fleetstate::Runtime rt;
    rt.control_url = daemon_.url();
    rt.control_token = "tok";
    rt.parent_id = parent_id;
    rt.parent_name = "laptop";
    rt.fleet_id = "fleet_1";
    rt.relay_url = relay_.url();
    fleetstate::saveRuntime(rt);
    std::lock_guard lk(mu_);
    health_ = Json{{"version", 12},         {"fleet_id", "fleet_1"},   {"parent_id", parent_id},
                   {"parent_name", "laptop"}, {"computer_name", "mac"}, {"relay_url", relay_.url()},
                   {"connected", connected},  {"connected_at", "2026-01-02T03:04:05Z"}, {"extra", 7}};
  }

  void fleet(const std::string& body, int status = 200) {
    std::lock_guard lk(mu_);
    fleet_body_ = body;
    fleet_status_ = status;
  }

  testing::RunResult zorv(const std::vector<std::string>& args) {
    auto root = newRootCommand();
    return testing::runMain(*root, args);
  }
};

// --- parent status -------------------------------------------------------------

TEST_F(ParentStateTest, StatusFromARunningDaemon) {
  enroll("parent_1");
  daemon("parent_1");
  fleet(R"({"fleet_id":"fleet_1","parents":[{"id":"parent_1","name":"x","role":"parent","online":true,"paused":true,
            "update":{"id":"upd_1","version":"v0.15.0","state":"queued","requested_at":"a","updated_at":"b"}},
            {"id":"parent_2","name":"y","role":"parent","online":true}]})");
  auto r = zorv({"parent", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Json j = parseJson(r.out);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"computer_name", "connected", "connected_at", "enrolled", "extra",
                                               "fleet_id", "identity_mismatch", "name", "parent_id", "parent_name",
                                               "paused", "product_version", "relay_url", "running", "saved_parent_id",
                                               "update", "version"}));
  EXPECT_EQ(j["computer_name"], "mac");
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["name"], "laptop");
  EXPECT_EQ(j["identity_mismatch"], false);
  EXPECT_EQ(j["saved_parent_id"], "parent_1");
  EXPECT_EQ(j["paused"], true);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["extra"], 7);
  EXPECT_EQ(j["product_version"], std::string(kVersion));
  EXPECT_EQ(j["update"].dump(),
            R"({"id":"upd_1","version":"v0.15.0","state":"queued","requested_at":"a","updated_at":"b"})");
  // The inventory went through the daemon, not straight to the relay.
  EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(ParentStateTest, StatusWithoutADaemonReadsTheRelayDirectly) {
  enroll("parent_1");
  struct Case {
    std::string name;
    std::string fleet;
    int status;
    bool paused;
    std::optional<std::string> update;  // nullopt: no "update" key
  };
  const std::string parent = R"({"id":"parent_1","name":"x","role":"parent","online":true)";
  const Case cases[] = {
      {"listed without update", R"({"fleet_id":"f","parents":[)" + parent + R"(,"paused":true}]})", 200, true, "null"},
      {"listed with update", R"({"fleet_id":"f","parents":[)" + parent +
                                 R"(,"update":{"id":"u","version":"v","state":"failed","message":"m","requested_at":"a","updated_at":"b"}}]})",
       200, false, R"({"id":"u","version":"v","state":"failed","message":"m","requested_at":"a","updated_at":"b"})"},
      {"not listed", R"({"fleet_id":"f","parents":[{"id":"parent_9","name":"x","role":"parent","online":true,"paused":true}]})", 200,
       false, std::nullopt},
      {"inventory fails", "", 500, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fleet(c.fleet, c.status);
    auto r = zorv({"parent", "status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    Json j = parseJson(r.out);
    std::vector<std::string> want{"computer_name", "connected", "daemon_error", "enrolled", "name", "parent_id",
                                  "paused", "product_version", "relay_url", "running"};
    if (c.update) want.push_back("update");
    want.push_back("version");
    EXPECT_EQ(keys(j), want);
    EXPECT_EQ(j["computer_name"], protocol::computerName());
    EXPECT_EQ(j["name"], "saved-name");
    EXPECT_EQ(j["relay_url"], relay_.url());
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["enrolled"], true);
    EXPECT_EQ(j["paused"], c.paused);
    EXPECT_EQ(j["daemon_error"].get<std::string>().rfind("read parent runtime-v12 (is `zorv parent run` running?): ", 0), 0u);
    if (c.update) {
      EXPECT_EQ(j["update"].dump(), *c.update);
    }
  }
  // Straight to the relay with the saved credential.
  ASSERT_GT(relay_.requestCount(), 0u);
  EXPECT_EQ(relay_.requests().back().header("authorization"), "Bearer parent-cred");
}

TEST_F(ParentStateTest, StatusTextAndTheMismatchWarning) {
  enroll("parent_saved");
  daemon("parent_1", false);
  auto r = zorv({"parent", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Parent: laptop (parent_1)\nComputer: mac\nRelay: " + relay_.url() +
                       "\nDaemon running: true\nRelay connected: false\nClaims paused: false\n");
  EXPECT_EQ(r.err,
            "Saved enrollment parent_saved differs from running parent parent_1; commands use the running parent. "
            "Restart the parent to use the saved enrollment.\n");
  auto j = zorv({"parent", "status", "--json"});
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(parseJson(j.out)["identity_mismatch"], true);
  EXPECT_EQ(parseJson(j.out)["saved_parent_id"], "parent_saved");

  // Without a saved profile the comparison is left out, not failed.
  fleetstate::forgetProfile("parent");
  auto bare = parseJson(zorv({"parent", "status", "--json"}).out);
  EXPECT_FALSE(bare.contains("identity_mismatch"));
  EXPECT_FALSE(bare.contains("saved_parent_id"));
}

TEST_F(ParentStateTest, StatusWithoutDaemonOrEnrollmentFails) {
  auto r = zorv({"parent", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no ZORV v12 parent enrollment was found; run `zorv parent enroll`\n");
}

// --- pause and resume ----------------------------------------------------------

TEST_F(ParentStateTest, PauseAndResumeGoThroughTheDaemon) {
  enroll("parent_saved");
  daemon("parent_1");
  auto paused = zorv({"parent", "pause"});
  ASSERT_EQ(paused.code, 0) << paused.err;
  EXPECT_EQ(paused.out, "Parent paused.\n");
  auto resumed = zorv({"parent", "resume", "--json"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "{\"device_id\":\"parent_1\",\"paused\":false,\"role\":\"parent\"}\n");

  auto sent = daemon_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v12/control/relay/v12/machines/pause");
  EXPECT_EQ(sent[0].body, R"({"paused":true})");
  EXPECT_EQ(sent[1].body, R"({"paused":false})");
  EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(ParentStateTest, PauseNeedsAnEnrollmentAndReportsRelayRefusals) {
  daemon("parent_1");
  auto r = zorv({"parent", "pause"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no ZORV v12 parent enrollment was found; run `zorv parent enroll`\n");
  EXPECT_EQ(daemon_.requestCount(), 0u);

  // Straight to the relay, which refuses.
  enroll("parent_1");
  std::filesystem::remove(fleetstate::runtimePath());
  {
    std::lock_guard lk(mu_);
    pause_status_ = 409;
  }
  auto refused = zorv({"parent", "resume", "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "{\"error\":\"relay request failed (409 Conflict): pause refused\",\"type\":\"error\"}\n");
  ASSERT_EQ(relay_.requestCount(), 1u);
  EXPECT_EQ(relay_.requests()[0].header("authorization"), "Bearer parent-cred");
}

// --- forget --------------------------------------------------------------------

TEST_F(ParentStateTest, ForgetRevokesThenStopsThenDeletes) {
  struct Case {
    std::string name;
    std::string runtime_parent;  // "" = no runtime file
    int relay_status;
    int code;
    std::string err;
    std::vector<std::string> events;
    bool deleted;
  };
  const std::string refused_by_mismatch =
      "error: running parent parent_other differs from saved enrollment parent_1; stop the running parent before "
      "forgetting an enrollment\n";
  const Case cases[] = {
      {"no daemon", "", 200, 0, "", {"revoke Bearer parent-cred (profile saved)"}, true},
      {"same daemon", "parent_1", 200, 0, "",
       {"revoke Bearer parent-cred (profile saved)", "shutdown (profile saved)"}, true},
      {"other daemon", "parent_other", 200, 1, refused_by_mismatch, {}, false},
      {"relay refuses", "parent_1", 403, 1, "error: relay request failed (403 Forbidden): revocation refused\n",
       {"revoke Bearer parent-cred (profile saved)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enroll("parent_1");
    std::filesystem::remove(fleetstate::runtimePath());
    if (!c.runtime_parent.empty()) daemon(c.runtime_parent);
    {
      std::lock_guard lk(mu_);
      events_.clear();
      forget_status_ = c.relay_status;
    }
    auto r = zorv({"parent", "forget"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.code == 0 ? "Parent parent_1 was revoked and forgotten. Existing v11 state was not changed.\n" : "");
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(events_, c.events);
    }
    EXPECT_EQ(std::filesystem::exists(fleetstate::profilePath("parent")), !c.deleted);
    EXPECT_EQ(std::filesystem::exists(fleetstate::credentialFilePath("parent")), !c.deleted);
    // The runtime file is the daemon's to remove.
    EXPECT_EQ(std::filesystem::exists(fleetstate::runtimePath()), !c.runtime_parent.empty());
  }
}

TEST_F(ParentStateTest, ForgetJSONAndWithoutEnrollment) {
  auto none = zorv({"parent", "forget", "--json"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "{\"error\":\"no ZORV v12 parent enrollment was found; run `zorv parent enroll`\",\"type\":\"error\"}\n");
  enroll("parent_1");
  auto r = zorv({"parent", "forget", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"forgotten\":true,\"parent_id\":\"parent_1\"}\n");
}

// --- inventory -----------------------------------------------------------------

TEST(InventoryTables, MachineStatesClaimsAndBlanks) {
  auto machine = [](std::string id, bool online, bool paused, bool quarantined, std::string claim) {
    protocol::Machine m;
    m.id = std::move(id);
    m.name = m.id + "-name";
    m.role = "client";
    m.os = "linux";
    m.arch = "amd64";
    m.online = online;
    m.paused = paused;
    m.quarantined = quarantined;
    m.claiming_parent_id = std::move(claim);
    return m;
  };
  std::vector<protocol::Machine> list{
      machine("c1", true, false, false, ""),         machine("c2", true, true, false, "parent_me"),
      machine("c3", true, true, true, "parent_other"), machine("c4", false, false, false, ""),
  };
  list[0].computer_name = "box";
  list[0].capabilities = {"shell", "exec"};
  std::ostringstream out;
  printMachines(out, list, "parent_me");
  EXPECT_EQ(out.str(),
            "NAME     COMPUTER  ROLE    OS/ARCH      STATE        CLAIM         CAPABILITIES  ID\n"
            "c1-name  box       client  linux/amd64  ready        free          shell,exec    c1\n"
            "c2-name  -         client  linux/amd64  paused       yours                       c2\n"
            "c3-name  -         client  linux/amd64  quarantined  parent_other                c3\n"
            "c4-name  -         client  linux/amd64  offline      free                        c4\n");

  std::ostringstream header_only;
  printMachines(header_only, {}, "");
  EXPECT_EQ(header_only.str(), "NAME  COMPUTER  ROLE  OS/ARCH  STATE  CLAIM  CAPABILITIES  ID\n");
}

TEST(InventoryTables, SessionDeadlinesInUTCWholeSeconds) {
  protocol::Claim a;
  a.id = "session_a";
  a.parent_id = "parent_1";
  a.client_id = "client_1";
  a.state = "active";
  a.idle_deadline = Time::parseRfc3339("2026-03-04T01:30:00.75+02:00");
  protocol::Claim b = a;
  b.id = "session_b";
  b.state = "quarantined";
  b.idle_deadline = Time();
  b.cleanup_status = "unverified";
  std::ostringstream out;
  printSessions(out, {a, b});
  EXPECT_EQ(out.str(),
            "SESSION    PARENT    CLIENT    STATE        IDLE DEADLINE         CLEANUP\n"
            "session_a  parent_1  client_1  active       2026-03-03T23:30:00Z  \n"
            "session_b  parent_1  client_1  quarantined  0001-01-01T00:00:00Z  unverified\n");
}

TEST_F(ParentStateTest, InventoryJSONKeepsNullApartFromEmpty) {
  enroll("parent_1");
  fleet(R"({"fleet_id":"f","caller_id":"parent_1","parents":null,"clients":[]})");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"parents", "--json"}, "null\n"},
      {{"clients", "--json"}, "[]\n"},
      {{"sessions", "--json"}, "null\n"},
      {{"discover"}, R"({"fleet_id":"f","caller_id":"parent_1","parents":null,"clients":[],"sessions":null})" "\n"},
      {{"discover", "--json"}, R"({"fleet_id":"f","caller_id":"parent_1","parents":null,"clients":[],"sessions":null})" "\n"},
      {{"clients"}, "NAME  COMPUTER  ROLE  OS/ARCH  STATE  CLAIM  CAPABILITIES  ID\n"},
      {{"sessions"}, "SESSION  PARENT  CLIENT  STATE  IDLE DEADLINE  CLEANUP\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = zorv(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto refused = zorv({"clients", "extra"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: unknown command \"extra\" for \"zorv clients\"\n");

  fleet("", 500);
  auto failed = zorv({"sessions"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "error: relay request failed (500 Internal Server Error): down\n");
}

TEST_F(ParentStateTest, InventoryJSONKeepsTheRelaysTimeOffsets) {
  enroll("parent_1");
  fleet(R"({"fleet_id":"f","caller_id":"parent_1","parents":[],"clients":[],"sessions":[)"
        R"({"id":"s","parent_id":"parent_1","client_id":"c","state":"active",)"
        R"("claimed_at":"2026-03-04T01:00:00+02:00","idle_deadline":"2026-03-04T01:30:00.75-05:30"}]})");
  auto json = zorv({"sessions", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto sessions = parseJson(json.out);
  EXPECT_EQ(sessions[0]["claimed_at"], "2026-03-04T01:00:00+02:00");
  EXPECT_EQ(sessions[0]["idle_deadline"], "2026-03-04T01:30:00.75-05:30");
  auto table = zorv({"sessions"});
  EXPECT_NE(table.out.find("2026-03-04T07:00:00Z"), std::string::npos) << table.out;  // the table is in UTC
}

}  // namespace
}  // namespace zorv::cli
