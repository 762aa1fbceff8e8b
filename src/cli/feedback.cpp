// `zorv feedback [list|show|report]`: read the fleet's feedback reports and
// file one, with redacted diagnostics and attachments, under the identity
// chosen with --role.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <map>
#include <ostream>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/session.h"
#include "core/encoding.h"
#include "core/crypto.h"
#include "core/text.h"
#include "feedback/attachments.h"
#include "feedback/records.h"
#include "feedback/upload.h"
#include "tunnel/machine_api.h"

namespace zorv::cli {

namespace {

inline constexpr std::size_t kMaxDescriptionInput = 20000;
inline constexpr std::int64_t kDefaultListLimit = 25;

std::string escapeSegment(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

std::string reportPath(std::string_view id) { return "/v12/feedback/" + escapeSegment(id); }

// "2026-12-14 21:05" in local time.
std::string localMinute(const Time& t) {
  std::string s = localRFC3339(t).substr(0, 16);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s;
}

bool blank(std::string_view s) { return trimUnicodeSpace(s).empty(); }

struct ListOptions {
  std::string status = "open";
  std::string category;
  std::string impact;
  std::string query;
  std::string cursor;
  std::int64_t limit = kDefaultListLimit;
};

void runFeedbackList(CommandContext& c, const std::string& role, const ListOptions& o) {
  tunnel::MachineAccess access = tunnel::machineAPI(role);
  std::map<std::string, std::string> query{{"status", o.status}, {"limit", std::to_string(o.limit)}};
  if (!blank(o.category)) query["category"] = o.category;
  if (!blank(o.impact)) query["impact"] = o.impact;
  if (!blank(o.query)) query["query"] = o.query;
  if (!blank(o.cursor)) query["cursor"] = o.cursor;
  std::string encoded;
  for (const auto& [k, v] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += escapeSegment(k) + "=" + escapeSegment(v);
  }
  feedback::List list;
  access.client.JSON(c.ctx, "GET", "/v12/feedback?" + encoded, nullptr, fleetapi::Into(list));
  if (c.global.json) {
    writeJSONValue(c.out, list);
    return;
  }
  TableWriter table(c.out);
  table.row({"ID", "STATUS", "IMPACT", "CATEGORY", "UPDATED", "TITLE"});
  const auto& reports = list.reports ? *list.reports : std::vector<feedback::Report>{};
  for (const auto& r : reports) table.row({r.id, r.status, r.impact, r.category, localMinute(r.updated_at), r.title});
  table.flush();
  if (reports.empty()) c.out << "No matching feedback reports.\n";
  if (!list.next_cursor.empty()) {
    c.out << "More reports are available. Continue with --cursor " << list.next_cursor << "\n";
  }
}

void printFeedbackReport(std::ostream& out, const feedback::Report& r) {
  out << r.id << "  " << r.status << " / " << r.category << " / " << r.impact << "\n"
      << r.title << "\n\n"
      << r.description << "\n";
  out << "Reporter: " << r.reporter.machine_name << " (" << r.reporter.role << ", " << r.reporter.os << "/"
      << r.reporter.arch << ", " << r.reporter.version << ")\n"
      << "Created: " << localRFC3339(r.created_at) << "\n"
      << "Updated: " << localRFC3339(r.updated_at) << "\n";
  if (!r.target_client_id.empty()) out << "Target client: " << r.target_client_id << "\n";
  if (!r.request_ids.empty()) {
    out << "Request IDs: ";
    for (std::size_t i = 0; i < r.request_ids.size(); ++i) out << (i ? ", " : "") << r.request_ids[i];
    out << "\n";
  }
  if (r.status == "closed") {
    out << "Resolution: " << r.close_reason;
    if (!r.shipped_version.empty()) out << " in " << r.shipped_version;
    out << "\n";
    if (!r.admin_note.empty()) out << "Admin note: " << r.admin_note << "\n";
  }
  if (r.attachments && !r.attachments->empty()) {
    out << "Attachments:\n";
    for (const auto& a : *r.attachments) {
      out << "  " << a.id << "  " << a.filename << "  " << a.size << " bytes  " << a.state << "\n";
    }
  }
}

// The id of the one client that --client names, by exact id or by name in
// any letter case; "" when the value is blank.
std::string resolveFeedbackClient(const Context& ctx, const fleetapi::Client& api, const std::string& value) {
  if (blank(value)) return "";
  protocol::FleetSnapshot fleet = api.Discover(ctx);
  std::string found;
  if (fleet.clients) {
    for (const auto& m : *fleet.clients) {
      if (m.id != value && to_lower_ascii(m.name) != to_lower_ascii(value)) continue;
      if (!found.empty() && found != m.id) throw Error("more than one client has that name; use its ID");
      found = m.id;
    }
  }
  if (found.empty()) throw Error("client " + quote(value) + " was not found");
  return found;
}

std::string feedbackSubmissionID() { return "submission_" + base64url_encode(random_bytes(18)); }

std::unique_ptr<Command> newFeedbackListCommand() {
  auto cmd = std::make_unique<Command>("list", "List feedback reports");
  cmd->set_args(NoArgs());
  auto& f = cmd->flags();
  f.add_string("status", "open", "report status: open, closed, or all");
  f.add_string("category", "", "filter by bug, workflow, performance, feature, or docs");
  f.add_string("impact", "", "filter by low, medium, high, or blocking");
  f.add_string("query", "", "search report titles and descriptions");
  f.add_string("cursor", "", "opaque pagination cursor");
  f.add_int("limit", kDefaultListLimit, "maximum reports to return (1-100)");
  cmd->set_run([](CommandContext& c) {
    ListOptions o;
    o.status = c.flags.get_string("status");
    o.category = c.flags.get_string("category");
    o.impact = c.flags.get_string("impact");
    o.query = c.flags.get_string("query");
    o.cursor = c.flags.get_string("cursor");
    o.limit = c.flags.get_int("limit");
    runFeedbackList(c, c.flags.get_string("role"), o);
  });
  return cmd;
}

std::unique_ptr<Command> newFeedbackShowCommand() {
  auto cmd = std::make_unique<Command>("show <report-id>", "Show one feedback report");
  cmd->set_args(ExactArgs(1));
  cmd->set_run([](CommandContext& c) {
    tunnel::MachineAccess access = tunnel::machineAPI(c.flags.get_string("role"));
    feedback::Report report;
    access.client.JSON(c.ctx, "GET", reportPath(c.args[0]), nullptr, fleetapi::Into(report));
    if (c.global.json) {
      writeJSONValue(c.out, report);
    } else {
      printFeedbackReport(c.out, report);
    }
  });
  return cmd;
}

std::unique_ptr<Command> newFeedbackReportCommand() {
  auto cmd = std::make_unique<Command>("report", "Submit a concrete ZORV workflow problem or improvement");
  cmd->set_args(NoArgs());
  auto& f = cmd->flags();
  f.add_string("title", "", "concise feedback title");
  f.add_string("category", "", "bug, workflow, performance, feature, or docs");
  f.add_string("impact", "", "low, medium, high, or blocking");
  f.add_string("client", "", "optional target client name or ID");
  f.add_string_array("request-id", {}, "related ZORV request ID (repeatable)");
  f.add_bool("diagnostics", false, "attach bounded, sanitized ZORV-owned diagnostics");
  f.add_string_array("attach", {}, "attach one exact diagnostic or reviewed screenshot (repeatable)");
  f.add_bool("stdin", false, "read the plain-text description from stdin");
  f.add_string("submission-id", "", "idempotency key for retrying the same report");
  cmd->set_run([](CommandContext& c) {
    if (!c.flags.get_bool("stdin")) throw Error("pass the plain-text report description with --stdin");
    std::string description = readInputBounded(c.in, kMaxDescriptionInput);
    if (description.size() > kMaxDescriptionInput || !is_valid_utf8(description)) {
      throw Error("feedback description must be valid UTF-8 and no more than 20,000 bytes");
    }
    tunnel::MachineAccess access = tunnel::machineAPI(c.flags.get_string("role"));

    std::vector<feedback::PreparedAttachment> prepared;
    if (c.flags.get_bool("diagnostics")) {
      try {
        prepared.push_back(feedback::collectDiagnostics(access.profile));
      } catch (...) {
        throw wrap("collect bounded ZORV diagnostics", std::current_exception());
      }
    }
    for (const auto& path : c.flags.get_strings("attach")) {
      try {
        prepared.push_back(feedback::prepareFile(path));
      } catch (...) {
        throw wrap("prepare exact feedback attachment " + quote(path), std::current_exception());
      }
    }
    feedback::validateAttachments(prepared);
    std::string target = resolveFeedbackClient(c.ctx, access.client, c.flags.get_string("client"));

    feedback::Create create;
    create.submission_id = c.flags.get_string("submission-id");
    if (create.submission_id.empty()) create.submission_id = feedbackSubmissionID();
    create.title = trimUnicodeSpace(c.flags.get_string("title"));
    create.description = trimUnicodeSpace(description);
    create.category = c.flags.get_string("category");
    create.impact = c.flags.get_string("impact");
    if (!target.empty()) create.target_client_id = target;
    create.request_ids = c.flags.get_strings("request-id");
    feedback::validateCreate(create);

    Logger logger = newLogger(c.err, c.global);
    const std::string& device = access.profile.device_id;
    logger.info("feedback submission started", {{"reporter_device_id", device},
                                                 {"category", create.category},
                                                 {"impact", create.impact},
                                                 {"attachment_count", prepared.size()}});
    feedback::Report report;
    try {
      Json body = to_json_value(create);
      access.client.JSON(c.ctx, "POST", "/v12/feedback", &body, fleetapi::Into(report));
    } catch (const std::exception& e) {
      logger.warn("feedback submission failed", {{"reporter_device_id", device}, {"error", e}});
      throw;
    }
    for (const auto& a : prepared) {
      try {
        feedback::Attachment done = feedback::uploadAttachment(access.client, c.ctx, report.id, a);
        logger.info("feedback attachment uploaded", {{"report_id", report.id},
                                                     {"attachment_id", done.id},
                                                     {"bytes", done.size},
                                                     {"content_type", done.content_type}});
      } catch (const std::exception& e) {
        logger.warn("feedback attachment upload failed", {{"report_id", report.id},
                                                          {"bytes", a.data.size()},
                                                          {"content_type", a.content_type},
                                                          {"error", e}});
        throw wrap("feedback report " + report.id + " was created, but an attachment failed",
                   std::current_exception());
      }
    }
    if (!prepared.empty()) {
      std::string id = report.id;
      try {
        access.client.JSON(c.ctx, "GET", reportPath(id), nullptr, fleetapi::Into(report));
      } catch (...) {
        throw wrap("feedback report " + id + " was created, but its final record could not be read",
                   std::current_exception());
      }
    }
    logger.info("feedback submission completed",
                {{"report_id", report.id},
                 {"reporter_device_id", device},
                 {"attachment_count", report.attachments ? report.attachments->size() : 0}});
    if (c.global.json) {
      writeJSONValue(c.out, report);
    } else {
      c.out << "Feedback " << report.id << " submitted.\n";
    }
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newFeedbackCommand() {
  auto group = std::make_unique<Command>("feedback", "Review or report ZORV workflow feedback");
  group->set_args(NoArgs());
  group->persistent_flags().add_string("role", "", "machine identity to use: parent or client");
  group->set_run([](CommandContext& c) { runFeedbackList(c, c.flags.get_string("role"), ListOptions{}); });
  group->add(newFeedbackListCommand());
  group->add(newFeedbackShowCommand());
  group->add(newFeedbackReportCommand());
  return group;
}

}  // namespace zorv::cli
