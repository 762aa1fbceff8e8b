#include "snapshot/manifest.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/parallel.h"
#include "core/text.h"

namespace zorv::snapshot {

namespace {

// Entries encoded by one worker at a time.
constexpr size_t kEntriesPerPart = 64;
// Room reserved per encoded entry: path, digest and punctuation of a usual one.
constexpr size_t kEntryTextEstimate = 160;

}  // namespace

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

void writeEntryMembers(JsonTextWriter& w, const Entry& e) {
  w.key("path").string(e.path);
  w.key("type").string(e.type);
  w.key("size").integer(e.size);
  w.key("sha256").string(e.sha256);
  if (e.executable) w.key("executable").boolean(true);
  if (!e.link_target.empty()) w.key("link_target").string(e.link_target);
}

namespace {

void writeEntries(JsonTextWriter& w, const std::vector<Entry>& entries) {
  w.beginArray();
  for (const auto& e : entries) {
    w.beginObject();
    writeEntryMembers(w, e);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

namespace {

// The members of to_json(Manifest), the entries array written by `entries`
// (called where the array stands).
template <typename WriteEntries>
void writeManifest(JsonTextWriter& w, const Manifest& m, WriteEntries entries) {
  w.beginObject();
  w.key("version").integer(m.version);
  w.key("snapshot_id").string(m.snapshot_id);
  if (!m.base_snapshot_id.empty()) w.key("base_snapshot_id").string(m.base_snapshot_id);
  w.key("full").boolean(m.full);
  if (m.tracked_only) w.key("tracked_only").boolean(true);
  w.key("tracked_files").integer(m.tracked_files);
  w.key("untracked_files").integer(m.untracked_files);
  w.key("explicit_files").integer(m.explicit_files);
  w.key("created_at").string(m.created_at.rfc3339());
  w.key("entries");
  entries(w);
  w.key("changes");
  // A tree without changes says so with null rather than an empty list.
  if (m.changes.empty()) {
    w.null();
  } else {
    writeEntries(w, m.changes);
  }
  if (!m.removals.empty()) {
    w.key("removals").beginArray();
    for (const auto& r : m.removals) w.string(r);
    w.endArray();
  }
  w.endObject();
}

}  // namespace

std::string encodeManifest(const Manifest& m) {
  // The members of to_json, written straight out: a manifest of a large
  // tree is the biggest text of a build.
  std::string out;
  out.reserve(256 + (m.entries.size() + m.changes.size()) * kEntryTextEstimate);
  JsonTextWriter w(out, false);
  writeManifest(w, m, [&](JsonTextWriter& ew) { writeEntries(ew, m.entries); });
  return out;
}

std::vector<std::string> encodeManifestParts(const Manifest& m, unsigned workers) {
  // The manifest with an empty entries array, cut where the entries go.
  std::string skeleton;
  size_t cut = 0;
  JsonTextWriter w(skeleton, false);
  writeManifest(w, m, [&](JsonTextWriter& ew) {
    ew.beginArray();
    cut = skeleton.size();
    ew.endArray();
  });
  const size_t n = m.entries.size();
  const size_t chunks = (n + kEntriesPerPart - 1) / kEntriesPerPart;
  std::vector<std::string> parts(chunks + 2);
  parts.front() = skeleton.substr(0, cut);
  parts.back() = skeleton.substr(cut);
  parallelFor(chunks, workers, [&](size_t k) {
    const size_t begin = k * kEntriesPerPart, end = std::min(n, begin + kEntriesPerPart);
    std::string& text = parts[k + 1];
    text.reserve((end - begin) * kEntryTextEstimate);
    // Written as an array of its own, whose "[" becomes the comma that
    // follows the chunk before (the first chunk follows the array's own "[").
    JsonTextWriter cw(text, false);
    cw.beginArray();
    for (size_t i = begin; i < end; ++i) {
      cw.beginObject();
      writeEntryMembers(cw, m.entries[i]);
      cw.endObject();
    }
    if (k == 0) {
      text.erase(0, 1);
    } else {
      text[0] = ',';
    }
  });
  return parts;
}

namespace {

// Fills a manifest straight from the parser's events, without a document
// tree in between: the manifest of a large tree is the biggest text a client
// reads. Whatever it does not expect (a member of another type, a repeated
// member, a null entry, a time that does not parse) stops it, and the text
// is decoded the general way, which reports such input as it always has.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestReader(Manifest& m) : m_(m) {}

  bool null() override {
    if (skipping()) return skipped();
    // A null member leaves the field as it is.
    return (place_ == Place::kTop || place_ == Place::kEntry) && field_ != Field::kNone;
  }
  bool boolean(bool v) override {
    if (skipping()) return skipped();
    if (place_ == Place::kTop && field_ == Field::kFull) return set(m_.full, v);
    if (place_ == Place::kTop && field_ == Field::kTrackedOnly) return set(m_.tracked_only, v);
    if (place_ == Place::kEntry && field_ == Field::kExecutable) return set(entry().executable, v);
    return false;
  }
  bool number_integer(std::int64_t v) override {
    if (skipping()) return skipped();
    if (place_ == Place::kEntry) return field_ == Field::kSize && set(entry().size, v);
    if (place_ != Place::kTop) return false;
    switch (field_) {
      case Field::kVersion: return set(m_.version, v);
      case Field::kTrackedFiles: return set(m_.tracked_files, v);
      case Field::kUntrackedFiles: return set(m_.untracked_files, v);
      case Field::kExplicitFiles: return set(m_.explicit_files, v);
      default: return false;
    }
  }
  bool number_unsigned(std::uint64_t v) override {
    if (skipping()) return skipped();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return number_integer(static_cast<std::int64_t>(v));
  }
  bool number_float(double, const std::string&) override { return skipping() && skipped(); }
  bool binary(nlohmann::json_sax<Json>::binary_t&) override { return false; }
  bool string(std::string& v) override {
    if (skipping()) return skipped();
    if (place_ == Place::kRemovals) {
      m_.removals.push_back(std::move(v));
      return true;
    }
    if (place_ == Place::kEntry) {
      switch (field_) {
        case Field::kPath: return set(entry().path, std::move(v));
        case Field::kType: return set(entry().type, std::move(v));
        case Field::kSha256: return set(entry().sha256, std::move(v));
        case Field::kLinkTarget: return set(entry().link_target, std::move(v));
        default: return false;
      }
    }
    if (place_ != Place::kTop) return false;
    switch (field_) {
      case Field::kSnapshotID: return set(m_.snapshot_id, std::move(v));
      case Field::kBaseSnapshotID: return set(m_.base_snapshot_id, std::move(v));
      case Field::kCreatedAt:
        try {
          return set(m_.created_at, Time::parseRfc3339(v));
        } catch (const std::exception&) {
          return false;
        }
      default: return false;
    }
  }
  bool start_object(std::size_t) override {
    if (skipping()) return nest();
    if (place_ == Place::kStart) {
      place_ = Place::kTop;
      return true;
    }
    if (place_ != Place::kEntries) return false;
    list_->emplace_back();
    place_ = Place::kEntry;
    seen_entry_ = 0;
    return true;
  }
  bool end_object() override {
    if (skipping()) return unnest();
    if (place_ == Place::kEntry) {
      place_ = Place::kEntries;
    } else {
      place_ = Place::kDone;
    }
    field_ = Field::kNone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping()) return nest();
    if (place_ != Place::kTop) return false;
    if (field_ == Field::kEntries || field_ == Field::kChanges) {
      list_ = field_ == Field::kEntries ? &m_.entries : &m_.changes;
      place_ = Place::kEntries;
      return true;
    }
    if (field_ == Field::kRemovals) {
      place_ = Place::kRemovals;
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skipping()) return unnest();
    place_ = Place::kTop;
    field_ = Field::kNone;
    return true;
  }
  bool key(std::string& k) override {
    if (skipping()) return true;
    field_ = place_ == Place::kTop ? topField(k) : entryField(k);
    if (field_ == Field::kNone) {
      skip_depth_ = 1;  // the member's value, whatever it holds
      return true;
    }
    unsigned& seen = place_ == Place::kTop ? seen_top_ : seen_entry_;
    unsigned bit = 1u << static_cast<unsigned>(field_);
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return place_ == Place::kDone; }

 private:
  enum class Place { kStart, kTop, kEntries, kEntry, kRemovals, kDone };
  enum class Field {
    kVersion, kSnapshotID, kBaseSnapshotID, kFull, kTrackedOnly, kTrackedFiles, kUntrackedFiles, kExplicitFiles,
    kCreatedAt, kEntries, kChanges, kRemovals,
    kPath, kType, kSize, kSha256, kExecutable, kLinkTarget,
    kNone,
  };

  static Field topField(std::string_view k) {
    static const std::pair<std::string_view, Field> kFields[] = {
        {"version", Field::kVersion}, {"snapshot_id", Field::kSnapshotID},
        {"base_snapshot_id", Field::kBaseSnapshotID}, {"full", Field::kFull},
        {"tracked_only", Field::kTrackedOnly}, {"tracked_files", Field::kTrackedFiles},
        {"untracked_files", Field::kUntrackedFiles}, {"explicit_files", Field::kExplicitFiles},
        {"created_at", Field::kCreatedAt}, {"entries", Field::kEntries},
        {"changes", Field::kChanges}, {"removals", Field::kRemovals},
    };
    for (const auto& [name, f] : kFields) {
      if (name == k) return f;
    }
    return Field::kNone;
  }
  static Field entryField(std::string_view k) {
    static const std::pair<std::string_view, Field> kFields[] = {
        {"path", Field::kPath}, {"type", Field::kType}, {"size", Field::kSize},
        {"sha256", Field::kSha256}, {"executable", Field::kExecutable}, {"link_target", Field::kLinkTarget},
    };
    for (const auto& [name, f] : kFields) {
      if (name == k) return f;
    }
    return Field::kNone;
  }

  template <typename T, typename V>
  bool set(T& field, V&& v) {
    field = std::forward<V>(v);
    return true;
  }
  Entry& entry() { return list_->back(); }

  // An unknown member's value is passed over: skip_depth_ is 1 before it
  // starts and counts the containers open inside it.
  bool skipping() const { return skip_depth_ > 0; }
  bool skipped() {
    if (skip_depth_ == 1) skip_depth_ = 0;
    return true;
  }
  bool nest() {
    ++skip_depth_;
    return true;
  }
  bool unnest() {
    --skip_depth_;
    return skipped();
  }

  Manifest& m_;
  Place place_ = Place::kStart;
  Field field_ = Field::kNone;
  std::vector<Entry>* list_ = nullptr;
  unsigned seen_top_ = 0, seen_entry_ = 0;
  int skip_depth_ = 0;
};

}  // namespace

Manifest decodeManifest(std::string_view text) {
  if (isValidUtf8(text)) {
    Manifest m;
    ManifestReader reader(m);
    // Not strict: whatever follows the first value is ignored.
    if (Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, false) &&
        reader.complete()) {
      return m;
    }
  }
  Manifest m;
  fromJsonValue(parseFirstJson(text), m, "manifest");
  return m;
}

}  // namespace zorv::snapshot
