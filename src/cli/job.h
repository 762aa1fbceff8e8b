// `zorv job`: retained jobs on a claimed client, reached through the parent
// daemon's operation route, and a local cleanup review of a saved record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/io.h"
#include "cli/command.h"
#include "core/json.h"
#include "core/time.h"
#include "protocol/exec.h"

namespace zorv::cli {

// The most a record given to `job cleanup-report` may take.
inline constexpr std::size_t kMaxCleanupRecord = 2 * 1024 * 1024;
// A recorded process created earlier than the job's start by more than this
// cannot have been started by the job.
inline constexpr auto kCleanupCreationSlack = std::chrono::seconds(1);

// The `job` group with start, inspect, stop, logs and cleanup-report.
std::unique_ptr<Command> newV12JobCommand();
std::unique_ptr<Command> newV12JobStartCommand();
// `inspect` or `stop` (name), which differ only in the operation they send.
std::unique_ptr<Command> newV12JobRecordCommand(const std::string& name);
std::unique_ptr<Command> newV12JobLogsCommand();
std::unique_ptr<Command> newJobCleanupReportCommand();

// The text layout of a job record. Throws the write failure of its first
// block; later write failures are ignored.
void printJobRecord(std::ostream& out, const protocol::JobRecord& record);

struct CleanupProcessSummary {
  std::int64_t pid = 0;
  bool recorded_remaining = false;
  std::vector<Time> recorded_creation_times_utc;  // omitted when empty
  std::vector<std::string> warnings;              // omitted when empty
  bool operator==(const CleanupProcessSummary&) const = default;
};

struct JobCleanupSummary {
  std::string type = "job.cleanup_report";
  std::string job_id;
  std::string session_id;  // omitted when empty
  std::optional<Time> started_at_utc;
  std::optional<Time> ended_at_utc;
  std::optional<Time> cleanup_checked_at_utc;
  bool recorded_termination_verified = false;
  std::string assessment;
  std::vector<CleanupProcessSummary> processes;  // always written
  std::vector<std::string> warnings;             // omitted when empty
  std::string next_action;
  bool operator==(const JobCleanupSummary&) const = default;
};

void to_json(Json& j, const CleanupProcessSummary& v);
void to_json(Json& j, const JobCleanupSummary& v);

// Reads one job record, bare or as a "job.record" envelope, of at most
// kMaxCleanupRecord bytes. Throws "could not read local job record", "local
// job record exceeds 2 MiB limit", "expected one JSON job record or
// job.record envelope", "expected a job.record envelope" or "expected one
// retained job record with a valid job ID".
protocol::JobRecord readCleanupRecord(Reader& in);

// What a record itself claims about its cleanup. No I/O, no clock.
JobCleanupSummary summarizeJobCleanup(const protocol::JobRecord& record);

// Absent for an absent or zero instant.
std::optional<Time> utcCleanupTime(const std::optional<Time>& t);

// The report's text form. Throws the first write failure.
void printJobCleanupSummary(std::ostream& out, const JobCleanupSummary& summary);

}  // namespace zorv::cli
