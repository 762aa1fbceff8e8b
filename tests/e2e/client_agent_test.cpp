// `zorv client run` against a running relay-sim, driven by a test parent peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e/client_agent_fixture.h"
#include "core/context.h"
#include "core/process.h"
#include "core/scope.h"
#include "core/version.h"
#include "fleetstate/profile.h"
#include "tools/relay-sim/process.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"
#include "protocol/peer.h"
#include "protocol/sync.h"
#include "protocol/websocket.h"
#include "remoteexec/tree.h"
#include "support/eventually.h"
#include "support/frozen_process.h"
#include "support/loopback_service.h"
#include "support/temp_env.h"
#include "support/zorv_process.h"

namespace zorv {
namespace {

TEST_F(ClientAgentTest, HelloBindingRoutingAndVerifiedCleanup) {
  auto client = startClient({"--tag", "GPU,linux"});
  ASSERT_TRUE(waitOnline()) << client->err();
  EXPECT_NE(client->out().find("ZORV client is online."), std::string::npos);

  auto hello = sentBy(kClient)[0];
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_FALSE(hello.contains("client_id")) << "the first hello is a plain envelope";
  auto& h = hello["payload"];
  EXPECT_EQ(h["version"], std::string(kProgramVersion));
  EXPECT_EQ(h["role"], "client");
  EXPECT_EQ(h["device_id"], kClient);
  EXPECT_EQ(h["device_name"], "box");
  EXPECT_EQ(h["shells"], Json::array({"sh"}));
  EXPECT_EQ(h["max_jobs"], 4);
  EXPECT_EQ(h["workspace"], Json::parse(R"({"id":"","name":""})"));
  EXPECT_EQ(h["directory"], "");
  EXPECT_EQ(h["home_directory"], dir / "home");
  EXPECT_EQ(h["tags"], Json::array({"gpu", "linux"}));
  // Only operations the agent answers; "screen" where a display and a
  // capture program are present.
  Json fixed = Json::array({"shell", "sync", "exec", "jobs", "files", "forward", "push", "chunked-transfer",
                            "npm-cache", "command-outcomes"});
  Json caps = h["capabilities"];
  ASSERT_GE(caps.size(), fixed.size());
  for (size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(caps[i], fixed[i]);
  if (caps.size() > fixed.size()) {
    EXPECT_EQ(caps[fixed.size()], "screen");
    EXPECT_EQ(h["displays"].size(), 1u);
  }

  auto parent = connectParent();
  std::string session_id = claim();

  protocol::JobStart job;
  job.argv = std::vector<std::string>{"sh", "-c", "echo hi"};
  parent->writeRouted(Context(), "job.start", "req_job", "", kParent, kClient, "", job);
  auto record_env = replyTo(*parent, "req_job");
  ASSERT_EQ(record_env.type, "job.record") << encodeEnvelope(record_env);
  EXPECT_EQ(record_env.session_id, session_id);
  auto record = protocol::decodePayload<protocol::JobRecord>(record_env);
  EXPECT_EQ(record.session_id, session_id);

  parent->writeRouted(Context(), "bogus.op", "req_bogus", "", kParent, kClient, "", Json::object());
  auto bogus = replyTo(*parent, "req_bogus");
  EXPECT_EQ(bogus.type, "error");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(bogus).message, "unsupported fleet operation \"bogus.op\"");

  parent->writeRouted(Context(), "job.inspect", "req_undecodable", "", kParent, kClient, "", Json::array());
  EXPECT_EQ(replyTo(*parent, "req_undecodable").type, "error");

  // Another claim's envelope is refused; another client's is dropped.
  relay->admin("POST", "/admin/inject",
               Json{{"machine_id", kClient},
                    {"envelope", {{"version", 12}, {"type", "job.inspect"}, {"fleet_id", fleetID()},
                                  {"parent_id", "parent_other"}, {"client_id", kClient},
                                  {"session_id", "session_other"}, {"request_id", "req_other"},
                                  {"payload", {{"job_id", "x"}}}}}});
  relay->admin("POST", "/admin/inject",
               Json{{"machine_id", kClient},
                    {"envelope", {{"version", 12}, {"type", "job.inspect"}, {"fleet_id", fleetID()},
                                  {"parent_id", kParent}, {"client_id", "client_someone_else"},
                                  {"session_id", session_id}, {"request_id", "req_foreign"},
                                  {"payload", {{"job_id", "x"}}}}}});
  parent->writeRouted(Context(), "cancel", "req_cancel", "", kParent, kClient, "",
                      protocol::Cancel{"nothing-running"});
  parent->writeRouted(Context(), "job.inspect", "req_after", "", kParent, kClient, "",
                      protocol::JobRequest{record.id});
  EXPECT_EQ(replyTo(*parent, "req_after").type, "job.record");
  bool mismatch = false, foreign = false, cancel_answered = false;
  for (const auto& m : sentBy(kClient)) {
    if (m.value("request_id", "") == "req_other") {
      mismatch = m["type"] == "error" && m["payload"]["message"] ==
                                             "client session route mismatch; reconcile the existing claim before retrying";
      EXPECT_EQ(m["session_id"], "session_other");
    }
    if (m.value("request_id", "") == "req_foreign") foreign = true;
    if (m.value("request_id", "") == "req_cancel") cancel_answered = true;
  }
  EXPECT_TRUE(mismatch);
  EXPECT_FALSE(foreign);
  EXPECT_FALSE(cancel_answered);

  auto result = releaseAndWait(session_id, true);
  EXPECT_EQ(result["termination_verified"], true);
  EXPECT_EQ(result["cancelled_requests"], 0);
  EXPECT_FALSE(result.contains("error"));

  // Unbound again: a new claim binds afresh.
  std::string second = claim();
  parent->writeRouted(Context(), "job.inspect", "req_second", "", kParent, kClient, "",
                      protocol::JobRequest{record.id});
  EXPECT_EQ(replyTo(*parent, "req_second").session_id, second);

  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(20s), 0) << client->err();
}

// The forwards of a parent connection that is gone are reset, with a line
// in the log, once the parent's new hello arrives or an envelope of the
// same parent comes within another claim.
TEST_F(ClientAgentTest, ForwardsEndWithTheirParentConnection) {
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  auto parent = connectParent();
  const std::string session_id = claim();
  testing::LoopbackService service(testing::LoopbackService::Mode::kHold);
  struct Case {
    std::string cause;
    std::function<void()> act;
  };
  const std::string fleet_id = fleetID();
  const Case cases[] = {
      {"parent_reconnected",
       [&] {
         parent = connectParent();
         protocol::Hello hello;
         hello.role = "parent";
         hello.device_id = kParent;
         parent->writeMessage(Context(), "hello", "", hello);
       }},
      {"claim_session_changed",
       [&] {
         relay->admin("POST", "/admin/inject",
                      Json{{"machine_id", kClient},
                           {"envelope", {{"version", 12}, {"type", "forward.close"}, {"fleet_id", fleet_id},
                                         {"parent_id", kParent}, {"client_id", kClient},
                                         {"session_id", "session_later"}, {"request_id", "req_later"},
                                         {"payload", {{"connection_id", "conn_later"}}}}}});
       }},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string request_id = "req_fwd_" + c.cause;
    parent->writeRouted(Context(), "forward.open", request_id, "", kParent, kClient, "",
                        protocol::ForwardOpen{"conn_" + c.cause, service.endpoint()});
    ASSERT_EQ(replyTo(*parent, request_id).type, "forward.opened");
    ++opened;
    ASSERT_TRUE(zorv::testing::eventually([&] { return service.open() == 1; }));
    c.act();
    EXPECT_TRUE(zorv::testing::eventually([&] { return service.open() == 0; })) << "the service's connection stayed";
    const std::string cause = "\"cause\":\"" + c.cause + "\"";
    EXPECT_TRUE(zorv::testing::eventually([&] {
      const std::string log = client->err();
      return log.find("forward connections of an ended parent connection reset") != std::string::npos &&
             log.find(cause) != std::string::npos;
    })) << client->err();
    // The forward's close says why, for whoever still listens.
    EXPECT_TRUE(zorv::testing::eventually([&] {
      for (const auto& m : sentBy(kClient)) {
        if (m.value("request_id", "") == request_id && m["type"] == "forward.close") {
          return m["payload"].value("error", "") == "the parent connection of this forward ended";
        }
      }
      return false;
    }));
  }
  EXPECT_EQ(service.accepted(), opened);
  EXPECT_NE(session_id, "");
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(20s), 0) << client->err();
}

// A process the cleanup cannot end keeps the client quarantined until it is
// gone: here a frozen one that a job record of an earlier run names, and the
// cleanup's answer says whose it is and how to end it. The relay's retries
// then free the client without any further command.
TEST_F(ClientAgentTest, UnverifiedCleanupQuarantinesUntilProcessesAreGone) {
  // Only a process the agent cannot end keeps a cleanup unverified; the
  // agent runs as root here, so the process is a frozen one.
  using testing::FrozenProcess;
  if (!FrozenProcess::available()) GTEST_SKIP() << "needs root and the cgroup v1 freezer";
  FrozenProcess sleeper({"sleep", "300"});
  ASSERT_TRUE(testing::eventually([&] { return sleeper.frozen(); }));
  const int bg = sleeper.pid();
  auto end_sleeper = [&] { sleeper.end(); };
  protocol::JobRecord record;
  record.id = "job_OlderRun000000000";
  record.argv = std::vector<std::string>{"sleep", "300"};
  record.pid = bg;
  auto start = readProcStat(bg);
  ASSERT_TRUE(start);
  record.process_tree = {protocol::ProcessInfo{bg, 1, "", 0, start->start_ticks, remoteexec::bootId()}};
  record.status = "running";
  record.started_at = Time::now();
  const std::string record_path = dataDir() + "/jobs/" + record.id + "/record.json";
  std::filesystem::create_directories(std::filesystem::path(record_path).parent_path());
  std::ofstream(record_path) << dumpJson(toJsonValue(record));

  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  auto parent = connectParent();
  std::string session_id = claim();
  // The relay sends an unverified cleanup again on its own, soon here.
  relay->admin("POST", "/admin/settings", Json{{"cleanup_retry_ms", 200}});

  auto result = releaseAndWait(session_id, false);
  const std::string pid = std::to_string(bg);
  EXPECT_EQ(result["error"], "remaining process IDs: [" + pid + "] (" + pid + ": of job " + record.id +
                                 "); end them on the client: resume any that is stopped or frozen first (kill -CONT " +
                                 pid + ", or thaw its cgroup), then kill -KILL " + pid +
                                 "; the next cleanup then verifies");
  auto machine = clientRecord();
  EXPECT_EQ(machine["quarantined"], true);

  // Operations on the quarantined route are refused through the connection
  // and start nothing; a "cancel" is still taken silently.
  std::string marker = dir / "home/ran-in-quarantine";
  auto inject = [&](const std::string& type, const std::string& request_id, const Json& payload) {
    relay->admin("POST", "/admin/inject",
                 Json{{"machine_id", kClient},
                      {"envelope", {{"version", 12}, {"type", type}, {"fleet_id", fleetID()},
                                    {"parent_id", kParent}, {"client_id", kClient}, {"session_id", session_id},
                                    {"request_id", request_id}, {"payload", payload}}}});
  };
  protocol::ExecStart exec;
  exec.command = "touch " + marker;
  exec.shell = "sh";
  inject("exec.start", "req_q_exec", toJsonValue(exec));
  protocol::JobStart quarantined_job;
  quarantined_job.argv = std::vector<std::string>{"touch", marker};
  inject("job.start", "req_q_job", toJsonValue(quarantined_job));
  inject("cancel", "req_q_cancel", toJsonValue(protocol::Cancel{"req_q_exec"}));
  inject("job.inspect", "req_q_last", toJsonValue(protocol::JobRequest{record.id}));
  std::map<std::string, Json> answers;
  testing::eventually([&] {
    answers.clear();
    for (const auto& m : sentBy(kClient)) {
      std::string id = m.value("request_id", "");
      if (id.rfind("req_q_", 0) == 0) answers[id] = m;
    }
    return answers.count("req_q_last") > 0;
  });
  for (const char* id : {"req_q_exec", "req_q_job", "req_q_last"}) {
    ASSERT_TRUE(answers.count(id)) << id;
    EXPECT_EQ(answers[id]["type"], "error") << id;
    EXPECT_EQ(answers[id]["session_id"], session_id) << id;
    EXPECT_EQ(answers[id]["payload"]["message"],
              "client is quarantined: the cleanup of this claim was not verified; nothing was started")
        << id;
  }
  EXPECT_FALSE(answers.count("req_q_cancel"));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a quarantined route ran an operation";
  std::error_code none;
  EXPECT_TRUE(std::filesystem::is_empty(dataDir() + "/command-outcomes", none)) << "the refused command was admitted";

  // Still bound to the old claim: new jobs are refused as reconnecting.
  // Once it is gone, the relay's next retry verifies the cleanup: no
  // further command is needed.
  end_sleeper();
  auto freed = waitStatus(session_id, true);
  EXPECT_EQ(freed["termination_verified"], true);

  std::string next = claim();
  protocol::JobStart again;
  again.argv = std::vector<std::string>{"true"};
  parent->writeRouted(Context(), "job.start", "req_again", "", kParent, kClient, "", again);
  EXPECT_EQ(replyTo(*parent, "req_again").type, "job.record") << "the verified cleanup resumed the job manager";
  client->signal(SIGINT);
  EXPECT_EQ(client->wait(20s), 0) << client->err();
}

TEST_F(ClientAgentTest, FatalHandshakesEndTheAgent) {
  struct Case {
    int status;
    std::string message;
  } cases[] = {
      {401, "client credential was rejected; ZORV v12 requires `zorv client enroll`"},
      {403, "client credential was rejected; ZORV v12 requires `zorv client enroll`"},
      {404, "relay does not support ZORV protocol v12; upgrade and enroll again"},
      {426, "relay does not support ZORV protocol v12; upgrade and enroll again"},
  };
  for (const auto& c : cases) {
    relay->admin("POST", "/admin/handshake", Json{{"status", c.status}, {"role", "client"}, {"count", 1}});
    auto client = startClient();
    EXPECT_EQ(client->wait(30s), 1) << c.status;
    EXPECT_NE(client->err().find("error: " + c.message + "\n"), std::string::npos) << client->err();
  }
}

TEST_F(ClientAgentTest, ServerErrorsReconnectWithJitteredBackoff) {
  relay->admin("POST", "/admin/handshake", Json{{"status", 500}, {"role", "client"}, {"count", 2}});
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  std::vector<int64_t> waits;
  std::istringstream lines(client->err());
  for (std::string line; std::getline(lines, line);) {
    auto j = parseJson(line);
    if (j["msg"] == "fleet client connection lost; reconnecting") waits.push_back(j["retry_in"]);
  }
  ASSERT_EQ(waits.size(), 2u) << client->err();
  EXPECT_GE(waits[0], 1000000000);
  EXPECT_LT(waits[0], 1500000000);
  EXPECT_GE(waits[1], 2000000000);
  EXPECT_LT(waits[1], 3000000000);
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(20s), 0);
}

}  // namespace
}  // namespace zorv
