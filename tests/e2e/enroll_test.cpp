// Enrollment with real processes: `zorv client enroll` against a running
// relay-sim, approved with `zorv parent approve` by an enrolled parent, and
// an enrollment interrupted right after approval.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "fleetapi/client.h"
#include "fleetstate/profile.h"
#include "tools/relay-sim/process.h"
#include "support/eventually.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using relaysim::RelaySimProcess;
using testing::TempDir;
using testing::ZorvProcess;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits until the process has written n lines to standard output.
std::vector<std::string> waitLines(ZorvProcess& p, size_t n) {
  std::vector<std::string> got;
  if (testing::eventually([&] { return (got = lines(p.out())).size() >= n; })) return got;
  ADD_FAILURE() << "no output; stderr: " << p.err();
  return {};
}

std::map<std::string, std::string> machineEnv(const std::string& config_dir) {
  return {{"ZORV_CONFIG_DIR", config_dir}, {"ZORV_CREDENTIAL_BACKEND", "file"}};
}

// The saved profile and credential under a configuration directory.
fleetstate::LoadedProfile load(const std::string& config_dir, const std::string& role) {
  testing::ScopedEnv config("ZORV_CONFIG_DIR", config_dir);
  testing::ScopedEnv backend("ZORV_CREDENTIAL_BACKEND", "file");
  return fleetstate::loadProfile(role);
}

Json enrollmentOf(const RelaySimProcess& sim, const std::string& user_code) {
  Json listed = sim.admin("GET", "/admin/enrollment");
  for (const auto& e : listed["enrollments"]) {
    if (e["user_code"] == user_code) return e;
  }
  return nullptr;
}

TEST(EnrollE2ETest, ClientApprovedByAnEnrolledParent) {
  TempDir dir;
  RelaySimProcess sim;
  std::string parent_dir = dir / "parent", client_dir = dir / "client";

  // The first parent of the fleet is approved by the relay itself.
  sim.admin("POST", "/admin/enrollment", Json{{"auto_approve", {"parent"}}});
  ZorvProcess parent_enroll({"parent", "enroll", "--no-browser", "--json", "--url", sim.url(), "--name", "mac"},
                            machineEnv(parent_dir), dir.path());
  ASSERT_EQ(parent_enroll.wait(30s), 0) << parent_enroll.err();
  auto parent = load(parent_dir, "parent");
  sim.admin("POST", "/admin/enrollment", Json{{"auto_approve", Json::array()}});

  ZorvProcess client_enroll({"client", "enroll", "--no-browser", "--json", "--url", sim.url(), "--name", "build-box",
                             "--tag", "gpu"},
                            machineEnv(client_dir), dir.path());
  auto first = waitLines(client_enroll, 1);
  ASSERT_EQ(first.size(), 1u);
  Json pending = parseJson(first[0]);
  EXPECT_EQ(pending["type"], "enrollment.pending");
  EXPECT_EQ(pending["role"], "client");
  std::string code = pending["user_code"];

  ZorvProcess approve({"parent", "approve", code}, machineEnv(parent_dir), dir.path());
  ASSERT_EQ(approve.wait(30s), 0) << approve.err();
  EXPECT_EQ(approve.out(), "Approved client enrollment for build-box as parent " + parent.profile.device_id + ".\n");

  ASSERT_EQ(client_enroll.wait(30s), 0) << client_enroll.err();
  auto out = lines(client_enroll.out());
  ASSERT_EQ(out.size(), 2u) << client_enroll.out();
  Json completed = parseJson(out[1]);
  EXPECT_EQ(completed["type"], "enrollment.completed");
  EXPECT_EQ(completed["profile"]["fleet_id"], parent.profile.fleet_id);
  EXPECT_EQ(completed["profile"]["tags"], Json({"gpu"}));
  EXPECT_NE(client_enroll.err().find("zorv parent approve"), std::string::npos);

  // Profile and credential are saved, the credential works, the delivery was acknowledged.
  auto client = load(client_dir, "client");
  EXPECT_EQ(client.profile.device_id, completed["profile"]["device_id"]);
  EXPECT_EQ(client.profile.name, "build-box");
  auto self = fleetapi::New(sim.url(), client.credential).ownMachine(Context(), client.profile.device_id);
  EXPECT_EQ(self.name, "build-box");
  EXPECT_EQ(enrollmentOf(sim, code)["acknowledged"], true);
}

TEST(EnrollE2ETest, AcknowledgementSurvivesAnInterruptRightAfterApproval) {
  TempDir dir;
  RelaySimProcess sim;
  std::string client_dir = dir / "client";
  sim.admin("POST", "/admin/enrollment", Json{{"auto_approve", {"client"}}});
  // The acknowledgement is held at the relay long enough for the interrupt to land during it.
  sim.admin("POST", "/admin/faults", Json{{"path_prefix", "/v12/enrollment/ack"}, {"delay_ms", 1500}});

  ZorvProcess enroll({"client", "enroll", "--no-browser", "--json", "--url", sim.url(), "--name", "box"},
                     machineEnv(client_dir), dir.path());
  std::string profile_path = client_dir + "/fleet-v12/client/profile.json";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(profile_path); })) << enroll.err();
  enroll.signal(SIGINT);

  ASSERT_EQ(enroll.wait(30s), 0) << enroll.err();
  auto out = lines(enroll.out());
  ASSERT_EQ(out.size(), 2u) << enroll.out();
  std::string code = parseJson(out[0])["user_code"];
  EXPECT_EQ(parseJson(out[1])["type"], "enrollment.completed");
  EXPECT_EQ(enrollmentOf(sim, code)["acknowledged"], true);
  EXPECT_FALSE(load(client_dir, "client").credential.empty());
}

}  // namespace
}  // namespace zorv
