// `parent status`, `parent pause|resume|forget` and the inventory listings
// against real processes: relay-sim, `zorv parent run` and `zorv client run`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include "core/fs.h"
#include "fleetstate/credential.h"
#include "fleetstate/profile.h"
#include "support/fleet.h"
#include "support/machine_profile.h"
#include "support/script.h"

namespace zorv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Fleet;
using testing::FleetOptions;
using testing::RunResult;
using testing::ScopedEnv;
using testing::writeFile;

constexpr const char* kOtherParent = "parent_other";
constexpr const char* kOtherCredential = "other-parent-cred";

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

Json jsonOf(const RunResult& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  try {
    return parseJson(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << r.out << " (" << e.what() << ")";
    return Json();
  }
}

// The relay's record of a machine, as its test hook lists it.
Json relayMachine(Fleet& fleet, const std::string& id) {
  Json state = fleet.relay().admin("GET", "/admin/state");
  for (const auto& m : state["machines"]) {
    if (m.value("id", "") == id) return m;
  }
  return Json();
}

// Replaces the parent machine's saved enrollment with another one.
void saveParentProfile(Fleet& fleet, const std::string& id, const std::string& credential) {
  ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
  ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  zorv::testing::saveMachineProfile(
      {.device_id = id, .name = "other", .url = fleet.relay().url(), .fleet_id = Fleet::kFleetID}, credential);
}

struct SavedFiles {
  bool profile;
  bool credential;
};
SavedFiles savedFiles(Fleet& fleet) {
  ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
  return {std::filesystem::exists(fleetstate::profilePath("parent")),
          std::filesystem::exists(fleetstate::credentialFilePath("parent"))};
}

// Kills the daemon so that its runtime file stays behind.
void killParent(Fleet& fleet) {
  fleet.parentDaemon()->signal(SIGKILL);
  EXPECT_EQ(fleet.parentDaemon()->wait(std::chrono::seconds(30)), 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(fleet.runtimePath()));
}

TEST(ParentStateE2E, StatusPauseAndResume) {
  Fleet fleet(FleetOptions{.start_client = false});
  const std::string relay = fleet.relay().url();

  auto running = jsonOf(fleet.runParent({"parent", "status", "--json"}));
  EXPECT_EQ(keys(running),
            (std::vector<std::string>{"computer_name", "connected", "connected_at", "enrolled", "fleet_id",
                                      "identity_mismatch", "name", "parent_id", "parent_name", "paused",
                                      "product_version", "relay_url", "running", "saved_parent_id", "update",
                                      "version"}));
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["connected"], true);
  EXPECT_NE(running["connected_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(running["parent_id"], Fleet::kParentID);
  EXPECT_EQ(running["name"], Fleet::kParentName);
  EXPECT_EQ(running["identity_mismatch"], false);
  EXPECT_EQ(running["paused"], false);
  EXPECT_EQ(running["update"], nullptr);  // listed, without an update

  // Pause and resume change the parent's record at the relay and show in status.
  auto paused = fleet.runParent({"parent", "pause"});
  ASSERT_EQ(paused.code, 0) << paused.err;
  EXPECT_EQ(paused.out, "Parent paused.\n");
  EXPECT_EQ(relayMachine(fleet, Fleet::kParentID)["paused"], true);
  auto text = fleet.runParent({"parent", "status"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, StartsWith(std::string("Parent: pc (parent_e2e)\nComputer: ")));
  EXPECT_THAT(text.out, HasSubstr("\nRelay: " + relay + "\nDaemon running: true\nRelay connected: true\nClaims paused: true\n"));
  EXPECT_EQ(text.err, "");

  auto resumed = fleet.runParent({"--json", "parent", "resume"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, R"({"device_id":"parent_e2e","paused":false,"role":"parent"})" "\n");
  EXPECT_EQ(relayMachine(fleet, Fleet::kParentID).value("paused", false), false);

  // A daemon serving another enrollment than the saved one.
  fleet.relay().admin("POST", "/admin/machines",
                      Json{{"role", "parent"}, {"id", kOtherParent}, {"credential", kOtherCredential}});
  saveParentProfile(fleet, kOtherParent, kOtherCredential);
  auto mismatch_runs = fleet.runParentAll({{{"parent", "status"}}, {{"parent", "status", "--json"}}});
  const RunResult& mismatch = mismatch_runs[0];
  ASSERT_EQ(mismatch.code, 0) << mismatch.err;
  EXPECT_THAT(mismatch.out, StartsWith("Parent: pc (parent_e2e)\n"));
  EXPECT_EQ(mismatch.err,
            "Saved enrollment parent_other differs from running parent parent_e2e; commands use the running parent. "
            "Restart the parent to use the saved enrollment.\n");
  auto mismatch_json = jsonOf(mismatch_runs[1]);
  EXPECT_EQ(mismatch_json["identity_mismatch"], true);
  EXPECT_EQ(mismatch_json["saved_parent_id"], kOtherParent);
  EXPECT_EQ(mismatch_json["parent_id"], Fleet::kParentID);
  saveParentProfile(fleet, Fleet::kParentID, "parent-cred");

  // Paused at the relay, then the daemon is killed: its runtime file stays, so
  // the inventory is asked through the gone daemon too and fails quietly.
  ASSERT_EQ(fleet.runParent({"parent", "pause"}).code, 0);
  killParent(fleet);
  auto stale = jsonOf(fleet.runParent({"parent", "status", "--json"}));
  EXPECT_EQ(keys(stale), (std::vector<std::string>{"computer_name", "connected", "daemon_error", "enrolled", "name",
                                                   "parent_id", "paused", "product_version", "relay_url", "running",
                                                   "version"}));
  EXPECT_EQ(stale["running"], false);
  EXPECT_EQ(stale["paused"], false);
  EXPECT_THAT(stale["daemon_error"].get<std::string>(), HasSubstr(fleet.runtime().control_url));
  EXPECT_EQ(stale["parent_id"], Fleet::kParentID);
  EXPECT_EQ(stale["relay_url"], relay);

  // No runtime file: straight to the relay with the saved enrollment.
  std::filesystem::remove(fleet.runtimePath());
  auto direct_runs = fleet.runParentAll({{{"parent", "status", "--json"}}, {{"parent", "status"}}});
  auto direct = jsonOf(direct_runs[0]);
  EXPECT_EQ(direct["running"], false);
  EXPECT_EQ(direct["paused"], true);
  EXPECT_EQ(direct["update"], nullptr);
  EXPECT_THAT(direct["daemon_error"].get<std::string>(),
              StartsWith("read parent runtime-v12 (is `zorv parent run` running?): "));
  const RunResult& direct_text = direct_runs[1];
  EXPECT_THAT(direct_text.out, HasSubstr("Daemon running: false\nRelay connected: false\nClaims paused: true\n"));
  auto resumed_direct = fleet.runParent({"parent", "resume"});
  ASSERT_EQ(resumed_direct.code, 0) << resumed_direct.err;
  EXPECT_EQ(relayMachine(fleet, Fleet::kParentID).value("paused", false), false);
}

// The rows of a table, split at runs of blanks, by their last cell (the id).
std::map<std::string, std::vector<std::string>> rowsById(const std::string& table) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream words(line);
    for (std::string w; words >> w;) cells.push_back(w);
    if (!cells.empty()) out[cells.back()] = cells;
  }
  return out;
}

TEST(ParentStateE2E, ClientsAndSessionsThroughTheDaemonAndDirect) {
  Fleet fleet(FleetOptions{.second_client = true});
  ASSERT_EQ(fleet.runParent({"sessions", "--json"}).out, "[]\n");

  // client_e2e stays free; client_e2e2 is claimed by this parent; client_q
  // (never online) is claimed and released, so its cleanup cannot be verified
  // and it is quarantined; client_o is claimed by another parent.
  fleet.relay().admin("POST", "/admin/machines", Json{{"role", "client"}, {"id", "client_q"}, {"name", "quiet"}});
  fleet.relay().admin("POST", "/admin/machines", Json{{"role", "client"}, {"id", "client_o"}, {"name", "other"}});
  fleet.relay().admin("POST", "/admin/machines",
                      Json{{"role", "parent"}, {"id", kOtherParent}, {"credential", kOtherCredential}});
  for (const char* id : {"client_e2e2", "client_q"}) {
    auto claimed = fleet.control("POST", "/v12/control/session/claim", Json{{"client", id}, {"wait_ms", 0}}.dump());
    ASSERT_EQ(claimed.status, 200) << claimed.body;
  }
  auto released = fleet.control("POST", "/v12/control/session/release", Json{{"target", "client_q"}}.dump());
  ASSERT_EQ(released.status, 202) << released.body;
  auto other = fleet.relay().call("POST", "/v12/sessions/claim", R"({"client_id":"client_o","wait_ms":0})",
                                  kOtherCredential);
  ASSERT_EQ(other.status, 200) << other.body;

  // Through the daemon: the saved credential is not used, so a broken one
  // changes nothing.
  const std::string cred_path = [&] {
    ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
    return fleetstate::credentialFilePath("parent");
  }();
  const std::string saved_cred = readFile(cred_path);
  writeFile(cred_path, "not-the-credential\n", 0600);

  struct Row {
    std::string id, state, claim;
  };
  const Row want[] = {
      {"client_e2e", "ready", "free"},
      {"client_e2e2", "ready", "yours"},
      {"client_q", "quarantined", "yours"},
      {"client_o", "offline", kOtherParent},
  };
  auto check_tables = [&](const char* how) {
    SCOPED_TRACE(how);
    // Read-only listings: they run side by side.
    auto runs = fleet.runParentAll({{{"clients"}},
                                    {{"clients", "--json"}},
                                    {{"sessions"}},
                                    {{"sessions", "--json"}},
                                    {{"parents", "--json"}},
                                    {{"discover"}}});
    const RunResult& clients = runs[0];
    ASSERT_EQ(clients.code, 0) << clients.err;
    EXPECT_THAT(clients.out, StartsWith("NAME "));
    auto rows = rowsById(clients.out);
    EXPECT_EQ(rows.size(), 4u) << clients.out;
    for (const auto& w : want) {
      auto it = rows.find(w.id);
      ASSERT_NE(it, rows.end()) << w.id << " missing in\n" << clients.out;
      // NAME COMPUTER ROLE OS/ARCH STATE CLAIM [CAPABILITIES] ID
      EXPECT_EQ(it->second[4], w.state) << clients.out;
      EXPECT_EQ(it->second[5], w.claim) << clients.out;
    }
    EXPECT_THAT(rows["client_e2e"][6], HasSubstr("exec"));

    auto clients_json = jsonOf(runs[1]);
    ASSERT_TRUE(clients_json.is_array());
    std::map<std::string, Json> by_id;
    for (const auto& m : clients_json) by_id[m["id"]] = m;
    EXPECT_EQ(by_id["client_e2e"]["online"], true);
    EXPECT_FALSE(by_id["client_e2e"].contains("claiming_parent_id"));
    EXPECT_EQ(by_id["client_e2e2"]["claiming_parent_id"], Fleet::kParentID);
    EXPECT_EQ(by_id["client_q"]["quarantined"], true);
    EXPECT_EQ(by_id["client_q"]["online"], false);
    EXPECT_EQ(by_id["client_o"]["claiming_parent_id"], kOtherParent);

    const RunResult& sessions = runs[2];
    ASSERT_EQ(sessions.code, 0) << sessions.err;
    EXPECT_THAT(sessions.out, StartsWith("SESSION "));
    std::map<std::string, std::vector<std::string>> by_client;
    std::istringstream in(sessions.out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::istringstream words(line);
      for (std::string w; words >> w;) cells.push_back(w);
      ASSERT_GE(cells.size(), 5u) << line;
      by_client[cells[2]] = cells;
    }
    ASSERT_EQ(by_client.size(), 3u) << sessions.out;
    EXPECT_EQ(by_client["client_e2e2"][3], "active");
    EXPECT_EQ(by_client["client_q"][3], "quarantined");
    EXPECT_EQ(by_client["client_q"][5], "unverified-client-offline");
    EXPECT_EQ(by_client["client_o"][1], kOtherParent);
    EXPECT_THAT(by_client["client_o"][4], ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));

    auto sessions_json = jsonOf(runs[3]);
    ASSERT_TRUE(sessions_json.is_array());
    EXPECT_EQ(sessions_json.size(), 3u);

    auto parents = jsonOf(runs[4]);
    EXPECT_EQ(parents.size(), 2u);
    auto discover = jsonOf(runs[5]);
    EXPECT_EQ(discover["caller_id"], Fleet::kParentID);
    EXPECT_EQ(discover["clients"].size(), 4u);
  };
  check_tables("through the daemon");

  // Without a daemon: straight to the relay with the saved credential, which
  // must then be the right one.
  ASSERT_EQ(fleet.stopParent(), 0);
  ASSERT_FALSE(std::filesystem::exists(fleet.runtimePath()));
  auto refused = fleet.runParent({"clients"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("error: relay request failed (401 Unauthorized)"));
  writeFile(cred_path, saved_cred, 0600);
  check_tables("straight to the relay");
}

TEST(ParentStateE2E, ForgetRevokesStopsAndDeletes) {
  Fleet fleet(FleetOptions{.start_client = false});

  // A daemon serving another enrollment: refused, nothing touched.
  fleet.relay().admin("POST", "/admin/machines",
                      Json{{"role", "parent"}, {"id", kOtherParent}, {"credential", kOtherCredential}});
  saveParentProfile(fleet, kOtherParent, kOtherCredential);
  auto refused = fleet.runParent({"parent", "forget"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "error: running parent parent_e2e differs from saved enrollment parent_other; stop the running parent "
            "before forgetting an enrollment\n");
  EXPECT_EQ(fleet.relay().call("GET", "/v12/fleet", "", kOtherCredential).status, 200);
  EXPECT_EQ(fleet.parentDaemon()->wait(std::chrono::milliseconds(0)), -1);
  EXPECT_TRUE(savedFiles(fleet).profile && savedFiles(fleet).credential);
  saveParentProfile(fleet, Fleet::kParentID, "parent-cred");

  // The relay refuses the revocation: nothing deleted, the daemon keeps running.
  fleet.relay().admin("POST", "/admin/faults",
                      Json{{"method", "POST"}, {"path_prefix", "/v12/machines/forget"}, {"status", 500}});
  auto failed = fleet.runParent({"parent", "forget"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: relay request failed (500 Internal Server Error): injected fault\n");
  EXPECT_EQ(fleet.parentDaemon()->wait(std::chrono::milliseconds(0)), -1);
  EXPECT_TRUE(savedFiles(fleet).profile && savedFiles(fleet).credential);
  EXPECT_EQ(fleet.relay().call("GET", "/v12/fleet", "", "parent-cred").status, 200);

  // With the daemon of the same enrollment: revoked, stopped, deleted.
  auto forgotten = fleet.runParent({"--json", "parent", "forget"});
  ASSERT_EQ(forgotten.code, 0) << forgotten.err;
  EXPECT_EQ(forgotten.out, R"({"forgotten":true,"parent_id":"parent_e2e"})" "\n");
  EXPECT_EQ(fleet.relay().call("GET", "/v12/fleet", "", "parent-cred").status, 401);
  EXPECT_EQ(fleet.parentDaemon()->wait(testing::kFleetStopTimeout), 0) << fleet.parentDaemon()->err();
  EXPECT_FALSE(std::filesystem::exists(fleet.runtimePath()));
  EXPECT_FALSE(savedFiles(fleet).profile);
  EXPECT_FALSE(savedFiles(fleet).credential);
  auto again = fleet.runParent({"parent", "forget"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "error: no ZORV v12 parent enrollment was found; run `zorv parent enroll`\n");
}

TEST(ParentStateE2E, ForgetWithoutADaemonLeavesAStaleRuntimeFile) {
  Fleet fleet(FleetOptions{.start_client = false});
  killParent(fleet);
  auto r = fleet.runParent({"parent", "forget"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Parent parent_e2e was revoked and forgotten. Existing v11 state was not changed.\n");
  EXPECT_EQ(fleet.relay().call("GET", "/v12/fleet", "", "parent-cred").status, 401);
  EXPECT_TRUE(std::filesystem::exists(fleet.runtimePath()));
  EXPECT_FALSE(savedFiles(fleet).profile);
  EXPECT_FALSE(savedFiles(fleet).credential);
}

}  // namespace
}  // namespace zorv
