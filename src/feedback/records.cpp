#include "feedback/records.h"

namespace zorv::feedback {

void to_json(Json& j, const Create& v) {
  j = Json::object();
  put(j, "submission_id", v.submission_id);
  put(j, "title", v.title);
  put(j, "description", v.description);
  put(j, "category", v.category);
  put(j, "impact", v.impact);
  if (v.target_client_id && !v.target_client_id->empty()) put(j, "target_client_id", *v.target_client_id);
  putOmitempty(j, "request_ids", v.request_ids);
}

void from_json(const Json& j, Create& v) {
  JsonReader(j, "feedback submission")
      .get("submission_id", v.submission_id)
      .get("title", v.title)
      .get("description", v.description)
      .get("category", v.category)
      .get("impact", v.impact)
      .get("target_client_id", v.target_client_id)
      .get("request_ids", v.request_ids);
}

void to_json(Json& j, const Reporter& v) {
  j = Json::object();
  put(j, "machine_id", v.machine_id);
  put(j, "machine_name", v.machine_name);
  put(j, "role", v.role);
  putOmitempty(j, "version", v.version);
  putOmitempty(j, "os", v.os);
  putOmitempty(j, "arch", v.arch);
}

void from_json(const Json& j, Reporter& v) {
  JsonReader(j, "feedback reporter")
      .get("machine_id", v.machine_id)
      .get("machine_name", v.machine_name)
      .get("role", v.role)
      .get("version", v.version)
      .get("os", v.os)
      .get("arch", v.arch);
}

void to_json(Json& j, const Attachment& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "report_id", v.report_id);
  put(j, "filename", v.filename);
  put(j, "content_type", v.content_type);
  put(j, "size", v.size);
  put(j, "sha256", v.sha256);
  put(j, "state", v.state);
  put(j, "created_at", v.created_at);
  putOmitempty(j, "expires_at", v.expires_at);
  putOmitempty(j, "upload_path", v.upload_path);
  putOmitempty(j, "chunk_size", v.chunk_size);
  putOmitempty(j, "chunks", v.chunks);
}

void from_json(const Json& j, Attachment& v) {
  JsonReader(j, "feedback attachment")
      .get("id", v.id)
      .get("report_id", v.report_id)
      .get("filename", v.filename)
      .get("content_type", v.content_type)
      .get("size", v.size)
      .get("sha256", v.sha256)
      .get("state", v.state)
      .get("created_at", v.created_at)
      .get("expires_at", v.expires_at)
      .get("upload_path", v.upload_path)
      .get("chunk_size", v.chunk_size)
      .get("chunks", v.chunks);
}

void to_json(Json& j, const Report& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "title", v.title);
  put(j, "description", v.description);
  put(j, "category", v.category);
  put(j, "impact", v.impact);
  put(j, "status", v.status);
  put(j, "created_at", v.created_at);
  put(j, "updated_at", v.updated_at);
  put(j, "reporter", v.reporter);
  putOmitempty(j, "target_client_id", v.target_client_id);
  putOmitempty(j, "request_ids", v.request_ids);
  putOmitempty(j, "close_reason", v.close_reason);
  putOmitempty(j, "admin_note", v.admin_note);
  putOmitempty(j, "shipped_version", v.shipped_version);
  putOmitempty(j, "closed_at", v.closed_at);
  put(j, "attachments", v.attachments);
}

void from_json(const Json& j, Report& v) {
  JsonReader(j, "feedback report")
      .get("id", v.id)
      .get("title", v.title)
      .get("description", v.description)
      .get("category", v.category)
      .get("impact", v.impact)
      .get("status", v.status)
      .get("created_at", v.created_at)
      .get("updated_at", v.updated_at)
      .get("reporter", v.reporter)
      .get("target_client_id", v.target_client_id)
      .get("request_ids", v.request_ids)
      .get("close_reason", v.close_reason)
      .get("admin_note", v.admin_note)
      .get("shipped_version", v.shipped_version)
      .get("closed_at", v.closed_at)
      .get("attachments", v.attachments);
}

void to_json(Json& j, const List& v) {
  j = Json::object();
  put(j, "reports", v.reports);
  putOmitempty(j, "next_cursor", v.next_cursor);
  put(j, "open_count", v.open_count);
  putOmitempty(j, "unread_count", v.unread_count);
  putOmitempty(j, "last_seen_at", v.last_seen_at);
}

void from_json(const Json& j, List& v) {
  JsonReader(j, "feedback list")
      .get("reports", v.reports)
      .get("next_cursor", v.next_cursor)
      .get("open_count", v.open_count)
      .get("unread_count", v.unread_count)
      .get("last_seen_at", v.last_seen_at);
}

}  // namespace zorv::feedback
