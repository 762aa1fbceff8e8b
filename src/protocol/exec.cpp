#include "protocol/exec.h"

namespace zorv::protocol {

void to_json(Json& j, const ExecStart& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "command", v.command);
  put(j, "shell", v.shell);
  putOmitempty(j, "runtime", v.runtime);
  putOmitempty(j, "stdin", v.stdin_script);
  putOmitempty(j, "stdin_data", v.stdin_data);
  put(j, "cwd", v.cwd);
  put(j, "timeout_ms", v.timeout_ms);
  putOmitempty(j, "allow_absolute_cwd", v.allow_absolute_cwd);
}

void from_json(const Json& j, ExecStart& v) {
  JsonReader(j, "ExecStart")
      .get("workspace", v.workspace)
      .get("command", v.command)
      .get("shell", v.shell)
      .get("runtime", v.runtime)
      .get("stdin", v.stdin_script)
      .get("stdin_data", v.stdin_data)
      .get("cwd", v.cwd)
      .get("timeout_ms", v.timeout_ms)
      .get("allow_absolute_cwd", v.allow_absolute_cwd);
}

void to_json(Json& j, const ExecStdin& v) {
  j = Json::object();
  putOmitempty(j, "data", v.data);
  putOmitempty(j, "eof", v.eof);
}

void from_json(const Json& j, ExecStdin& v) { JsonReader(j, "ExecStdin").get("data", v.data).get("eof", v.eof); }

void to_json(Json& j, const ExecReady& v) {
  j = Json::object();
  put(j, "pid", v.pid);
}

void from_json(const Json& j, ExecReady& v) { JsonReader(j, "ExecReady").get("pid", v.pid); }

void to_json(Json& j, const ExecOutput& v) {
  j = Json::object();
  put(j, "stream", v.stream);
  put(j, "data", v.data);
}

void from_json(const Json& j, ExecOutput& v) { JsonReader(j, "ExecOutput").get("stream", v.stream).get("data", v.data); }

void to_json(Json& j, const ExecResult& v) {
  j = Json::object();
  put(j, "exit_code", v.exit_code);
  put(j, "duration_ms", v.duration_ms);
  putOmitempty(j, "cancelled", v.cancelled);
  putOmitempty(j, "timed_out", v.timed_out);
  putOmitempty(j, "error", v.error);
}

void from_json(const Json& j, ExecResult& v) {
  JsonReader(j, "ExecResult")
      .get("exit_code", v.exit_code)
      .get("duration_ms", v.duration_ms)
      .get("cancelled", v.cancelled)
      .get("timed_out", v.timed_out)
      .get("error", v.error);
}

bool isRefusal(int64_t exit_code, int64_t duration_ms, bool cancelled, bool timed_out, bool has_error) {
  return exit_code == -1 && duration_ms == 0 && has_error && !cancelled && !timed_out;
}

ExecResult refusedResult(std::string error) {
  ExecResult r;
  r.exit_code = -1;
  r.error = error.empty() ? std::string("command refused") : std::move(error);
  return r;
}

ExecResult ranResult(int64_t exit_code, std::chrono::nanoseconds duration, bool cancelled, bool timed_out,
                     std::string error) {
  ExecResult r;
  r.exit_code = exit_code;
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  r.cancelled = cancelled;
  r.timed_out = timed_out;
  r.error = std::move(error);
  if (isRefusal(r)) r.duration_ms = 1;
  return r;
}

void to_json(Json& j, const JobStart& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "argv", v.argv);
  put(j, "cwd", v.cwd);
  putOmitempty(j, "timeout_ms", v.timeout_ms);
  putOmitempty(j, "allow_absolute_cwd", v.allow_absolute_cwd);
}

void from_json(const Json& j, JobStart& v) {
  JsonReader(j, "JobStart")
      .get("workspace", v.workspace)
      .get("argv", v.argv)
      .get("cwd", v.cwd)
      .get("timeout_ms", v.timeout_ms)
      .get("allow_absolute_cwd", v.allow_absolute_cwd);
}

void to_json(Json& j, const JobRequest& v) {
  j = Json::object();
  put(j, "job_id", v.job_id);
}

void from_json(const Json& j, JobRequest& v) { JsonReader(j, "JobRequest").get("job_id", v.job_id); }

void to_json(Json& j, const JobLogs& v) {
  j = Json::object();
  put(j, "job_id", v.job_id);
  putOmitempty(j, "follow", v.follow);
}

void from_json(const Json& j, JobLogs& v) { JsonReader(j, "JobLogs").get("job_id", v.job_id).get("follow", v.follow); }

void to_json(Json& j, const JobLog& v) {
  j = Json::object();
  put(j, "job_id", v.job_id);
  put(j, "stream", v.stream);
  put(j, "offset", v.offset);
  put(j, "data", v.data);
}

void from_json(const Json& j, JobLog& v) {
  JsonReader(j, "JobLog").get("job_id", v.job_id).get("stream", v.stream).get("offset", v.offset).get("data", v.data);
}

void to_json(Json& j, const JobLogsDone& v) {
  j = Json::object();
  put(j, "job_id", v.job_id);
}

void from_json(const Json& j, JobLogsDone& v) { JsonReader(j, "JobLogsDone").get("job_id", v.job_id); }

void to_json(Json& j, const ProcessInfo& v) {
  j = Json::object();
  put(j, "pid", v.pid);
  putOmitempty(j, "ppid", v.ppid);
  putOmitempty(j, "command", v.command);
  putOmitempty(j, "creation_time", v.creation_time);
  putOmitempty(j, "start_ticks", v.start_ticks);
  putOmitempty(j, "boot_id", v.boot_id);
}

void from_json(const Json& j, ProcessInfo& v) {
  JsonReader(j, "ProcessInfo")
      .get("pid", v.pid)
      .get("ppid", v.ppid)
      .get("command", v.command)
      .get("creation_time", v.creation_time)
      .get("start_ticks", v.start_ticks)
      .get("boot_id", v.boot_id);
}

void to_json(Json& j, const JobRecord& v) {
  j = Json::object();
  put(j, "id", v.id);
  putOmitempty(j, "session_id", v.session_id);
  putOmitempty(j, "cleanup_checked_at", v.cleanup_checked_at);
  put(j, "workspace", v.workspace);
  put(j, "argv", v.argv);
  put(j, "cwd", v.cwd);
  put(j, "pid", v.pid);
  putOmitempty(j, "process_tree", v.process_tree);
  put(j, "status", v.status);
  put(j, "started_at", v.started_at);
  putOmitempty(j, "ended_at", v.ended_at);
  putOmitempty(j, "exit_code", v.exit_code);
  putOmitempty(j, "reason", v.reason);
  putOmitempty(j, "error", v.error);
  putOmitempty(j, "timed_out", v.timed_out);
  putOmitempty(j, "cancelled", v.cancelled);
  put(j, "stdout_bytes", v.stdout_bytes);
  put(j, "stderr_bytes", v.stderr_bytes);
  putOmitempty(j, "stdout_truncated", v.stdout_truncated);
  putOmitempty(j, "stderr_truncated", v.stderr_truncated);
  putOmitempty(j, "termination_verified", v.termination_verified);
  putOmitempty(j, "remaining_pids", v.remaining_pids);
}

void from_json(const Json& j, JobRecord& v) {
  JsonReader(j, "JobRecord")
      .get("id", v.id)
      .get("session_id", v.session_id)
      .get("cleanup_checked_at", v.cleanup_checked_at)
      .get("workspace", v.workspace)
      .get("argv", v.argv)
      .get("cwd", v.cwd)
      .get("pid", v.pid)
      .get("process_tree", v.process_tree)
      .get("status", v.status)
      .get("started_at", v.started_at)
      .get("ended_at", v.ended_at)
      .get("exit_code", v.exit_code)
      .get("reason", v.reason)
      .get("error", v.error)
      .get("timed_out", v.timed_out)
      .get("cancelled", v.cancelled)
      .get("stdout_bytes", v.stdout_bytes)
      .get("stderr_bytes", v.stderr_bytes)
      .get("stdout_truncated", v.stdout_truncated)
      .get("stderr_truncated", v.stderr_truncated)
      .get("termination_verified", v.termination_verified)
      .get("remaining_pids", v.remaining_pids);
}

void to_json(Json& j, const JobUpdate& v) {
  j = Json::object();
  put(j, "record", v.record);
  putOmitempty(j, "recovered", v.recovered);
}

void from_json(const Json& j, JobUpdate& v) {
  JsonReader(j, "JobUpdate").get("record", v.record).get("recovered", v.recovered);
}

void to_json(Json& j, const FileRead& v) {
  j = Json::object();
  put(j, "workspace", v.workspace);
  put(j, "path", v.path);
  putOmitempty(j, "temporary", v.temporary);
  putOmitempty(j, "max_bytes", v.max_bytes);
}

void from_json(const Json& j, FileRead& v) {
  JsonReader(j, "FileRead")
      .get("workspace", v.workspace)
      .get("path", v.path)
      .get("temporary", v.temporary)
      .get("max_bytes", v.max_bytes);
}

int64_t fileReadLimit(const FileRead& r) {
  if (r.max_bytes < 1 || r.max_bytes > kFileReadMaxBytes) return kFileReadMaxBytes;
  return r.max_bytes;
}

void to_json(Json& j, const FileMeta& v) {
  j = Json::object();
  putOmitempty(j, "id", v.id);
  put(j, "name", v.name);
  putOmitempty(j, "path", v.path);
  put(j, "size", v.size);
  put(j, "sha256", v.sha256);
  put(j, "created_at", v.created_at);
  put(j, "expires_at", v.expires_at);
}

void from_json(const Json& j, FileMeta& v) {
  JsonReader(j, "FileMeta")
      .get("id", v.id)
      .get("name", v.name)
      .get("path", v.path)
      .get("size", v.size)
      .get("sha256", v.sha256)
      .get("created_at", v.created_at)
      .get("expires_at", v.expires_at);
}

void to_json(Json& j, const FileChunk& v) {
  j = Json::object();
  put(j, "data", v.data);
}

void from_json(const Json& j, FileChunk& v) { JsonReader(j, "FileChunk").get("data", v.data); }

void to_json(Json& j, const FileResult& v) {
  j = Json::object();
  put(j, "size", v.size);
  put(j, "sha256", v.sha256);
  putOmitempty(j, "error", v.error);
}

void from_json(const Json& j, FileResult& v) {
  JsonReader(j, "FileResult").get("size", v.size).get("sha256", v.sha256).get("error", v.error);
}

void to_json(Json& j, const PushStart& v) {
  j = Json::object();
  put(j, "artifact_path", v.artifact_path);
  put(j, "name", v.name);
  put(j, "size", v.size);
  put(j, "sha256", v.sha256);
  putOmitempty(j, "npm_cache", v.npm_cache);
  putOmitempty(j, "npm", v.npm);
}

void from_json(const Json& j, PushStart& v) {
  JsonReader(j, "PushStart")
      .get("artifact_path", v.artifact_path)
      .get("name", v.name)
      .get("size", v.size)
      .get("sha256", v.sha256)
      .get("npm_cache", v.npm_cache)
      .get("npm", v.npm);
}

void to_json(Json& j, const PushResult& v) {
  to_json(j, static_cast<const FileMeta&>(v));
  putOmitempty(j, "cached", v.cached);
  putOmitempty(j, "error", v.error);
}

void from_json(const Json& j, PushResult& v) {
  from_json(j, static_cast<FileMeta&>(v));
  JsonReader(j, "PushResult").get("cached", v.cached).get("error", v.error);
}

void to_json(Json& j, const NPMProbe& v) {
  j = Json::object();
  putOmitempty(j, "npm", v.npm);
  put(j, "integrities", v.integrities);
}

void from_json(const Json& j, NPMProbe& v) {
  JsonReader(j, "NPMProbe").get("npm", v.npm).get("integrities", v.integrities);
}

void to_json(Json& j, const NPMProbeResult& v) {
  j = Json::object();
  put(j, "missing", v.missing);
}

void from_json(const Json& j, NPMProbeResult& v) { JsonReader(j, "NPMProbeResult").get("missing", v.missing); }

}  // namespace zorv::protocol
