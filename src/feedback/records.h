// The feedback records exchanged with the relay as JSON, in the member
// order the relay and `--json` output use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "feedback/feedback.h"

namespace zorv::feedback {

void to_json(Json& j, const Create& v);
void from_json(const Json& j, Create& v);

struct Reporter {
  std::string machine_id;
  std::string machine_name;
  std::string role;
  std::string version;  // omitted when empty
  std::string os;       // omitted when empty
  std::string arch;     // omitted when empty
};
void to_json(Json& j, const Reporter& v);
void from_json(const Json& j, Reporter& v);

// One attachment; also the relay's answer to an upload allocation and to its
// completion.
struct Attachment {
  std::string id;
  std::string report_id;
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  std::string sha256;
  std::string state;  // "ready" once verified
  Time created_at;
  std::optional<Time> expires_at;
  std::string upload_path;   // omitted when empty
  std::int64_t chunk_size = 0;  // omitted when 0
  std::map<std::string, std::string> chunks;  // decimal chunk index -> hex digest held; omitted when empty
};
void to_json(Json& j, const Attachment& v);
void from_json(const Json& j, Attachment& v);

struct Report {
  std::string id;
  std::string title;
  std::string description;
  std::string category;
  std::string impact;
  std::string status;  // "open" or "closed"
  Time created_at;
  Time updated_at;
  Reporter reporter;
  std::string target_client_id;
  std::vector<std::string> request_ids;
  std::string close_reason;
  std::string admin_note;
  std::string shipped_version;
  std::optional<Time> closed_at;
  // Always written: null when the relay sent none or null.
  std::optional<std::vector<Attachment>> attachments;
};
void to_json(Json& j, const Report& v);
void from_json(const Json& j, Report& v);

// One page of reports.
struct List {
  std::optional<std::vector<Report>> reports;  // always written
  std::string next_cursor;
  std::int64_t open_count = 0;
  std::optional<std::int64_t> unread_count;
  std::optional<Time> last_seen_at;
};
void to_json(Json& j, const List& v);
void from_json(const Json& j, List& v);

}  // namespace zorv::feedback
