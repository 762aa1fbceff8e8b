#include "snapshot/managed_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "state/state.h"

namespace zorv::snapshot {

void to_json(Json& j, const StatFacts& f) {
  j = Json::object();
  put(j, "size", f.size);
  put(j, "mtime_ns", f.mtime_ns);
  put(j, "ctime_ns", f.ctime_ns);
  put(j, "inode", f.inode);
}

void from_json(const Json& j, StatFacts& f) {
  JsonReader(j, "StatFacts")
      .get("size", f.size)
      .get("mtime_ns", f.mtime_ns)
      .get("ctime_ns", f.ctime_ns)
      .get("inode", f.inode);
}

namespace {

Json stateEntry(const ManagedState& s, const Entry& e) {
  Json element = toJsonValue(e);
  if (auto it = s.stats.find(e.path); it != s.stats.end()) put(element, "stat", it->second);
  return element;
}

// dumpJsonIndented(toJsonValue(s)) and the newline that ends the file,
// written straight out: the state of a large workspace is the biggest text a
// sync writes on the client.
std::string encodeState(const ManagedState& s) {
  // Room for the whole text at once: growing it would copy it into fresh
  // pages. An indented entry with its facts takes about 340 bytes besides
  // its path and link target.
  size_t room = 128;
  for (const auto& e : s.entries) room += 360 + e.path.size() + e.link_target.size();
  std::string out;
  out.reserve(room);
  JsonTextWriter w(out, true);
  w.beginObject();
  w.key("version").integer(s.version);
  w.key("snapshot_id").string(s.snapshot_id);
  w.key("entries").beginArray();
  for (const auto& e : s.entries) {
    w.beginObject();
    writeEntryMembers(w, e);
    if (auto it = s.stats.find(e.path); it != s.stats.end()) {
      const StatFacts& f = it->second;
      w.key("stat").beginObject();
      w.key("size").integer(f.size);
      w.key("mtime_ns").integer(f.mtime_ns);
      w.key("ctime_ns").integer(f.ctime_ns);
      w.key("inode").unsignedInteger(f.inode);
      w.endObject();
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  out += '\n';
  return out;
}

}  // namespace

void to_json(Json& j, const ManagedState& s) {
  j = Json::object();
  put(j, "version", s.version);
  put(j, "snapshot_id", s.snapshot_id);
  Json entries = Json::array();
  for (const auto& e : s.entries) entries.push_back(stateEntry(s, e));
  j["entries"] = std::move(entries);
}

void from_json(const Json& j, ManagedState& s) {
  JsonReader(j, "managedState").get("version", s.version).get("snapshot_id", s.snapshot_id).get("entries", s.entries);
  // Facts ride along inside the entries; a state written without them loads
  // without them.
  auto entries = j.find("entries");
  if (entries == j.end() || !entries->is_array() || entries->size() != s.entries.size()) return;
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const Json& element = (*entries)[i];
    auto stat = element.find("stat");
    if (stat == element.end() || stat->is_null()) continue;
    fromJsonValue(*stat, s.stats[s.entries[i].path], "managedState.entries.stat");
  }
}

namespace {

// Whether the file at path holds exactly text. It is compared piece by
// piece: the state of a large workspace is megabytes, which a fresh copy
// would fault in.
bool holdsExactly(const std::string& path, std::string_view text) {
  constexpr size_t kPiece = 256 * 1024;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  for (size_t at = 0;;) {
    ssize_t n = ::read(fd.get(), piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == text.size();
    if (static_cast<size_t>(n) > text.size() - at || std::memcmp(piece.get(), text.data() + at, n) != 0) return false;
    at += static_cast<size_t>(n);
  }
}

// The state last saved or read per file, with the file's bytes then: the
// state of a workspace of many thousand paths is cheap to read but costly to
// decode on every sync, and the same bytes decode to the same state.
class KnownStates {
 public:
  std::shared_ptr<const ManagedState> find(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = known_.find(path);
    if (it == known_.end() || !holdsExactly(path, it->second.text)) return nullptr;
    return it->second.state;
  }
  void remember(const std::string& path, std::string text, std::shared_ptr<const ManagedState> state) {
    std::lock_guard lock(mu_);
    known_.insert_or_assign(path, Known{std::move(text), std::move(state)});
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    known_.erase(path);
  }

 private:
  struct Known {
    std::string text;
    std::shared_ptr<const ManagedState> state;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
};

KnownStates& knownStates() {
  static KnownStates known;
  return known;
}

}  // namespace

std::shared_ptr<const ManagedState> loadManagedState(const std::string& path) {
  if (auto known = knownStates().find(path)) return known;
  std::string text;
  try {
    text = readFile(path);
  } catch (...) {
    auto err = std::current_exception();
    if (isNotExist(err)) return nullptr;
    throw wrap("read managed workspace state", err);
  }
  auto state = std::make_shared<ManagedState>();
  step("decode managed workspace state", [&] { fromJsonValue(parseJson(text), *state, "managedState"); });
  if (state->version != kManagedStateVersion || state->snapshot_id.empty()) {
    throw errorf("managed workspace state version {} is unsupported", state->version);
  }
  knownStates().remember(path, std::move(text), state);
  return state;
}

namespace {

// The atomic writer's steps on the real file system, except that the final
// rename goes through the install's file operations like its other moves.
class ManagedStateOps : public state::RealFileOps {
 public:
  explicit ManagedStateOps(snapshot::FileOps& ops) : ops_(ops) {}
  int createTemp(const std::string& dir, std::string_view prefix, std::string& name) override {
    return step("create managed workspace state", [&] { return state::RealFileOps::createTemp(dir, prefix, name); });
  }
  void rename(const std::string& from, const std::string& to) override {
    step("replace managed workspace state", [&] {
      ops_.rename(dirName(from), baseName(from), dirName(to), baseName(to));
    });
  }

 private:
  snapshot::FileOps& ops_;
};

}  // namespace

void saveManagedState(const std::string& path, ManagedState state, FileOps& ops) {
  std::string dir = dirName(path);
  step("create managed state directory", [&] { makeDirectories(dir, 0700); });
  std::string data = step("encode managed workspace state", [&] { return encodeState(state); });
  ManagedStateOps state_ops(ops);
  knownStates().forget(path);
  state::replaceFileContent(state_ops, path, data, 0600, kManagedTempPrefix, false);
  knownStates().remember(path, std::move(data), std::make_shared<const ManagedState>(std::move(state)));
}

}  // namespace zorv::snapshot
