#include "protocol/exec.h"

#include <gtest/gtest.h>

#include "protocol/golden.h"

namespace zorv::protocol {
namespace {

using testing::decodeAs;
using testing::decodeError;
using testing::expectGolden;

const Time kStart = Time::fromUnix(1781000000);  // 2026-06-09T10:13:20Z

TEST(ExecRecordsTest, Commands) {
  ExecStart s;
  s.command = "make test";
  s.shell = "auto";
  s.cwd = ".";
  expectGolden(s, R"({"workspace":{"id":"","name":""},"command":"make test","shell":"auto","cwd":".","timeout_ms":0})");
  s.workspace = {"r1", "app", "", ""};
  s.command = "";
  s.shell = "sh";
  s.runtime = "node";
  s.stdin_script = true;
  s.stdin_data.data = std::string("console.log(1)\n\0\xff", 17);
  s.cwd = "/tmp";
  s.timeout_ms = 30000;
  s.allow_absolute_cwd = true;
  expectGolden(s, R"({"workspace":{"id":"r1","name":"app"},"command":"","shell":"sh","runtime":"node","stdin":true,)"
                  R"("stdin_data":"Y29uc29sZS5sb2coMSkKAP8=","cwd":"/tmp","timeout_ms":30000,"allow_absolute_cwd":true})");

  // Empty data with eof only closes standard input.
  expectGolden(ExecStdin{{}, true}, R"({"eof":true})");
  expectGolden(ExecStdin{{"ab"}, false}, R"({"data":"YWI="})");
  expectGolden(ExecReady{4242}, R"({"pid":4242})");
  expectGolden(ExecOutput{"stderr", {"oops\n"}}, R"({"stream":"stderr","data":"b29wcwo="})");
  expectGolden(ExecOutput{"stdout", {}}, R"({"stream":"stdout","data":""})");
  EXPECT_EQ(decodeAs<ExecOutput>("exec.output", R"({"stream":"stdout","data":null})"), (ExecOutput{"stdout", {}}));

  expectGolden(ExecResult{}, R"({"exit_code":0,"duration_ms":0})");
  expectGolden(ExecResult{-1, 1500, true, true, "context canceled"},
               R"({"exit_code":-1,"duration_ms":1500,"cancelled":true,"timed_out":true,"error":"context canceled"})");
}

// A receipt keeps no error text, so only a command refused before any of
// its processes existed may have the refusal's shape; a command that had a
// process never has it, however fast it failed.
TEST(ExecRecordsTest, OnlyARefusalHasTheRefusalsShape) {
  using namespace std::chrono_literals;
  const ExecResult refused = refusedResult("maximum of 4 concurrent commands reached");
  EXPECT_EQ(refused, (ExecResult{-1, 0, false, false, "maximum of 4 concurrent commands reached"}));
  EXPECT_TRUE(isRefusal(refused));
  struct Case {
    const char* name;
    std::int64_t exit_code;
    std::chrono::nanoseconds duration;
    bool cancelled, timed_out;
    std::string error;
    std::int64_t duration_ms;
  } cases[] = {
      {"failed at once", -1, 400us, false, false, "start sh: cannot make a thread", 1},
      {"agent restarted", -1, 0ns, true, false, "client agent restarted", 0},
      {"ended by a signal at once", -1, 0ns, false, false, "", 0},
      {"exited at once", 0, 999us, false, false, "", 0},
      {"failed after a while", -1, 2500ms, false, false, "waiting failed", 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecResult r = ranResult(c.exit_code, c.duration, c.cancelled, c.timed_out, c.error);
    EXPECT_FALSE(isRefusal(r));
    EXPECT_EQ(r, (ExecResult{c.exit_code, c.duration_ms, c.cancelled, c.timed_out, c.error}));
  }
}

TEST(ExecRecordsTest, JobRequests) {
  JobStart s;
  s.session_id = "session_1";  // memory only
  s.argv = std::vector<std::string>{"sleep", "60"};
  s.cwd = "";
  EXPECT_EQ(dumpJson(toJsonValue(s)), R"({"workspace":{"id":"","name":""},"argv":["sleep","60"],"cwd":""})");
  auto d = decodeAs<JobStart>("job.start", R"({"session_id":"session_x","argv":null,"timeout_ms":5,"allow_absolute_cwd":true})");
  EXPECT_EQ(d.session_id, "");
  EXPECT_FALSE(d.argv);
  EXPECT_EQ(d.timeout_ms, 5);
  EXPECT_TRUE(d.allow_absolute_cwd);
  EXPECT_EQ(dumpJson(toJsonValue(d)),
            R"({"workspace":{"id":"","name":""},"argv":null,"cwd":"","timeout_ms":5,"allow_absolute_cwd":true})");

  expectGolden(JobRequest{"job_1"}, R"({"job_id":"job_1"})");
  expectGolden(JobLogs{"job_1", false}, R"({"job_id":"job_1"})");
  expectGolden(JobLogs{"job_1", true}, R"({"job_id":"job_1","follow":true})");
  expectGolden(JobLog{"job_1", "stdout", 65536, {"x"}}, R"({"job_id":"job_1","stream":"stdout","offset":65536,"data":"eA=="})");
  expectGolden(JobLogsDone{"job_1"}, R"({"job_id":"job_1"})");
}

TEST(ExecRecordsTest, JobRecords) {
  JobRecord r;
  r.id = "job_ab";
  r.argv = std::vector<std::string>{"sleep", "60"};
  r.cwd = "/home/u";
  r.pid = 100;
  r.status = "running";
  r.started_at = kStart;
  r.stdout_bytes = 3;
  // Running: no exit code, no end time, no processes observed yet.
  expectGolden(r, R"({"id":"job_ab","workspace":{"id":"","name":""},"argv":["sleep","60"],"cwd":"/home/u","pid":100,)"
                  R"("status":"running","started_at":"2026-06-09T10:13:20Z","stdout_bytes":3,"stderr_bytes":0})");

  r.session_id = "session_1";
  r.cleanup_checked_at = kStart + std::chrono::seconds(5);
  r.process_tree = {{100, 1, "sleep 60", 0, 0, ""}, {101, 100, "", 1234567, 4242, "boot-1"}};
  r.status = "exited";
  r.ended_at = kStart + std::chrono::milliseconds(2500);
  r.exit_code = 0;
  r.reason = "exit";
  r.termination_verified = true;
  JobUpdate u{r, true};
  expectGolden(u, R"({"record":{"id":"job_ab","session_id":"session_1","cleanup_checked_at":"2026-06-09T10:13:25Z",)"
                  R"("workspace":{"id":"","name":""},"argv":["sleep","60"],"cwd":"/home/u","pid":100,)"
                  R"("process_tree":[{"pid":100,"ppid":1,"command":"sleep 60"},{"pid":101,"ppid":100,"creation_time":1234567,)"
                  R"("start_ticks":4242,"boot_id":"boot-1"}],)"
                  R"("status":"exited","started_at":"2026-06-09T10:13:20Z","ended_at":"2026-06-09T10:13:22.5Z","exit_code":0,)"
                  R"("reason":"exit","stdout_bytes":3,"stderr_bytes":0,"termination_verified":true},"recovered":true})");

  JobRecord c;
  c.id = "job_c";
  c.status = "crashed";
  c.exit_code = -1;
  c.reason = "child-agent-restarted";
  c.error = "child agent exited while the job was running";
  c.timed_out = true;
  c.cancelled = true;
  c.stdout_truncated = true;
  c.stderr_truncated = true;
  c.remaining_pids = {7, 9};
  expectGolden(c, R"({"id":"job_c","workspace":{"id":"","name":""},"argv":null,"cwd":"","pid":0,"status":"crashed",)"
                  R"("started_at":"0001-01-01T00:00:00Z","exit_code":-1,"reason":"child-agent-restarted",)"
                  R"("error":"child agent exited while the job was running","timed_out":true,"cancelled":true,)"
                  R"("stdout_bytes":0,"stderr_bytes":0,"stdout_truncated":true,"stderr_truncated":true,)"
                  R"("remaining_pids":[7,9]})");
  expectGolden(JobUpdate{}, R"({"record":{"id":"","workspace":{"id":"","name":""},"argv":null,"cwd":"","pid":0,)"
                            R"("status":"","started_at":"0001-01-01T00:00:00Z","stdout_bytes":0,"stderr_bytes":0}})");
}

TEST(ExecRecordsTest, FileRecords) {
  FileRead r{{"r1", "app", "", ""}, "src/main.cpp", false, 0};
  expectGolden(r, R"({"workspace":{"id":"r1","name":"app"},"path":"src/main.cpp"})");
  expectGolden(FileRead{{}, "art_1", true, 1024},
               R"({"workspace":{"id":"","name":""},"path":"art_1","temporary":true,"max_bytes":1024})");
  struct Limit {
    int64_t given, used;
  } limits[] = {{0, kFileReadMaxBytes}, {-5, kFileReadMaxBytes}, {1, 1}, {kFileReadMaxBytes, kFileReadMaxBytes},
                {kFileReadMaxBytes + 1, kFileReadMaxBytes}};
  for (const auto& l : limits) {
    r.max_bytes = l.given;
    EXPECT_EQ(fileReadLimit(r), l.used) << l.given;
  }
  EXPECT_EQ(kFileReadMaxBytes, 268435456);

  FileMeta m;
  m.name = "a.txt";
  m.size = 5;
  m.sha256 = "abc";
  // Both times are written even when unknown.
  expectGolden(m, R"({"name":"a.txt","size":5,"sha256":"abc","created_at":"0001-01-01T00:00:00Z",)"
                  R"("expires_at":"0001-01-01T00:00:00Z"})");
  m.id = "art_1";
  m.path = "/v12/artifacts/art_1";
  m.created_at = kStart;
  expectGolden(m, R"({"id":"art_1","name":"a.txt","path":"/v12/artifacts/art_1","size":5,"sha256":"abc",)"
                  R"("created_at":"2026-06-09T10:13:20Z","expires_at":"0001-01-01T00:00:00Z"})");

  expectGolden(FileChunk{{"\x01\x02\x03"}}, R"({"data":"AQID"})");
  expectGolden(FileResult{5, "abc", ""}, R"({"size":5,"sha256":"abc"})");
  expectGolden(FileResult{0, "", "file is 300 bytes; request limit is 100"},
               R"({"size":0,"sha256":"","error":"file is 300 bytes; request limit is 100"})");
}

TEST(ExecRecordsTest, PushAndNpm) {
  PushStart p{"/v12/artifacts/art_2", "pkg.tgz", 10, "def", false, ""};
  expectGolden(p, R"({"artifact_path":"/v12/artifacts/art_2","name":"pkg.tgz","size":10,"sha256":"def"})");
  p.npm_cache = true;
  p.npm = "/usr/bin/npm";
  expectGolden(p, R"({"artifact_path":"/v12/artifacts/art_2","name":"pkg.tgz","size":10,"sha256":"def",)"
                  R"("npm_cache":true,"npm":"/usr/bin/npm"})");

  PushResult r;
  r.name = "pkg.tgz";
  r.path = "/tmp/zorv-push/pkg.tgz";
  r.size = 10;
  r.sha256 = "def";
  // The file's members sit at the top level; no "cached" when not imported.
  expectGolden(r, R"({"name":"pkg.tgz","path":"/tmp/zorv-push/pkg.tgz","size":10,"sha256":"def",)"
                  R"("created_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"})");
  r.id = "art_2";
  r.cached = true;
  r.error = "npm failed";
  expectGolden(r, R"({"id":"art_2","name":"pkg.tgz","path":"/tmp/zorv-push/pkg.tgz","size":10,"sha256":"def",)"
                  R"("created_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z","cached":true,)"
                  R"("error":"npm failed"})");

  expectGolden(NPMProbe{}, R"({"integrities":null})");
  expectGolden(NPMProbe{"npm", std::vector<std::string>{"sha512-a"}}, R"({"npm":"npm","integrities":["sha512-a"]})");
  expectGolden(NPMProbeResult{}, R"({"missing":null})");
  expectGolden(NPMProbeResult{std::vector<std::string>{}}, R"({"missing":[]})");
}

TEST(ExecRecordsTest, WrongTypesAndBadBytes) {
  struct Case {
    std::string message, actual;
  } cases[] = {
      {"decode exec.start payload: ExecStart.stdin_data: illegal base64 data at input byte 0",
       decodeError<ExecStart>("exec.start", R"({"stdin_data":"*"})")},
      {"decode exec.start payload: ExecStart.timeout_ms: expected an integer, got string",
       decodeError<ExecStart>("exec.start", R"({"timeout_ms":"30s"})")},
      {"decode exec.output payload: ExecOutput.data: expected a base64 string, got array",
       decodeError<ExecOutput>("exec.output", R"({"data":[1,2]})")},
      {"decode job.record payload: JobRecord.exit_code: expected an integer, got boolean",
       decodeError<JobRecord>("job.record", R"({"exit_code":false})")},
      {"decode job.record payload: JobRecord.argv[1]: expected a string, got number",
       decodeError<JobRecord>("job.record", R"({"argv":["a",1]})")},
      {"decode job.record payload: JobRecord.started_at: expected a time string, got number",
       decodeError<JobRecord>("job.record", R"({"started_at":0})")},
      {"decode push.result payload: PushResult.cached: expected a boolean, got string",
       decodeError<PushResult>("push.result", R"({"name":"x","cached":"yes"})")},
      {"decode push.result payload: FileMeta.size: expected an integer, got string",
       decodeError<PushResult>("push.result", R"({"size":"10"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.message);

  auto r = decodeAs<JobRecord>("job.record", R"({"id":"job_1","exit_code":0,"ended_at":null,"later":1})");
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 0);
  EXPECT_FALSE(r.ended_at);
}

}  // namespace
}  // namespace zorv::protocol
