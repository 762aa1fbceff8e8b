#include "protocol/inventory.h"

#include <gtest/gtest.h>

#include "protocol/golden.h"

namespace zorv::protocol {
namespace {

using testing::decodeAs;
using testing::decodeError;
using testing::expectGolden;

const Time kT1 = Time::fromUnix(1781000000, 120000000);  // 2026-06-09T10:13:20.12Z

TEST(HelloTest, ClientHello) {
  Hello h;
  h.version = "v1.2.3";
  h.role = "client";
  h.fleet_id = "fleet_1";
  h.device_id = "client_1";
  h.device_name = "build box";
  h.computer_name = "bb";
  h.os = "darwin";
  h.arch = "amd64";
  h.shells = std::vector<std::string>{"sh"};
  h.runtimes = {"node", "python"};
  h.max_jobs = 4;
  h.home_directory = "/home/u";
  h.jobs = {{"job_1", "running", {"r1", "app", "app", "parent_1"}}};
  h.capabilities = {"shell", "sync"};
  h.tags = {"gpu"};
  h.displays = {{0, "default", {0, 0, 0, 0}, true}};
  expectGolden(h,
               R"({"version":"v1.2.3","role":"client","fleet_id":"fleet_1","device_id":"client_1",)"
               R"("device_name":"build box","computer_name":"bb","os":"darwin","arch":"amd64","shells":["sh"],)"
               R"("runtimes":["node","python"],"max_jobs":4,"workspace":{"id":"","name":""},"directory":"",)"
               R"("home_directory":"/home/u","jobs":[{"id":"job_1","status":"running","workspace":{"id":"r1",)"
               R"("name":"app","slug":"app","parent_id":"parent_1"}}],"capabilities":["shell","sync"],"tags":["gpu"],)"
               R"("displays":[{"index":0,"name":"default","bounds":{"x":0,"y":0,"width":0,"height":0},"primary":true}]})");

  // Without /bin/sh the client announces no shells at all: null, not [].
  h = Hello{};
  h.role = "client";
  EXPECT_EQ(dumpJson(toJsonValue(h)),
            R"({"role":"client","device_name":"","os":"","arch":"","shells":null,"max_jobs":0,)"
            R"("workspace":{"id":"","name":""},"directory":""})");
}

TEST(HelloTest, ParentHello) {
  Hello h;
  h.version = "v1.2.3";
  h.role = "parent";
  h.fleet_id = "f";
  h.device_id = "parent_1";
  h.device_name = "laptop";
  h.os = "darwin";
  h.arch = "amd64";
  h.capabilities = {"claim", "sync"};
  h.repos = {{"r1", "app", "app"}};
  expectGolden(h,
               R"({"version":"v1.2.3","role":"parent","fleet_id":"f","device_id":"parent_1","device_name":"laptop",)"
               R"("os":"darwin","arch":"amd64","shells":null,"max_jobs":0,"workspace":{"id":"","name":""},)"
               R"("directory":"","capabilities":["claim","sync"],"repos":[{"id":"r1","name":"app","slug":"app"}]})");
}

TEST(InventoryTest, MachineOmissions) {
  Machine m;
  m.id = "client_1";
  m.name = "box";
  m.role = "client";
  expectGolden(m, R"({"id":"client_1","name":"box","role":"client","online":false})");

  m.update = UpdateStatus{"upd_1", "v0.15.0", "queued", "", "not a time", ""};
  m.computer_name = "bb";
  m.online = true;
  m.paused = true;
  m.quarantined = true;
  m.os = "linux";
  m.arch = "arm64";
  m.version = "v1.2.3";
  m.home_directory = "/home/u";
  m.shells = {"sh"};
  m.runtimes = {"node"};
  m.capabilities = {"shell"};
  m.tags = {"t"};
  m.displays = {{1, "side", {-1920, 0, 1920, 1080}, false}};
  m.max_jobs = 2;
  m.active_jobs = 1;
  m.current_session_id = "session_1";
  m.claiming_parent_id = "parent_1";
  m.last_seen_at = kT1;
  m.repos = {{"r", "n", "s"}};
  m.repo_mappings = {{"r", "n", "/home/u/zorv/n", "parent_1", Time{}}};
  expectGolden(m,
               R"({"update":{"id":"upd_1","version":"v0.15.0","state":"queued","requested_at":"not a time",)"
               R"("updated_at":""},"id":"client_1","name":"box","computer_name":"bb","role":"client","online":true,)"
               R"("paused":true,"quarantined":true,"os":"linux","arch":"arm64","version":"v1.2.3",)"
               R"("home_directory":"/home/u","shells":["sh"],"runtimes":["node"],"capabilities":["shell"],"tags":["t"],)"
               R"("displays":[{"index":1,"name":"side","bounds":{"x":-1920,"y":0,"width":1920,"height":1080},)"
               R"("primary":false}],"max_jobs":2,"active_jobs":1,"current_session_id":"session_1",)"
               R"("claiming_parent_id":"parent_1","last_seen_at":"2026-06-09T10:13:20.12Z",)"
               R"("repos":[{"id":"r","name":"n","slug":"s"}],"repo_mappings":[{"repo_id":"r","name":"n",)"
               R"("destination":"/home/u/zorv/n","parent_id":"parent_1","synced_at":"0001-01-01T00:00:00Z"}]})");
}

TEST(InventoryTest, ClaimTimes) {
  Claim c;
  c.id = "session_1";
  c.parent_id = "parent_1";
  c.client_id = "client_1";
  c.state = "active";
  expectGolden(c, R"({"id":"session_1","parent_id":"parent_1","client_id":"client_1","state":"active",)"
                  R"("claimed_at":"0001-01-01T00:00:00Z","idle_deadline":"0001-01-01T00:00:00Z"})");
  c.claimed_at = kT1;
  c.idle_deadline = Time::fromUnix(1781000600);
  c.disconnected_at = Time::fromUnix(1781000100);
  c.cleanup_status = "pending";
  c.cleanup_attempts = 2;
  c.cleanup_retry_at = Time::fromUnix(1781000200, 5);
  c.termination_verified = true;
  expectGolden(c, R"({"id":"session_1","parent_id":"parent_1","client_id":"client_1","state":"active",)"
                  R"("claimed_at":"2026-06-09T10:13:20.12Z","idle_deadline":"2026-06-09T10:23:20Z",)"
                  R"("disconnected_at":"2026-06-09T10:15:00Z","cleanup_status":"pending","cleanup_attempts":2,)"
                  R"("cleanup_retry_at":"2026-06-09T10:16:40.000000005Z","termination_verified":true})");
  // Offsets other than Z are read as the same instant.
  auto d = decodeAs<Claim>("x", R"({"claimed_at":"2026-06-09T12:13:20.12+02:00","disconnected_at":null})");
  EXPECT_EQ(d.claimed_at, kT1);
  EXPECT_FALSE(d.disconnected_at);
}

TEST(InventoryTest, FleetSnapshotLists) {
  FleetSnapshot s;
  s.fleet_id = "f";
  expectGolden(s, R"({"fleet_id":"f","parents":null,"clients":null,"sessions":null})");
  s.caller_id = "parent_1";
  s.parents = std::vector<Machine>{};
  s.clients = std::vector<Machine>{Machine{}};
  s.sessions = std::vector<Claim>{};
  expectGolden(s, R"({"fleet_id":"f","caller_id":"parent_1","parents":[],"clients":[{"id":"","name":"","role":"",)"
                  R"("online":false}],"sessions":[]})");
}

TEST(InventoryTest, SmallRecords) {
  expectGolden(WorkspaceRef{}, R"({"id":"","name":""})");
  EXPECT_TRUE(WorkspaceRef{}.empty());
  expectGolden(WorkspaceRef{"r", "n", "s", "p"}, R"({"id":"r","name":"n","slug":"s","parent_id":"p"})");
  expectGolden(Error{}, R"({"message":""})");
  expectGolden(Cancel{"req_9"}, R"({"target_request_id":"req_9"})");
  expectGolden(RepoAdvertisement{}, R"({"id":"","name":"","slug":""})");
  expectGolden(JobSummary{}, R"({"id":"","status":"","workspace":{"id":"","name":""}})");
}

TEST(InventoryTest, DashboardOperation) {
  DashboardOperation op;
  op.client_id = "client_1";
  op.type = "sync";
  op.repo_id = "r1";
  op.full = true;
  expectGolden(op, R"({"client_id":"client_1","type":"sync","repo_id":"r1","full":true})");

  op = DashboardOperation{};
  op.client_id = "client_1";
  op.type = "exec.start";
  op.payload = parseJson(R"({"command":"ls","b":[1,2],"a":null})");
  op.terminal_types = {"exec.result"};
  op.tracked_only = true;
  expectGolden(op, R"({"client_id":"client_1","type":"exec.start","payload":{"command":"ls","b":[1,2],"a":null},)"
                   R"("terminal_types":["exec.result"],"tracked_only":true})");

  // A null payload is kept so that it reaches the client as given.
  auto d = decodeAs<DashboardOperation>("dashboard.operation", R"({"type":"x","payload":null})");
  ASSERT_TRUE(d.payload);
  EXPECT_TRUE(d.payload->is_null());
  EXPECT_FALSE(decodeAs<DashboardOperation>("dashboard.operation", R"({"type":"x"})").payload);
}

TEST(InventoryTest, DecodeIgnoresUnknownAndRefusesWrongTypes) {
  auto m = decodeAs<Machine>("x", R"({"id":"c","brand_new":{"x":1},"shells":null,"update":null,"online":true})");
  EXPECT_EQ(m.id, "c");
  EXPECT_TRUE(m.online);
  EXPECT_TRUE(m.shells.empty());
  EXPECT_FALSE(m.update);

  auto h = decodeAs<Hello>("hello", R"({"shells":[]})");
  ASSERT_TRUE(h.shells);
  EXPECT_TRUE(h.shells->empty());
  EXPECT_FALSE(decodeAs<Hello>("hello", R"({})").shells);

  struct Case {
    std::string payload, message;
  } cases[] = {
      {R"({"online":"yes"})", "decode x payload: Machine.online: expected a boolean, got string"},
      {R"({"max_jobs":1e3})", "decode x payload: Machine.max_jobs: expected an integer, got 1000.0"},
      {R"({"last_seen_at":"yesterday"})",
       "decode x payload: Machine.last_seen_at: parsing time \"yesterday\": not an RFC 3339 time"},
      {R"({"tags":"a"})", "decode x payload: Machine.tags: expected an array"},
      {R"({"displays":[{"bounds":[]}]})", "decode x payload: DesktopBounds: expected an object, got array"},
      {R"({"max_jobs":9223372036854775808})", "decode x payload: Machine.max_jobs: number out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError<Machine>("x", c.payload), c.message) << c.payload;
}

TEST(InventoryTest, InvalidUtf8IsReplacedBothWays) {
  auto h = decodeAs<Hello>("hello", "{\"device_name\":\"caf\xc3\"}");
  EXPECT_EQ(h.device_name, "caf\xEF\xBF\xBD");
  Error e{"bad \xff byte"};
  EXPECT_EQ(dumpJson(toJsonValue(e)), "{\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace zorv::protocol
