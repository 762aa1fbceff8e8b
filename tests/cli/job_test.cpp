// `zorv job` against a scripted daemon: what each command sends, where it
// sends it (the saved job route), how records and logs are shown, and the
// local cleanup report of a saved record.
#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/job.h"
#include "cli/testing.h"
#include "cli/fake_daemon.h"
#include "fleetstate/runtime.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;
using zorv::testing::TestRequest;

// A reply envelope as the daemon relays it from the client.
std::string reply(const std::string& type, const std::string& payload) {
  return R"({"version":12,"type":")" + type +
         R"(","client_id":"client_9","session_id":"session_7","request_id":"req_1","payload":)" + payload + "}\n";
}

const std::string kRunning =
    R"({"id":"job_abc","workspace":{"id":"","name":""},"argv":["sleep","9"],"cwd":".","pid":321,"status":"running","started_at":"2026-01-02T03:04:05.678Z","stdout_bytes":5,"stderr_bytes":0})";
const std::string kFinished =
    R"({"id":"job_abc","workspace":{"id":"","name":""},"argv":["sleep","9"],"cwd":".","pid":321,)"
    R"("process_tree":[{"pid":321,"ppid":1,"command":"sleep 9"},{"pid":322,"ppid":321,"command":"sh"}],)"
    R"("status":"cancelled","started_at":"2026-01-02T03:04:05Z","ended_at":"2026-01-02T03:05:00.5Z","exit_code":-1,)"
    R"("reason":"cancelled","error":"context canceled","cancelled":true,"stdout_bytes":12,"stderr_bytes":3,)"
    R"("remaining_pids":[812,813]})";

// Local times print in UTC here.
struct UTCZone {
  ScopedEnv tz{"TZ", "UTC"};
  UTCZone() { ::tzset(); }
  ~UTCZone() { ::tzset(); }
};

TEST(Job, StartSendsTheArgvAndSavesTheRoute) {
  FakeDaemon d([](const TestRequest&) { return eventStream(reply("job.record", kRunning)); });
  auto r = runRoot({"job", "start", "box", "--timeout", "1500ms", "--", "npm", "run", "start", "--", "--port", "3000"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Started job_abc (PID 321) on client_9 in session session_7.\n");
  auto reqs = d.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/v12/control/operation");
  Json op = parseJson(reqs[0].body);
  EXPECT_EQ(op["client"], "box");
  EXPECT_EQ(op["type"], "job.start");
  EXPECT_EQ(op["terminal_types"], Json::array({"job.record"}));
  EXPECT_EQ(dumpJson(op["payload"]),
            R"({"workspace":{"id":"","name":""},"argv":["npm","run","start","--","--port","3000"],"cwd":".","timeout_ms":1500})");
  // The route names the client's id, not the name that was typed.
  auto route = fleetstate::loadJobRoute("job_abc");
  EXPECT_EQ(route.client_id, "client_9");
  EXPECT_FALSE(route.saved_at.isZero());

  struct Case {
    std::vector<std::string> flags;
    std::string payload;
  } cases[] = {
      {{"--timeout", "999us"}, R"({"workspace":{"id":"","name":""},"argv":["true"],"cwd":"."})"},
      {{"--cwd", "/srv/app"}, R"({"workspace":{"id":"","name":""},"argv":["true"],"cwd":"/srv/app","allow_absolute_cwd":true})"},
      {{"--cwd", "sub"}, R"({"workspace":{"id":"","name":""},"argv":["true"],"cwd":"sub"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"job", "start", "box"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", "true"});
    ASSERT_EQ(runRoot(args).code, 0);
    EXPECT_EQ(dumpJson(parseJson(d.server.requests().back().body)["payload"]), c.payload) << c.flags[1];
  }
}

TEST(Job, StartJSONEchoesTheStreamAndStillSavesTheRoute) {
  std::string body = event("exec.ready", "{}") + reply("job.record", kRunning);
  FakeDaemon d([&](const TestRequest&) { return eventStream(body); });
  auto r = runRoot({"--json", "job", "start", "box", "--", "sleep", "9"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, body);
  EXPECT_EQ(fleetstate::loadJobRoute("job_abc").client_id, "client_9");

  // A record without a client id cannot be routed later.
  FakeDaemon bare([](const TestRequest&) { return eventStream(event("job.record", kRunning)); });
  auto incomplete = runRoot({"job", "start", "box", "--", "sleep", "9"});
  EXPECT_EQ(incomplete.code, 1);
  EXPECT_EQ(incomplete.err, "error: job route is incomplete\n");
}

TEST(Job, InspectAndStopFollowTheRouteUnlessAClientIsGiven) {
  UTCZone utc;
  FakeDaemon d([](const TestRequest& req) {
    return eventStream(reply("job.record", parseJson(req.body)["type"] == "job.stop" ? kFinished : kRunning));
  });
  auto unknown = runRoot({"job", "inspect", "job_abc"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error: job \"job_abc\" is not known to this parent; start it here or pass a client\n");
  EXPECT_EQ(d.server.requestCount(), 0u);

  fleetstate::saveJobRoute({"job_abc", "client_9", Time()});
  auto running = runRoot({"job", "inspect", "job_abc"});
  ASSERT_EQ(running.code, 0) << running.err;
  EXPECT_EQ(running.out,
            "Job: job_abc\nStatus: running ()\nPID: 321\nStarted: 2026-01-02T03:04:05Z\nEnded: -\nExit: -\n"
            "Logs: stdout=5 stderr=0\nTermination verified: false\n");
  Json op = parseJson(d.server.requests().back().body);
  EXPECT_EQ(op["client"], "client_9");
  EXPECT_EQ(dumpJson(op["payload"]), R"({"job_id":"job_abc"})");

  auto stopped = runRoot({"job", "stop", "--client", "box", "job_abc"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out,
            "Job: job_abc\nStatus: cancelled (cancelled)\nPID: 321\nStarted: 2026-01-02T03:04:05Z\n"
            "Ended: 2026-01-02T03:05:00Z\nExit: -1\nLogs: stdout=12 stderr=3\nTermination verified: false\n"
            "Process tree:\n  321 <- 1  sleep 9\n  322 <- 321  sh\nError: context canceled\n"
            "Remaining PIDs: [812 813]\n");
  op = parseJson(d.server.requests().back().body);
  EXPECT_EQ(op["client"], "box");
  EXPECT_EQ(op["type"], "job.stop");

  // --client needs no route.
  auto json = runRoot({"--json", "job", "inspect", "--client", "box", "job_other"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, reply("job.record", kRunning));
}

// A log cut at its cap is marked in the text record, as the JSON record
// marks it.
TEST(Job, RecordMarksTruncatedLogs) {
  UTCZone utc;
  struct Case {
    bool out_cut, err_cut;
    std::string line;
  } cases[] = {
      {false, false, "Logs: stdout=67108864 stderr=3\n"},
      {true, false, "Logs: stdout=67108864 (truncated) stderr=3\n"},
      {true, true, "Logs: stdout=67108864 (truncated) stderr=3 (truncated)\n"},
  };
  for (const auto& c : cases) {
    auto r = decodeJson<protocol::JobRecord>(kFinished, "JobRecord");
    r.stdout_bytes = 67108864;
    r.stdout_truncated = c.out_cut;
    r.stderr_truncated = c.err_cut;
    std::ostringstream out;
    printJobRecord(out, r);
    EXPECT_NE(out.str().find("Exit: -1\n" + c.line + "Termination verified: false\n"), std::string::npos) << out.str();
  }
}

TEST(Job, LogsSplitTheStreams) {
  std::string body = reply("job.log", R"({"job_id":"job_abc","stream":"stdout","offset":0,"data":"YQo="})") +
                     reply("job.log", R"({"job_id":"job_abc","stream":"stderr","offset":0,"data":"ZXJyCg=="})") +
                     reply("job.log", R"({"job_id":"job_abc","stream":"other","offset":2,"data":"Ygo="})") +
                     reply("job.logs_done", R"({"job_id":"job_abc"})");
  FakeDaemon d([&](const TestRequest&) { return eventStream(body); });
  auto text = runRoot({"job", "logs", "-f", "--client", "box", "job_abc"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "a\nb\n");
  EXPECT_EQ(text.err, "err\n");
  Json op = parseJson(d.server.requests().back().body);
  EXPECT_EQ(op["type"], "job.logs");
  EXPECT_EQ(op["terminal_types"], Json::array({"job.logs_done"}));
  EXPECT_EQ(dumpJson(op["payload"]), R"({"job_id":"job_abc","follow":true})");

  auto json = runRoot({"--json", "job", "logs", "--client", "box", "job_abc"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, body);
  EXPECT_EQ(dumpJson(parseJson(d.server.requests().back().body)["payload"]), R"({"job_id":"job_abc"})");
}

TEST(Job, ClientErrorsEndTheCommandWithTheirMessage) {
  const std::vector<std::string> messages = {"job command is required", "maximum of 4 concurrent commands reached",
                                             "job manager is reconnecting", "job \"job_x\" was not found"};
  for (const auto& message : messages) {
    std::string body = reply("error", dumpJson(Json{{"message", message}}));
    FakeDaemon d([&](const TestRequest&) { return eventStream(body); });
    for (const auto& args : std::vector<std::vector<std::string>>{{"job", "start", "box", "--", "x"},
                                                                  {"job", "inspect", "--client", "box", "job_x"},
                                                                  {"job", "stop", "--client", "box", "job_x"},
                                                                  {"job", "logs", "--client", "box", "job_x"}}) {
      auto text = runRoot(args);
      EXPECT_EQ(text.code, 1) << args[1] << ": " << message;
      EXPECT_EQ(text.err, "error: " + message + "\n") << args[1];
      std::vector<std::string> json_args{"--json"};
      json_args.insert(json_args.end(), args.begin(), args.end());
      auto json = runRoot(json_args);
      EXPECT_EQ(json.code, 1) << args[1];
      EXPECT_EQ(json.out, body) << args[1] << ": the error is echoed first";
      EXPECT_EQ(json.err, dumpJson(Json{{"error", message}, {"type", "error"}}) + "\n") << args[1];
    }
  }
  // A stream the daemon ends before its terminal envelope.
  FakeDaemon cut([](const TestRequest&) {
    return eventStream(reply("job.log", R"({"job_id":"j","stream":"stdout","offset":0,"data":""})"));
  });
  auto r = runRoot({"job", "logs", "--client", "box", "job_x", "-f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: the connection to the parent daemon ended (the daemon stopped or restarted); run `zorv job logs "
            "job_x --client box --follow` again\n");
}

// --- cleanup report ---------------------------------------------------------

protocol::JobRecord record(const std::string& json) {
  return decodeJson<protocol::JobRecord>(json, "JobRecord");
}

TEST(JobCleanupReport, ReadsOneRecordBareOrInAnEnvelope) {
  const std::string bare = R"({"id":"job_abc","status":"exited","pid":5,"started_at":"2026-01-02T03:04:05Z"})";
  std::string padded = bare + std::string(kMaxCleanupRecord - bare.size(), ' ');
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: accepted
  } cases[] = {
      {"bare record", bare, ""},
      {"envelope", R"({"version":12,"type":"job.record","payload":)" + bare + "}", ""},
      {"exactly 2 MiB", padded, ""},
      {"one byte more", padded + " ", "local job record exceeds 2 MiB limit"},
      {"two NDJSON lines", bare + "\n" + bare + "\n", "expected one JSON job record or job.record envelope"},
      {"not JSON", "{", "expected one JSON job record or job.record envelope"},
      {"an array", "[]", "expected one JSON job record or job.record envelope"},
      {"other envelope", R"({"type":"job.log","payload":{}})", "expected a job.record envelope"},
      {"envelope without payload", R"({"type":"job.record"})", "expected one retained job record with a valid job ID"},
      {"null", "null", "expected one retained job record with a valid job ID"},
      {"bad id", R"({"id":"job_a b"})", "expected one retained job record with a valid job ID"},
      {"wrong key type", R"({"id":"job_abc","pid":"5"})", "expected one retained job record with a valid job ID"},
  };
  for (const auto& c : cases) {
    StringReader in(c.input);
    if (c.error.empty()) {
      EXPECT_EQ(readCleanupRecord(in).id, "job_abc") << c.name;
    } else {
      EXPECT_EQ(zorv::testing::message([&] { readCleanupRecord(in); }), c.error) << c.name;
    }
  }
}

TEST(JobCleanupReport, AssessmentsAndWarnings) {
  // started_at 2026-01-02T03:04:05Z is 1767323045 s after the epoch.
  const std::string start = R"("started_at":"2026-01-02T03:04:05Z")";
  const std::string at = "1767323044000000000";  // exactly 1 s before the start
  struct Case {
    std::string name;
    std::string record;
    std::string summary;
  } cases[] = {
      {"no evidence at all", R"({"id":"job_a"})",
       R"({"type":"job.cleanup_report","job_id":"job_a","recorded_termination_verified":false,"assessment":"unverified","processes":[],"warnings":["job_start_time_missing","process_tree_missing"],"next_action":"Preserve quarantine and request owner review. This local record does not establish current session cleanup or permission to claim."})"},
      {"verified, pid 0 remaining is contradictory",
       R"({"id":"job_a","session_id":"session_s1",)" + start +
           R"(,"ended_at":"2026-01-02T03:05:00.250Z","process_tree":[{"pid":7,"creation_time":)" + at +
           R"(}],"termination_verified":true,"remaining_pids":[0]})",
       R"({"type":"job.cleanup_report","job_id":"job_a","session_id":"session_s1","started_at_utc":"2026-01-02T03:04:05Z","ended_at_utc":"2026-01-02T03:05:00.25Z","recorded_termination_verified":true,"assessment":"contradictory_record","processes":[{"pid":7,"recorded_remaining":false,"recorded_creation_times_utc":["2026-01-02T03:04:04Z"]}],"warnings":["verified_record_also_lists_remaining_pids"],"next_action":"Preserve quarantine and request owner review of contradictory recorded evidence. Do not infer cleanup or claim eligibility."})"},
      {"verified, clean; odd session id left out",
       R"({"id":"job_a","session_id":"session_)" + std::string(65, 'x') + R"(",)" + start +
           R"(,"pid":7,"process_tree":[{"pid":7,"creation_time":)" + at + R"(},{"pid":7,"creation_time":)" + at +
           R"(}],"termination_verified":true})",
       R"({"type":"job.cleanup_report","job_id":"job_a","started_at_utc":"2026-01-02T03:04:05Z","recorded_termination_verified":true,"assessment":"record_claims_verified","processes":[{"pid":7,"recorded_remaining":false,"recorded_creation_times_utc":["2026-01-02T03:04:04Z"]}],"next_action":"Check authoritative session release status before more client work. This local record alone does not prove live cleanup or authorize clearing quarantine."})"},
      {"times with an offset are reported in UTC",
       R"({"id":"job_a","started_at":"2026-01-02T05:04:05+02:00","ended_at":"2026-01-01T22:05:00.5-05:00",)"
       R"("cleanup_checked_at":"2026-01-02T03:06:00+00:00","termination_verified":true})",
       R"({"type":"job.cleanup_report","job_id":"job_a","started_at_utc":"2026-01-02T03:04:05Z","ended_at_utc":"2026-01-02T03:05:00.5Z","cleanup_checked_at_utc":"2026-01-02T03:06:00Z","recorded_termination_verified":true,"assessment":"record_claims_verified","processes":[],"warnings":["process_tree_missing"],"next_action":"Check authoritative session release status before more client work. This local record alone does not prove live cleanup or authorize clearing quarantine."})"},
      {"per-process evidence",
       R"({"id":"job_a",)" + start +
           R"(,"pid":3,"process_tree":[{"pid":9,"creation_time":1767323043999999999},{"pid":9,"creation_time":1767323050000000000},{"pid":4},{"pid":-2}],"remaining_pids":[11,4]})",
       R"({"type":"job.cleanup_report","job_id":"job_a","started_at_utc":"2026-01-02T03:04:05Z","recorded_termination_verified":false,"assessment":"unverified","processes":[{"pid":3,"recorded_remaining":false,"warnings":["creation_time_missing"]},{"pid":4,"recorded_remaining":true,"warnings":["creation_time_missing"]},{"pid":9,"recorded_remaining":false,"recorded_creation_times_utc":["2026-01-02T03:04:03.999999999Z","2026-01-02T03:04:10Z"],"warnings":["conflicting_recorded_incarnations","creation_predates_job_window"]},{"pid":11,"recorded_remaining":true,"warnings":["creation_time_missing"]}],"next_action":"Preserve quarantine and request owner review. This local record does not establish current session cleanup or permission to claim."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpJson(toJsonValue(summarizeJobCleanup(record(c.record)))), c.summary) << c.name;
  }
}

TEST(JobCleanupReport, CommandReadsARegularFileOrStandardInput) {
  TempDir dir;
  const std::string rec =
      R"({"id":"job_a","started_at":"2026-01-02T03:04:05.25Z","pid":7,"process_tree":[{"pid":7,"creation_time":1767323045500000000}],"remaining_pids":[7]})";
  std::string path = dir.path() + "/record.json";
  std::ofstream(path) << rec;
  auto text = runRoot({"job", "cleanup-report", path});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Job: job_a\nAssessment: unverified (recorded evidence only)\n"
            "Started UTC: 2026-01-02 03:04:05.25 +0000 UTC\nEnded UTC: <nil>\nCleanup checked UTC: <nil>\n"
            "PID 7: recorded_remaining=true created_utc=[2026-01-02 03:04:05.5 +0000 UTC] warnings=[]\n"
            "Warnings: []\nNext: Preserve quarantine and request owner review. This local record does not establish "
            "current session cleanup or permission to claim.\n");
  auto json =
      runRoot({"--json", "job", "cleanup-report", "-"}, R"({"version":12,"type":"job.record","payload":)" + rec + "}\n");
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, toJsonValue(summarizeJobCleanup(record(rec))).dump(2) + "\n");
  EXPECT_NE(json.out.find("\n  \"processes\": [\n"), std::string::npos) << "indented, not compact";

  std::filesystem::create_symlink(path, dir.path() + "/link.json");
  for (const std::string& bad : {dir.path() + "/link.json", dir.path(), dir.path() + "/missing.json"}) {
    auto r = runRoot({"job", "cleanup-report", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "error: local job record must be a regular file\n") << bad;
  }
  auto many = runRoot({"job", "cleanup-report", path, path});
  EXPECT_EQ(many.code, 1);
}

}  // namespace
}  // namespace zorv::cli
