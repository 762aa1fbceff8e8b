#include "agent/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/dispatch.h"
#include "agent/agent_fixture.h"
#include "protocol/exec.h"
#include "support/eventually.h"
#include "support/script.h"

namespace zorv::agent {
namespace {

using testing::AgentFixture;
using testing::RecordingWriter;
using testing::ScopedRunnerSettings;
using zorv::testing::eventually;

TEST(SessionRegistryTest, DuplicatesAndCancellation) {
  AgentFixture f;
  auto writer = std::make_shared<RecordingWriter>();
  Context conn;
  auto s = Session::newSession(*f.agent, writer, conn);
  auto first = s->register_("req_1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(s->register_("req_1"));
  s->cancel("req_1");
  EXPECT_TRUE(first->done());
  EXPECT_FALSE(s->register_("req_1")) << "still running until its task unregisters";
  s->unregister("req_1");
  EXPECT_TRUE(s->register_("req_1"));
  EXPECT_TRUE(s->register_(""));
  EXPECT_FALSE(s->register_(""));
  s->cancel("never-seen");
  EXPECT_TRUE(writer->sent().empty()) << "cancel never answers";
  auto later = s->register_("req_2");
  s->close();
  EXPECT_TRUE(later->done()) << "ending the session ends its requests";
}

TEST(SessionTest, BindingReplaysFinishedJobs) {
  AgentFixture f;
  // Records left by an earlier run: two ended, one still marked running.
  for (auto [id, status] : {std::pair{"job_a", "exited"}, {"job_b", "cancelled"}, {"job_c", "running"}}) {
    std::filesystem::create_directories(f.jobsDir() + "/" + id);
    std::ofstream(f.jobsDir() + "/" + id + "/record.json")
        << R"({"id":")" << id << R"(","workspace":{"id":"","name":""},"argv":["true"],"cwd":"","pid":1,"status":")"
        << status << R"(","started_at":"2026-01-01T00:00:00Z","stdout_bytes":0,"stderr_bytes":0})";
  }
  std::filesystem::create_directories(f.jobsDir() + "/no-record");
  std::ofstream(f.jobsDir() + "/plain-file") << "x";
  std::filesystem::create_directories(f.jobsDir() + "/bad");
  std::ofstream(f.jobsDir() + "/bad/record.json") << "{";
  f.build();

  auto writer = std::make_shared<RecordingWriter>();
  auto s = Session::newSession(*f.agent, writer, Context());
  auto sent = writer->sent();
  ASSERT_EQ(sent.size(), 3u);
  std::map<std::string, protocol::JobUpdate> updates;
  for (const auto& e : sent) {
    EXPECT_EQ(e.type, "job.update");
    EXPECT_EQ(e.request_id, "");
    auto u = protocol::decodePayload<protocol::JobUpdate>(e);
    EXPECT_TRUE(u.recovered);
    updates[u.record.id] = u;
  }
  EXPECT_EQ(updates["job_c"].record.status, "crashed");
  EXPECT_EQ(updates["job_c"].record.reason, "child-agent-restarted");
  EXPECT_EQ(updates["job_c"].record.exit_code, -1);
  EXPECT_TRUE(updates["job_c"].record.ended_at.has_value());
  EXPECT_EQ(f.agent->jobs().summaries().size(), 3u);
}

TEST(SessionTest, CloseStopsActiveControlSessionsOnce) {
  AgentFixture f;
  auto s = Session::newSession(*f.agent, std::make_shared<RecordingWriter>(), Context());
  protocol::ControlSessionRecord active;
  active.active = true;
  active.expires_at = Time::now() + std::chrono::hours(1);
  protocol::ControlSessionRecord stopped;
  stopped.active = false;
  stopped.stop_reason = "user";
  s->control().sessions = {{"ctrl_a", active}, {"ctrl_b", active}, {"ctrl_c", stopped}};
  auto result = s->cleanup("released");
  EXPECT_EQ(result.closed_control_sessions, 2);
  EXPECT_TRUE(result.termination_verified);
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(s->control().sessions["ctrl_a"].active);
  EXPECT_EQ(s->control().sessions["ctrl_a"].stop_reason, "agent disconnected");
  EXPECT_EQ(s->control().sessions["ctrl_a"].stopped_at, s->control().sessions["ctrl_b"].stopped_at);
  EXPECT_EQ(s->control().sessions["ctrl_c"].stop_reason, "user");
}

TEST(SessionTest, PushDirectoriesAndEvidence) {
  AgentFixture f;
  auto s = Session::newSession(*f.agent, std::make_shared<RecordingWriter>(), Context());
  EXPECT_TRUE(s->files().cleanupPushDirectories());
  std::filesystem::create_directories(f.dir / "push1/sub");
  s->files().push_dirs = {f.dir / "push1", f.dir / "gone"};
  EXPECT_TRUE(s->files().cleanupPushDirectories());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "push1"));
  EXPECT_TRUE(s->files().push_dirs.empty());

  s->evidence().recordUnverified({41, 42});
  auto result = s->cleanup("");
  EXPECT_FALSE(result.termination_verified);
  EXPECT_EQ(result.error, "remaining command process IDs: [41 42]");
  EXPECT_FALSE(s->commandCleanupReconciled()) << "npm-only evidence never reconciles";
}

// Job requests as the read loop hands them over, and what a "cancel" of a
// running one answers.
class JobRequestsTest : public ::testing::Test {
 protected:
  void TearDown() override { s->close(); }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    handleFleetEnvelope(*s, protocol::newRoutedEnvelope(type, request_id, "fleet_1", "parent_1", "client_1",
                                                                "session_1", payload));
  }
  void cancel(const std::string& request_id) { send("cancel", "req_cancel", Json{{"target_request_id", request_id}}); }
  // Starts a shell script as a job in the home directory; its id.
  std::string startJob(const std::string& script) {
    send("job.start", "req_start",
         Json{{"workspace", {{"id", ""}, {"name", ""}}}, {"argv", {"/bin/sh", "-c", script}}, {"cwd", ""}});
    return protocol::decodePayload<protocol::JobRecord>(writer->waitFor("job.record")).id;
  }
  // The types of the envelopes sent for a request, in order.
  std::vector<std::string> typesOf(const std::string& request_id) const {
    std::vector<std::string> types;
    for (const auto& e : writer->sent()) {
      if (e.request_id == request_id) types.push_back(e.type);
    }
    return types;
  }
  protocol::JobRecord waitEnded(const std::string& id) {
    protocol::JobRecord r;
    EXPECT_TRUE(eventually([&] {
      r = f.agent->jobs().inspect(id);
      return r.status != "running";
    }));
    return r;
  }

  // A job that ignores the interrupt lives until the test lets it end.
  ScopedRunnerSettings settings{std::chrono::minutes(2)};
  AgentFixture f;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<Session> s = Session::newSession(*f.agent, writer, Context());
};

TEST_F(JobRequestsTest, AFollowedLogStreamThatIsCancelledEndsWithLogsDone) {
  std::string id = startJob("echo one; exec sleep infinity");
  send("job.logs", "req_logs", Json{{"job_id", id}, {"follow", true}});
  ASSERT_TRUE(eventually([&] { return !typesOf("req_logs").empty(); }));
  cancel("req_logs");
  ASSERT_TRUE(eventually([&] { return typesOf("req_logs").back() != "job.log"; })) << "the stream went on";
  EXPECT_EQ(typesOf("req_logs"), (std::vector<std::string>{"job.log", "job.logs_done"}));
  EXPECT_EQ(f.agent->jobs().inspect(id).status, "running") << "the job outlives its log stream";
  EXPECT_EQ(f.agent->jobs().stop(Context(), id).status, "cancelled");
}

TEST_F(JobRequestsTest, ACancelledStopAnswersCanceledAndTheJobStillEnds) {
  const std::string release = f.dir / "release";
  std::string id = startJob("trap '' INT TERM; echo waiting; while [ ! -e '" + release + "' ]; do sleep 0.05; done");
  // Past the trap: the interrupt is ignored from here on.
  ASSERT_TRUE(eventually([&] { return f.agent->jobs().inspect(id).stdout_bytes > 0; }));
  send("job.stop", "req_stop", Json{{"job_id", id}});
  cancel("req_stop");
  ASSERT_TRUE(eventually([&] { return !typesOf("req_stop").empty(); })) << "the stop waited for the job";
  EXPECT_EQ(typesOf("req_stop"), std::vector<std::string>{"error"});
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(writer->waitFor("error")).message, "context canceled");
  EXPECT_EQ(f.agent->jobs().inspect(id).status, "running");

  zorv::testing::writeFile(release, "");
  protocol::JobRecord ended = waitEnded(id);
  EXPECT_EQ(ended.status, "cancelled") << "the stop still took effect";
  send("job.stop", "req_again", Json{{"job_id", id}});
  ASSERT_TRUE(eventually([&] { return !typesOf("req_again").empty(); }));
  EXPECT_EQ(typesOf("req_again"), std::vector<std::string>{"job.record"});
}

}  // namespace
}  // namespace zorv::agent
