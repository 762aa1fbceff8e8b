// `zorv feedback [list|show|report]`: read the fleet's feedback reports and
// file one, with redacted diagnostics and attachments, under the identity
// chosen with --role.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <map>
#include <ostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/inventory.h"
#include "cli/output.h"
#include "cli/session.h"
#include "core/encoding.h"
#include "core/crypto.h"
#include "core/text.h"
#include "feedback/attachments.h"
#include "feedback/held.h"
#include "feedback/records.h"
#include "feedback/upload.h"
#include "fleetapi/machine_access.h"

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
  fleetapi::MachineAccess access = fleetapi::machineAccess(role, fleetapi::DaemonFirst::kWhenHealthy);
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
  access.client.json(c.ctx, "GET", "/v12/feedback?" + encoded, nullptr, fleetapi::into(list));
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
    c.out << "More reports are available. Continue with --cursor " << escapeForTerminal(list.next_cursor) << "\n";
  }
}

// Every field but the times is the relay's or a reporter's text: control
// characters are shown escaped.
void printFeedbackReport(std::ostream& terminal, const feedback::Report& r) {
  std::ostringstream out;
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
  terminal << escapeForTerminal(out.str());
}

// The id of the one client that --client names, by exact id or by name in
// any letter case; "" when the value is blank.
std::string resolveFeedbackClient(const Context& ctx, const fleetapi::Client& api, const std::string& value) {
  if (blank(value)) return "";
  auto found = matchClients(api.discover(ctx).clients, value);
  if (found.count() > 1) throw Error("more than one client has that name; use its ID");
  if (found.count() == 0) throw Error("client " + quote(value) + " was not found");
  return found.first()->id;
}

std::string feedbackSubmissionID() { return "submission_" + base64urlEncode(randomBytes(18)); }

std::unique_ptr<Command> newFeedbackListCommand() {
  auto cmd = std::make_unique<Command>("list", "List feedback reports");
  cmd->setArgs(noArgs());
  auto& f = cmd->flags();
  f.addString("status", "open", "report status: open, closed, or all");
  f.addString("category", "", "filter by bug, workflow, performance, feature, or docs");
  f.addString("impact", "", "filter by low, medium, high, or blocking");
  f.addString("query", "", "search report titles and descriptions");
  f.addString("cursor", "", "opaque pagination cursor");
  f.addInt("limit", kDefaultListLimit, "maximum reports to return (1-100)");
  cmd->setRun([](CommandContext& c) {
    ListOptions o;
    o.status = c.flags.getString("status");
    o.category = c.flags.getString("category");
    o.impact = c.flags.getString("impact");
    o.query = c.flags.getString("query");
    o.cursor = c.flags.getString("cursor");
    o.limit = c.flags.getInt("limit");
    runFeedbackList(c, c.flags.getString("role"), o);
  });
  return cmd;
}

std::unique_ptr<Command> newFeedbackShowCommand() {
  auto cmd = std::make_unique<Command>("show <report-id>", "Show one feedback report");
  cmd->setArgs(exactArgs(1));
  cmd->setRun([](CommandContext& c) {
    fleetapi::MachineAccess access =
        fleetapi::machineAccess(c.flags.getString("role"), fleetapi::DaemonFirst::kWhenHealthy);
    feedback::Report report;
    access.client.json(c.ctx, "GET", reportPath(c.args[0]), nullptr, fleetapi::into(report));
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
  cmd->setArgs(noArgs());
  auto& f = cmd->flags();
  f.addString("title", "", "concise feedback title");
  f.addString("category", "", "bug, workflow, performance, feature, or docs");
  f.addString("impact", "", "low, medium, high, or blocking");
  f.addString("client", "", "optional target client name or ID");
  f.addStringArray("request-id", {}, "related ZORV request ID (repeatable)");
  f.addBool("diagnostics", false, "attach bounded, sanitized ZORV-owned diagnostics");
  f.addStringArray("attach", {}, "attach one exact diagnostic or reviewed screenshot (repeatable)");
  f.addBool("stdin", false, "read the plain-text description from stdin");
  f.addString("submission-id", "", "idempotency key for retrying the same report");
  cmd->setRun([](CommandContext& c) {
    if (!c.flags.getBool("stdin")) throw Error("pass the plain-text report description with --stdin");
    std::string description = readInputBounded(c.in, kMaxDescriptionInput);
    if (description.size() > kMaxDescriptionInput || !isValidUtf8(description)) {
      throw Error("feedback description must be valid UTF-8 and no more than 20,000 bytes");
    }
    fleetapi::MachineAccess access =
        fleetapi::machineAccess(c.flags.getString("role"), fleetapi::DaemonFirst::kWhenHealthy);
    const feedback::HeldSecrets held = feedback::heldSecrets();

    std::vector<feedback::PreparedAttachment> prepared;
    if (c.flags.getBool("diagnostics")) {
      try {
        prepared.push_back(feedback::collectDiagnostics(access.profile, held));
      } catch (...) {
        throw wrap("collect bounded ZORV diagnostics", std::current_exception());
      }
    }
    for (const auto& path : c.flags.getStrings("attach")) {
      try {
        prepared.push_back(feedback::prepareFile(path, held));
      } catch (...) {
        throw wrap("prepare exact feedback attachment " + quote(path), std::current_exception());
      }
    }
    feedback::validateAttachments(prepared);
    std::string target = resolveFeedbackClient(c.ctx, access.client, c.flags.getString("client"));

    feedback::Create create;
    create.submission_id = c.flags.getString("submission-id");
    if (create.submission_id.empty()) create.submission_id = feedbackSubmissionID();
    create.title = trimUnicodeSpace(c.flags.getString("title"));
    create.description = trimUnicodeSpace(description);
    create.category = c.flags.getString("category");
    create.impact = c.flags.getString("impact");
    if (!target.empty()) create.target_client_id = target;
    create.request_ids = c.flags.getStrings("request-id");
    feedback::validateCreate(create, held);

    Logger logger = newLogger(c.err, c.global);
    const std::string& device = access.profile.device_id;
    logger.info("feedback submission started", {{"reporter_device_id", device},
                                                 {"category", create.category},
                                                 {"impact", create.impact},
                                                 {"attachment_count", prepared.size()}});
    feedback::Report report;
    try {
      Json body = toJsonValue(create);
      access.client.json(c.ctx, "POST", "/v12/feedback", &body, fleetapi::into(report));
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
        access.client.json(c.ctx, "GET", reportPath(id), nullptr, fleetapi::into(report));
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
      c.out << "Feedback " << escapeForTerminal(report.id) << " submitted.\n";
    }
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newFeedbackCommand() {
  auto group = std::make_unique<Command>("feedback", "Review or report ZORV workflow feedback");
  group->setArgs(noArgs());
  group->persistentFlags().addString("role", "", "machine identity to use: parent or client");
  group->setRun([](CommandContext& c) { runFeedbackList(c, c.flags.getString("role"), ListOptions{}); });
  group->add(newFeedbackListCommand());
  group->add(newFeedbackShowCommand());
  group->add(newFeedbackReportCommand());
  return group;
}

}  // namespace zorv::cli
