#include "snapshot/manifest.h"

#include <algorithm>

#include "core/parallel.h"

namespace zorv::snapshot {

void to_json(Json& j, const Entry& e) {
  j = Json::object();
  put(j, "path", e.path);
  put(j, "type", e.type);
  put(j, "size", e.size);
  put(j, "sha256", e.sha256);
  putOmitempty(j, "executable", e.executable);
  putOmitempty(j, "link_target", e.link_target);
}

void from_json(const Json& j, Entry& e) {
  JsonReader(j, "Entry")
      .get("path", e.path)
      .get("type", e.type)
      .get("size", e.size)
      .get("sha256", e.sha256)
      .get("executable", e.executable)
      .get("link_target", e.link_target);
}

void to_json(Json& j, const Manifest& m) {
  j = Json::object();
  put(j, "version", m.version);
  put(j, "snapshot_id", m.snapshot_id);
  putOmitempty(j, "base_snapshot_id", m.base_snapshot_id);
  put(j, "full", m.full);
  putOmitempty(j, "tracked_only", m.tracked_only);
  put(j, "tracked_files", m.tracked_files);
  put(j, "untracked_files", m.untracked_files);
  put(j, "explicit_files", m.explicit_files);
  put(j, "created_at", m.created_at);
  put(j, "entries", m.entries);
  // A tree without changes says so with null rather than an empty list.
  if (m.changes.empty()) {
    j["changes"] = nullptr;
  } else {
    put(j, "changes", m.changes);
  }
  putOmitempty(j, "removals", m.removals);
}

void from_json(const Json& j, Manifest& m) {
  JsonReader(j, "Manifest")
      .get("version", m.version)
      .get("snapshot_id", m.snapshot_id)
      .get("base_snapshot_id", m.base_snapshot_id)
      .get("full", m.full)
      .get("tracked_only", m.tracked_only)
      .get("tracked_files", m.tracked_files)
      .get("untracked_files", m.untracked_files)
      .get("explicit_files", m.explicit_files)
      .get("created_at", m.created_at)
      .get("entries", m.entries)
      .get("changes", m.changes)
      .get("removals", m.removals);
}

std::string encodeArray(size_t n, const std::function<Json(size_t)>& element, int depth) {
  if (n == 0) return "[]";
  std::vector<std::string> parts(n);
  std::string pad;
  if (depth >= 0) pad.append(1, '\n').append(2 * static_cast<size_t>(depth + 1), ' ');
  parallelFor(n, 0, [&](size_t i) {
    if (depth < 0) {
      parts[i] = dumpJson(element(i));
      return;
    }
    // JSON strings hold no raw newline: every one is a line break to indent.
    std::string text = dumpJsonIndented(element(i));
    std::string& out = parts[i];
    out.reserve(text.size() + text.size() / 8);
    out += pad;
    for (char c : text) {
      if (c == '\n') {
        out += pad;
      } else {
        out += c;
      }
    }
  });
  size_t size = 2;
  for (const auto& p : parts) size += p.size() + 1;
  std::string out;
  out.reserve(size + 8 + 2 * static_cast<size_t>(std::max(depth, 0)));
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  if (depth >= 0) out += pad.substr(0, pad.size() - 2);
  out += ']';
  return out;
}

std::string encodeManifest(const Manifest& m) {
  if (m.entries.size() < kParallelEncodeEntries) return dumpJson(toJsonValue(m));
  Manifest head;
  head.version = m.version;
  head.snapshot_id = m.snapshot_id;
  head.base_snapshot_id = m.base_snapshot_id;
  head.full = m.full;
  head.tracked_only = m.tracked_only;
  head.tracked_files = m.tracked_files;
  head.untracked_files = m.untracked_files;
  head.explicit_files = m.explicit_files;
  head.created_at = m.created_at;
  head.removals = m.removals;
  std::string text = dumpJson(toJsonValue(head));
  // Keys and the strings before them hold no unescaped quote, so the first
  // match is the members themselves, written side by side.
  constexpr std::string_view kHole = R"("entries":[],"changes":null)";
  size_t hole = text.find(kHole);
  std::string out = text.substr(0, hole);
  out += R"("entries":)";
  out += encodeArray(m.entries.size(), [&](size_t i) { return toJsonValue(m.entries[i]); }, -1);
  out += R"(,"changes":)";
  out += m.changes.empty() ? "null"
                           : encodeArray(m.changes.size(), [&](size_t i) { return toJsonValue(m.changes[i]); }, -1);
  out.append(text, hole + kHole.size());
  return out;
}

Manifest decodeManifest(std::string_view text) {
  Manifest m;
  fromJsonValue(parseFirstJson(text), m, "manifest");
  return m;
}

}  // namespace zorv::snapshot
