// Feedback reports of the stand-in relay:
//   POST /v12/feedback {submission}            file a report (again with the same submission id: the same report)
//   GET  /v12/feedback?status&category&impact&query&cursor&limit   one page, newest first
//   GET  /v12/feedback/{id}                    one report with its attachments
//   POST /v12/feedback/{id}/attachments {content_type, filename, sha256, size}   allocate or resume
//   PUT  /v12/feedback/{id}/attachments/{a}?chunk=N   one chunk with X-ZORV-SHA256
//   POST /v12/feedback/{id}/attachments/{a}?complete=1 | ?ack=1
//   GET  /admin/feedback                       reports with submitters, chunk requests and contents
//   POST /admin/feedback/reports {report, fleet_id?}   plant a report, or change one (status, resolution)
//   POST /admin/feedback/settings {chunk_size?, complete_state?}
#include "tools/relay-sim/feedback.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/time.h"
#include "feedback/feedback.h"

namespace zorv::relaysim {

namespace {

std::string randomHex(std::size_t bytes) { return hexEncode(randomBytes(bytes)); }

bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string queryValue(const Request& req, const char* key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? "" : it->second;
}

std::int64_t chunkCount(const feedback::Attachment& a) { return (a.size + a.chunk_size - 1) / a.chunk_size; }

bool contains(const auto& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

void FeedbackStore::registerRoutes(Router& router) {
  auto bind = [this](Response (FeedbackStore::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  router.add("POST", "/v12/feedback", Auth::kMachine, bind(&FeedbackStore::create));
  router.add("GET", "/v12/feedback", Auth::kMachine, bind(&FeedbackStore::list));
  router.add("GET", "/v12/feedback/{id}", Auth::kMachine, bind(&FeedbackStore::show));
  router.add("POST", "/v12/feedback/{id}/attachments", Auth::kMachine, bind(&FeedbackStore::allocate));
  router.add("PUT", "/v12/feedback/{id}/attachments/{attachment}", Auth::kMachine, bind(&FeedbackStore::chunk));
  router.add("POST", "/v12/feedback/{id}/attachments/{attachment}", Auth::kMachine, bind(&FeedbackStore::finish));

  router.add("GET", "/admin/feedback", Auth::kNone, bind(&FeedbackStore::adminState));
  router.add("POST", "/admin/feedback/reports", Auth::kNone, bind(&FeedbackStore::adminPlant));
  router.add("POST", "/admin/feedback/settings", Auth::kNone, bind(&FeedbackStore::adminSettings));
}

Caller FeedbackStore::caller(const Request& req) const {
  auto who = who_(req.caller_id);
  if (!who) throw HttpError(401, "invalid machine credential");
  return *who;
}

FeedbackStore::Entry& FeedbackStore::findLocked(const Request& req, const Caller& who) {
  const std::string& id = req.params.at("id");
  for (auto& e : entries_) {
    if (e.report.id == id && e.fleet_id == who.fleet_id) return e;
  }
  throw HttpError(404, "feedback report not found");
}

FeedbackStore::Upload& FeedbackStore::findUploadLocked(Entry& e, const Request& req) {
  const std::string& id = req.params.at("attachment");
  for (auto& u : e.uploads) {
    if (u.record.id == id) return u;
  }
  throw HttpError(404, "feedback attachment not found");
}

feedback::Report FeedbackStore::viewLocked(const Entry& e) const {
  feedback::Report r = e.report;
  if (!e.uploads.empty()) {
    r.attachments.emplace();
    for (const auto& u : e.uploads) {
      feedback::Attachment a = u.record;
      a.upload_path.clear();
      a.chunk_size = 0;
      a.chunks.clear();
      r.attachments->push_back(std::move(a));
    }
  }
  return r;
}

Response FeedbackStore::create(Request& req) {
  Caller who = caller(req);
  feedback::Create body;
  try {
    fromJsonValue(req.json(), body, "feedback submission");
    if (body.submission_id.empty()) throw Error("feedback submission needs a submission_id");
    feedback::validateCreate(body);
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    if (e.fleet_id == who.fleet_id && e.submitter == who.id && e.submission_id == body.submission_id) {
      return Response::json(200, toJsonValue(viewLocked(e)));
    }
  }
  Entry e;
  e.fleet_id = who.fleet_id;
  e.submitter = who.id;
  e.submission_id = body.submission_id;
  feedback::Report& r = e.report;
  r.id = "feedback_" + randomHex(12);
  r.title = body.title;
  r.description = body.description;
  r.category = body.category;
  r.impact = body.impact;
  r.status = "open";
  r.created_at = r.updated_at = Time::now();
  r.reporter.machine_id = who.id;
  r.reporter.machine_name = name_of_(who.id);
  r.reporter.role = who.role;
  r.target_client_id = body.target_client_id.value_or("");
  r.request_ids = body.request_ids;
  entries_.push_back(std::move(e));
  return Response::json(201, toJsonValue(viewLocked(entries_.back())));
}

Response FeedbackStore::list(Request& req) {
  Caller who = caller(req);
  std::string status = req.query.count("status") ? queryValue(req, "status") : "open";
  std::string category = queryValue(req, "category");
  std::string impact = queryValue(req, "impact");
  std::string query = toLowerAscii(queryValue(req, "query"));
  std::string cursor = queryValue(req, "cursor");
  std::string limit_text = req.query.count("limit") ? queryValue(req, "limit") : "25";
  if (status != "open" && status != "closed" && status != "all") {
    throw HttpError(400, "status must be open, closed, or all");
  }
  if (!category.empty() && !contains(feedback::kCategories, category)) {
    throw HttpError(400, "unknown feedback category");
  }
  if (!impact.empty() && !contains(feedback::kImpacts, impact)) {
    throw HttpError(400, "unknown feedback impact");
  }
  std::int64_t limit = 0;
  if (limit_text.empty() || limit_text.size() > 3 || limit_text.find_first_not_of("0123456789") != std::string::npos ||
      (limit = std::stoll(limit_text)) < 1 || limit > 100) {
    throw HttpError(400, "limit must be 1-100");
  }
  std::size_t offset = 0;
  if (!cursor.empty()) {
    if (!startsWith(cursor, "page_") || cursor.size() > 12 ||
        cursor.find_first_not_of("0123456789", 5) != std::string::npos || cursor.size() == 5) {
      throw HttpError(400, "invalid cursor");
    }
    offset = std::stoul(cursor.substr(5));
  }

  std::lock_guard lk(mu_);
  feedback::List out;
  out.reports.emplace();
  std::vector<const Entry*> matching;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    if (e.fleet_id != who.fleet_id) continue;
    if (e.report.status == "open") ++out.open_count;
    if (status != "all" && e.report.status != status) continue;
    if (!category.empty() && e.report.category != category) continue;
    if (!impact.empty() && e.report.impact != impact) continue;
    if (!query.empty() && toLowerAscii(e.report.title + "\n" + e.report.description).find(query) == std::string::npos) {
      continue;
    }
    matching.push_back(&e);
  }
  for (std::size_t i = offset; i < matching.size() && out.reports->size() < static_cast<std::size_t>(limit); ++i) {
    out.reports->push_back(viewLocked(*matching[i]));
  }
  if (offset + out.reports->size() < matching.size()) {
    out.next_cursor = "page_" + std::to_string(offset + out.reports->size());
  }
  return Response::json(200, toJsonValue(out));
}

Response FeedbackStore::show(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  return Response::json(200, toJsonValue(viewLocked(findLocked(req, who))));
}

Response FeedbackStore::allocate(Request& req) {
  Caller who = caller(req);
  Json body = req.json();
  if (!body.is_object()) throw HttpError(400, "attachment request must be a JSON object");
  feedback::Attachment want;
  try {
    JsonReader(body, "attachment request")
        .get("content_type", want.content_type)
        .get("filename", want.filename)
        .get("sha256", want.sha256)
        .get("size", want.size);
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
  if (want.filename.empty() || want.content_type.empty()) throw HttpError(400, "attachment needs filename and content_type");
  if (want.size < 1 || want.size > kMaxFeedbackAttachmentBytes) throw HttpError(400, "attachment must be 1 byte to 10 MiB");
  if (!isHex64(want.sha256)) throw HttpError(400, "attachment sha256 must be 64 lower-case hex digits");

  std::lock_guard lk(mu_);
  Entry& e = findLocked(req, who);
  // The same content from the same machine resumes its upload.
  for (auto& u : e.uploads) {
    const auto& r = u.record;
    if (u.uploader == who.id && r.sha256 == want.sha256 && r.size == want.size && r.filename == want.filename &&
        r.content_type == want.content_type) {
      feedback::Attachment reply = u.record;
      for (const auto& [i, bytes] : u.chunks) reply.chunks[std::to_string(i)] = sha256Hex(bytes);
      return Response::json(200, toJsonValue(reply));
    }
  }
  if (e.uploads.size() >= 3) throw HttpError(409, "feedback report already has 3 attachments");
  Upload u;
  u.uploader = who.id;
  u.record = want;
  u.record.id = "attachment_" + randomHex(12);
  u.record.report_id = e.report.id;
  u.record.state = "pending";
  u.record.created_at = Time::now();
  u.record.expires_at = u.record.created_at + std::chrono::hours(24);
  u.record.upload_path = "/v12/feedback/" + e.report.id + "/attachments/" + u.record.id;
  u.record.chunk_size = script_.chunk_size;
  e.uploads.push_back(u);
  e.report.updated_at = Time::now();
  return Response::json(201, toJsonValue(u.record));
}

Response FeedbackStore::chunk(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  Entry& e = findLocked(req, who);
  Upload& u = findUploadLocked(e, req);
  if (u.uploader != who.id) throw HttpError(403, "only the uploader may store chunks");
  const std::string text = queryValue(req, "chunk");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw HttpError(400, "chunk index must be a decimal number");
  }
  std::int64_t index = std::stoll(text);
  if (index >= chunkCount(u.record)) throw HttpError(404, "chunk not found");
  std::int64_t want = std::min(u.record.size - index * u.record.chunk_size, u.record.chunk_size);
  if (static_cast<std::int64_t>(req.body.size()) != want) throw HttpError(400, "chunk has the wrong length");
  if (req.header("x-zorv-sha256") != req.bodySha256()) {
    throw HttpError(400, "chunk SHA-256 does not match X-ZORV-SHA256");
  }
  ++u.puts[index];
  if (u.record.state != "ready") u.chunks[index] = req.body;
  return Response::json(200, Json{{"status", "stored"}});
}

Response FeedbackStore::finish(Request& req) {
  Caller who = caller(req);
  std::lock_guard lk(mu_);
  Entry& e = findLocked(req, who);
  Upload& u = findUploadLocked(e, req);
  if (u.uploader != who.id) throw HttpError(403, "only the uploader may finish an attachment");
  if (queryValue(req, "complete") == "1") {
    if (u.record.state != "ready") {
      if (static_cast<std::int64_t>(u.chunks.size()) != chunkCount(u.record)) {
        throw HttpError(409, "feedback attachment is missing chunks");
      }
      std::string whole;
      for (const auto& [i, bytes] : u.chunks) whole += bytes;
      if (sha256Hex(whole) != u.record.sha256) throw HttpError(409, "feedback attachment SHA-256 does not match its chunks");
      u.content = std::move(whole);
      u.chunks.clear();
      u.record.state = "ready";
      e.report.updated_at = Time::now();
    }
    feedback::Attachment reply = u.record;
    reply.state = script_.complete_state;
    return Response::json(200, toJsonValue(reply));
  }
  if (queryValue(req, "ack") == "1") {
    if (!trimSpace(req.body).empty() && !req.json().is_object()) {
      throw HttpError(400, "acknowledgement body must be a JSON object");
    }
    if (u.record.state != "ready") throw HttpError(409, "feedback attachment is not complete");
    ++u.acks;
    return Response::json(200, Json::object());
  }
  throw HttpError(400, "unsupported feedback attachment request");
}

// --- test hooks ----------------------------------------------------------------

Response FeedbackStore::adminState(Request&) {
  std::lock_guard lk(mu_);
  Json reports = Json::array();
  for (const auto& e : entries_) {
    Json j = toJsonValue(viewLocked(e));
    j["fleet_id"] = e.fleet_id;
    j["submitter"] = e.submitter;
    j["submission_id"] = e.submission_id;
    Json uploads = Json::array();
    for (const auto& u : e.uploads) {
      Json puts = Json::object();
      for (const auto& [i, n] : u.puts) puts[std::to_string(i)] = n;
      uploads.push_back(Json{{"id", u.record.id},
                             {"state", u.record.state},
                             {"acks", u.acks},
                             {"chunk_puts", puts},
                             {"content_base64", base64Encode(u.content)}});
    }
    j["uploads"] = std::move(uploads);
    reports.push_back(std::move(j));
  }
  return Response::json(200, Json{{"reports", reports}});
}

Response FeedbackStore::adminPlant(Request& req) {
  Json body = req.json();
  feedback::Report r;
  std::string fleet_id = default_fleet_;
  try {
    fromJsonValue(body, r, "feedback report");
    JsonReader(body, "feedback report").get("fleet_id", fleet_id);
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    if (e.report.id != r.id || r.id.empty()) continue;
    // A maintainer's change: the status and the resolution.
    if (!r.status.empty()) e.report.status = r.status;
    e.report.close_reason = r.close_reason;
    e.report.admin_note = r.admin_note;
    e.report.shipped_version = r.shipped_version;
    e.report.closed_at = r.closed_at;
    e.report.updated_at = Time::now();
    return Response::json(200, toJsonValue(viewLocked(e)));
  }
  Entry e;
  e.fleet_id = fleet_id;
  if (r.id.empty()) r.id = "feedback_" + randomHex(12);
  if (r.status.empty()) r.status = "open";
  if (r.created_at.isZero()) r.created_at = Time::now();
  if (r.updated_at.isZero()) r.updated_at = r.created_at;
  r.attachments.reset();
  e.report = std::move(r);
  entries_.push_back(std::move(e));
  return Response::json(201, toJsonValue(viewLocked(entries_.back())));
}

Response FeedbackStore::adminSettings(Request& req) {
  Json body = req.json();
  FeedbackScript s;
  {
    std::lock_guard lk(mu_);
    s = script_;
  }
  try {
    JsonReader(body, "feedback settings").get("chunk_size", s.chunk_size).get("complete_state", s.complete_state);
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
  if (s.chunk_size < 1) throw HttpError(400, "chunk_size must be positive");
  std::lock_guard lk(mu_);
  script_ = s;
  return Response::empty(204);
}

}  // namespace zorv::relaysim
