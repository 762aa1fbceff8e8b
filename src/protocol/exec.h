// Payload records of the operations that run things on a client and move
// single files: remote commands, retained jobs, file reads, pushes and the npm
// cache probe. Wire rules as in protocol/inventory.h. Durations are integer
// milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "protocol/inventory.h"

namespace zorv::protocol {

// Largest file a "file.read" may return; also the limit used when a request
// gives none or an out-of-range one.
inline constexpr int64_t kFileReadMaxBytes = 256LL << 20;
// Largest piece of content in one "file.chunk" or "job.log".
inline constexpr int64_t kFileChunkMaxBytes = 64LL << 10;
inline constexpr int64_t kJobLogChunkMaxBytes = 64LL << 10;
// Largest file a "push.start" may deliver.
inline constexpr int64_t kPushMaxBytes = 16LL << 30;
// Most integrities one "npm.probe" may ask about.
inline constexpr size_t kNPMProbeMaxIntegrities = 1024;

// The sender of "exec.start" waits this long for the client's first answer,
// or the command's timeout when that is shorter; it then takes the outcome
// as unknown.
inline constexpr std::chrono::nanoseconds kExecAcknowledgeBound = std::chrono::seconds(30);

// Payload of "exec.start".
struct ExecStart {
  WorkspaceRef workspace;
  std::string command;
  std::string shell;
  std::string runtime;             // omitted when empty
  bool stdin_script = false;       // "stdin"; omitted when false
  Bytes stdin_data;                // omitted when empty
  std::string cwd;
  int64_t timeout_ms = 0;
  bool allow_absolute_cwd = false;  // omitted when false
  bool operator==(const ExecStart&) const = default;
};

// Payload of "exec.stdin"; both members omitted when empty.
struct ExecStdin {
  Bytes data;
  bool eof = false;
  bool operator==(const ExecStdin&) const = default;
};

// Payload of "exec.ready".
struct ExecReady {
  int64_t pid = 0;
  bool operator==(const ExecReady&) const = default;
};

// Payload of "exec.output".
struct ExecOutput {
  std::string stream;  // "stdout" or "stderr"
  Bytes data;
  bool operator==(const ExecOutput&) const = default;
};

// Payload of "exec.result" and "exec.receipt".
struct ExecResult {
  int64_t exit_code = 0;
  int64_t duration_ms = 0;
  bool cancelled = false;  // omitted when false
  bool timed_out = false;  // omitted when false
  std::string error;       // omitted when empty
  bool operator==(const ExecResult&) const = default;
};

// A command refused before any process of it existed, and only such a
// command, has a result of this shape: exit code -1, duration 0, an error,
// neither cancelled nor timed out. A receipt keeps no error text, so its
// shape alone says that nothing ran.
bool isRefusal(int64_t exit_code, int64_t duration_ms, bool cancelled, bool timed_out, bool has_error);
inline bool isRefusal(const ExecResult& r) {
  return isRefusal(r.exit_code, r.duration_ms, r.cancelled, r.timed_out, !r.error.empty());
}
// The result of a command refused before any process of it existed, for
// error (not empty).
ExecResult refusedResult(std::string error);
// The result of a command whose process existed, so it may have run: the
// duration in whole milliseconds, truncated, but 1 where 0 would read as a
// refusal.
ExecResult ranResult(int64_t exit_code, std::chrono::nanoseconds duration, bool cancelled, bool timed_out,
                     std::string error);

// Payload of "job.start".
struct JobStart {
  // Not on the wire: the claim the client agent starts the job under.
  std::string session_id;
  WorkspaceRef workspace;
  std::optional<std::vector<std::string>> argv;
  std::string cwd;
  int64_t timeout_ms = 0;           // omitted when 0
  bool allow_absolute_cwd = false;  // omitted when false
  bool operator==(const JobStart&) const = default;
};

// Payload of "job.stop" and "job.inspect".
struct JobRequest {
  std::string job_id;
  bool operator==(const JobRequest&) const = default;
};

// Payload of "job.logs".
struct JobLogs {
  std::string job_id;
  bool follow = false;  // omitted when false
  bool operator==(const JobLogs&) const = default;
};

// Payload of "job.log".
struct JobLog {
  std::string job_id;
  std::string stream;
  int64_t offset = 0;
  Bytes data;
  bool operator==(const JobLog&) const = default;
};

// Payload of "job.logs_done".
struct JobLogsDone {
  std::string job_id;
  bool operator==(const JobLogsDone&) const = default;
};

// One process of a job's tree as last observed.
struct ProcessInfo {
  int64_t pid = 0;
  int64_t ppid = 0;           // omitted when 0
  std::string command;        // omitted when empty
  int64_t creation_time = 0;  // omitted when 0 (always on macOS)
  uint64_t start_ticks = 0;   // clock ticks after boot; omitted when 0
  std::string boot_id;        // the boot of start_ticks; omitted when empty
  bool operator==(const ProcessInfo&) const = default;
};

// Payload of "job.record"; also the stored record of a retained job.
struct JobRecord {
  std::string id;
  std::string session_id;                  // omitted when empty
  std::optional<Time> cleanup_checked_at;  // omitted when absent
  WorkspaceRef workspace;
  std::optional<std::vector<std::string>> argv;
  std::string cwd;
  int64_t pid = 0;
  std::vector<ProcessInfo> process_tree;   // omitted when empty
  std::string status;
  Time started_at;
  std::optional<Time> ended_at;            // omitted when absent
  std::optional<int64_t> exit_code;        // omitted when absent; 0 is written
  std::string reason;                      // omitted when empty
  std::string error;                       // omitted when empty
  bool timed_out = false;                  // omitted when false
  bool cancelled = false;                  // omitted when false
  int64_t stdout_bytes = 0;
  int64_t stderr_bytes = 0;
  bool stdout_truncated = false;           // omitted when false
  bool stderr_truncated = false;           // omitted when false
  bool termination_verified = false;       // omitted when false
  std::vector<int64_t> remaining_pids;     // omitted when empty
  bool operator==(const JobRecord&) const = default;
};

// Payload of "job.update".
struct JobUpdate {
  JobRecord record;
  bool recovered = false;  // omitted when false
  bool operator==(const JobUpdate&) const = default;
};

// Payload of "file.read".
struct FileRead {
  WorkspaceRef workspace;
  std::string path;
  bool temporary = false;  // omitted when false
  int64_t max_bytes = 0;   // omitted when 0
  bool operator==(const FileRead&) const = default;
};

// The size limit a file read applies: max_bytes when it lies in
// 1..kFileReadMaxBytes, else kFileReadMaxBytes.
int64_t fileReadLimit(const FileRead& r);

// Payload of "file.meta"; also describes a screenshot artifact and, inline,
// a pushed file. The two times are always written (zero when unknown).
struct FileMeta {
  std::string id;    // omitted when empty
  std::string name;
  std::string path;  // omitted when empty
  int64_t size = 0;
  std::string sha256;
  Time created_at;
  Time expires_at;
  bool operator==(const FileMeta&) const = default;
};

// Payload of "file.chunk".
struct FileChunk {
  Bytes data;
  bool operator==(const FileChunk&) const = default;
};

// Payload of "file.result".
struct FileResult {
  int64_t size = 0;
  std::string sha256;
  std::string error;  // omitted when empty
  bool operator==(const FileResult&) const = default;
};

// Payload of "push.start".
struct PushStart {
  std::string artifact_path;
  std::string name;
  int64_t size = 0;
  std::string sha256;
  bool npm_cache = false;  // omitted when false
  std::string npm;         // omitted when empty
  bool operator==(const PushStart&) const = default;
};

// Payload of "push.result": the delivered file's metadata members at the top
// level, then the two of its own.
struct PushResult : FileMeta {
  bool cached = false;  // omitted when false
  std::string error;    // omitted when empty
  bool operator==(const PushResult&) const = default;
};

// Payload of "npm.probe".
struct NPMProbe {
  std::string npm;  // omitted when empty
  std::optional<std::vector<std::string>> integrities;
  bool operator==(const NPMProbe&) const = default;
};

// Payload of "npm.probe.result".
struct NPMProbeResult {
  std::optional<std::vector<std::string>> missing;
  bool operator==(const NPMProbeResult&) const = default;
};

void to_json(Json& j, const ExecStart& v);
void from_json(const Json& j, ExecStart& v);
void to_json(Json& j, const ExecStdin& v);
void from_json(const Json& j, ExecStdin& v);
void to_json(Json& j, const ExecReady& v);
void from_json(const Json& j, ExecReady& v);
void to_json(Json& j, const ExecOutput& v);
void from_json(const Json& j, ExecOutput& v);
void to_json(Json& j, const ExecResult& v);
void from_json(const Json& j, ExecResult& v);
void to_json(Json& j, const JobStart& v);
void from_json(const Json& j, JobStart& v);
void to_json(Json& j, const JobRequest& v);
void from_json(const Json& j, JobRequest& v);
void to_json(Json& j, const JobLogs& v);
void from_json(const Json& j, JobLogs& v);
void to_json(Json& j, const JobLog& v);
void from_json(const Json& j, JobLog& v);
void to_json(Json& j, const JobLogsDone& v);
void from_json(const Json& j, JobLogsDone& v);
void to_json(Json& j, const ProcessInfo& v);
void from_json(const Json& j, ProcessInfo& v);
void to_json(Json& j, const JobRecord& v);
void from_json(const Json& j, JobRecord& v);
void to_json(Json& j, const JobUpdate& v);
void from_json(const Json& j, JobUpdate& v);
void to_json(Json& j, const FileRead& v);
void from_json(const Json& j, FileRead& v);
void to_json(Json& j, const FileMeta& v);
void from_json(const Json& j, FileMeta& v);
void to_json(Json& j, const FileChunk& v);
void from_json(const Json& j, FileChunk& v);
void to_json(Json& j, const FileResult& v);
void from_json(const Json& j, FileResult& v);
void to_json(Json& j, const PushStart& v);
void from_json(const Json& j, PushStart& v);
void to_json(Json& j, const PushResult& v);
void from_json(const Json& j, PushResult& v);
void to_json(Json& j, const NPMProbe& v);
void from_json(const Json& j, NPMProbe& v);
void to_json(Json& j, const NPMProbeResult& v);
void from_json(const Json& j, NPMProbeResult& v);

}  // namespace zorv::protocol
