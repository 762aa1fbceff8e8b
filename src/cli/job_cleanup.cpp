// `zorv job cleanup-report`: what one saved job record claims about its
// cleanup, judged locally. No network, no process is looked at or signalled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <memory>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/job.h"
#include "cli/output.h"
#include "cli/patterns.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/text.h"
#include "protocol/envelope.h"

namespace zorv::cli {

namespace {

constexpr const char* kUnverified = "unverified";
constexpr const char* kRecordClaimsVerified = "record_claims_verified";
constexpr const char* kContradictoryRecord = "contradictory_record";

constexpr const char* kNextUnverified =
    "Preserve quarantine and request owner review. This local record does not establish current session cleanup or "
    "permission to claim.";
constexpr const char* kNextClaimsVerified =
    "Check authoritative session release status before more client work. This local record alone does not prove "
    "live cleanup or authorize clearing quarantine.";
constexpr const char* kNextContradictory =
    "Preserve quarantine and request owner review of contradictory recorded evidence. Do not infer cleanup or claim "
    "eligibility.";

// "2025-03-04 10:15:00.25 +0000 UTC"; "<nil>" when absent.
std::string reportTime(const std::optional<Time>& t) {
  if (!t) return "<nil>";
  std::string s = t->rfc3339();  // "2025-03-04T10:15:00.25Z"
  s[10] = ' ';
  s.pop_back();
  return s + " +0000 UTC";
}

std::string reportList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// An open file read to its end; the caller keeps the descriptor.
class DescriptorReader : public Reader {
 public:
  explicit DescriptorReader(int fd) : fd_(fd) {}
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno != EINTR) throw Error("read local job record");
    }
  }

 private:
  int fd_;
};

constexpr const char* kBadRecord = "expected one retained job record with a valid job ID";

}  // namespace

void to_json(Json& j, const CleanupProcessSummary& v) {
  j = Json::object();
  put(j, "pid", v.pid);
  put(j, "recorded_remaining", v.recorded_remaining);
  if (!v.recorded_creation_times_utc.empty()) {
    Json times = Json::array();
    for (const auto& t : v.recorded_creation_times_utc) times.push_back(t.rfc3339());
    j["recorded_creation_times_utc"] = std::move(times);
  }
  putOmitempty(j, "warnings", v.warnings);
}

void to_json(Json& j, const JobCleanupSummary& v) {
  j = Json::object();
  put(j, "type", v.type);
  put(j, "job_id", v.job_id);
  putOmitempty(j, "session_id", v.session_id);
  if (v.started_at_utc) j["started_at_utc"] = v.started_at_utc->rfc3339();
  if (v.ended_at_utc) j["ended_at_utc"] = v.ended_at_utc->rfc3339();
  if (v.cleanup_checked_at_utc) j["cleanup_checked_at_utc"] = v.cleanup_checked_at_utc->rfc3339();
  put(j, "recorded_termination_verified", v.recorded_termination_verified);
  put(j, "assessment", v.assessment);
  Json processes = Json::array();
  for (const auto& p : v.processes) processes.push_back(toJsonValue(p));
  j["processes"] = std::move(processes);
  putOmitempty(j, "warnings", v.warnings);
  put(j, "next_action", v.next_action);
}

std::optional<Time> utcCleanupTime(const std::optional<Time>& t) {
  if (!t || t->isZero()) return std::nullopt;
  return t->utc();  // a record may carry the client's local offset
}

protocol::JobRecord readCleanupRecord(Reader& in) {
  std::string data;
  try {
    data = readUpTo(in, kMaxCleanupRecord + 1);
  } catch (...) {
    throw Error("could not read local job record");
  }
  if (data.size() > kMaxCleanupRecord) throw Error("local job record exceeds 2 MiB limit");

  Json value;
  protocol::Envelope envelope;
  try {
    value = parseJson(data);
    if (!value.is_null()) from_json(value, envelope);
  } catch (...) {
    throw Error("expected one JSON job record or job.record envelope");
  }
  Json record_json = value;
  if (!envelope.type.empty()) {
    if (envelope.type != "job.record") throw Error("expected a job.record envelope");
    if (!envelope.payload) throw Error(kBadRecord);
    record_json = *envelope.payload;
  }
  protocol::JobRecord record;
  try {
    fromJsonValue(record_json, record, "JobRecord");
  } catch (...) {
    throw Error(kBadRecord);
  }
  if (!RE2::FullMatch(record.id, jobIDPattern())) throw Error(kBadRecord);
  return record;
}

JobCleanupSummary summarizeJobCleanup(const protocol::JobRecord& record) {
  JobCleanupSummary s;
  s.job_id = record.id;
  s.recorded_termination_verified = record.termination_verified;
  s.assessment = kUnverified;
  s.next_action = kNextUnverified;
  s.started_at_utc = utcCleanupTime(record.started_at);
  s.ended_at_utc = utcCleanupTime(record.ended_at);
  s.cleanup_checked_at_utc = utcCleanupTime(record.cleanup_checked_at);
  if (RE2::FullMatch(record.session_id, jobSessionIDPattern())) s.session_id = record.session_id;
  if (record.termination_verified) {
    s.assessment = kRecordClaimsVerified;
    s.next_action = kNextClaimsVerified;
  }
  bool started = !record.started_at.isZero();
  if (!started) s.warnings.push_back("job_start_time_missing");
  if (record.process_tree.empty()) s.warnings.push_back("process_tree_missing");

  struct Seen {
    bool remaining = false;
    std::set<std::int64_t> creations;
  };
  std::map<std::int64_t, Seen> seen;  // by pid ascending
  if (record.pid > 0) seen[record.pid];
  for (const auto& p : record.process_tree) {
    if (p.pid > 0) seen[p.pid].creations.insert(p.creation_time);
  }
  for (auto pid : record.remaining_pids) {
    if (pid > 0) seen[pid].remaining = true;
  }
  for (const auto& [pid, info] : seen) {
    CleanupProcessSummary p;
    p.pid = pid;
    p.recorded_remaining = info.remaining;
    bool missing = info.creations.empty();
    for (auto v : info.creations) {
      if (v <= 0) {
        missing = true;
      } else {
        p.recorded_creation_times_utc.push_back(Time::fromUnix(v / 1000000000, static_cast<std::int32_t>(v % 1000000000)));
      }
    }
    std::sort(p.recorded_creation_times_utc.begin(), p.recorded_creation_times_utc.end());
    if (missing) p.warnings.push_back("creation_time_missing");
    if (p.recorded_creation_times_utc.size() >= 2) p.warnings.push_back("conflicting_recorded_incarnations");
    if (started && !p.recorded_creation_times_utc.empty() &&
        p.recorded_creation_times_utc.front() < record.started_at - kCleanupCreationSlack) {
      p.warnings.push_back("creation_predates_job_window");
    }
    s.processes.push_back(std::move(p));
  }
  if (record.termination_verified && !record.remaining_pids.empty()) {
    s.assessment = kContradictoryRecord;
    s.next_action = kNextContradictory;
    s.warnings.push_back("verified_record_also_lists_remaining_pids");
  }
  return s;
}

void printJobCleanupSummary(std::ostream& out, const JobCleanupSummary& s) {
  out << fmt::format(
      "Job: {}\nAssessment: {} (recorded evidence only)\nStarted UTC: {}\nEnded UTC: {}\nCleanup checked UTC: {}\n",
      s.job_id, s.assessment, reportTime(s.started_at_utc), reportTime(s.ended_at_utc),
      reportTime(s.cleanup_checked_at_utc));
  flushOutput(out);
  for (const auto& p : s.processes) {
    std::vector<std::string> times;
    for (const auto& t : p.recorded_creation_times_utc) times.push_back(reportTime(t));
    out << fmt::format("PID {}: recorded_remaining={} created_utc={} warnings={}\n", p.pid,
                       p.recorded_remaining ? "true" : "false", reportList(times), reportList(p.warnings));
    flushOutput(out);
  }
  out << fmt::format("Warnings: {}\nNext: {}\n", reportList(s.warnings), s.next_action);
  flushOutput(out);
}

std::unique_ptr<Command> newJobCleanupReportCommand() {
  auto cmd = std::make_unique<Command>("cleanup-report <record.json|->",
                                       "Summarize one saved job record locally without contacting or claiming a client");
  cmd->setArgs(exactArgs(1));
  cmd->setRun([](CommandContext& c) {
    protocol::JobRecord record;
    const std::string& path = c.args[0];
    if (path == "-") {
      IstreamReader in(c.in);
      record = readCleanupRecord(in);
    } else {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Error("local job record must be a regular file");
      }
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) throw Error("could not open local job record");
      DescriptorReader in(fd.get());
      // The path may have been swapped since it was looked at.
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Error("local job record must be a regular file");
      }
      record = readCleanupRecord(in);
    }
    auto summary = summarizeJobCleanup(record);
    if (c.global.json) {
      c.out << toJsonValue(summary).dump(2) << '\n';
      flushOutput(c.out);
      return;
    }
    printJobCleanupSummary(c.out, summary);
  });
  return cmd;
}

}  // namespace zorv::cli
