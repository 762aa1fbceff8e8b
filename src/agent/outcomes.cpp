#include "agent/outcomes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/scope.h"
#include "state/state.h"

namespace zorv::agent {

namespace {

constexpr const char* kRecordSuffix = ".json";
// Beside a record: the process group of its running command. Not a record
// (not ".json"), and never synced, as only a restarted agent on a machine
// that stayed up reads it.
constexpr const char* kProcessNoteSuffix = ".group";

bool validIdentifier(const std::string& id) {
  if (id.empty() || id.size() > kMaxOutcomeIdentifierBytes) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validIdentity(const CommandOutcome& o) {
  return validIdentifier(o.fleet_id) && validIdentifier(o.parent_id) && validIdentifier(o.client_id) &&
         validIdentifier(o.session_id) && validIdentifier(o.request_id);
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw errnoError("open", dir);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    throw errnoError("readdir", dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads at most limit+1 bytes so that a larger file shows as too large.
// Throws the open failure as it is and a read failure as `invalid`.
std::string readBounded(const std::string& path, std::size_t limit) {
  FileReader file(UniqueFd(openRegular(path)), path);
  try {
    return readUpTo(file, limit + 1);
  } catch (const std::exception&) {
    throw Error("invalid retained command outcome", std::current_exception());
  }
}

void removeRecordFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path);
}

// A note left over stops nothing: it is read only beside an unfinished record.
void removeProcessNote(const std::string& path) noexcept { ::unlink(path.c_str()); }

// The process group noted for an unfinished record. A note that is missing
// or damaged (after a crash of the machine, which ended the group) leaves
// the record as it is.
void readProcessNote(const std::string& path, CommandOutcome& record) {
  try {
    std::string data = readBounded(path, kMaxCommandOutcomeFileBytes);
    if (data.size() > kMaxCommandOutcomeFileBytes) return;
    Json note = parseJson(data);
    auto group = note.at("process_group").get<std::int64_t>();
    auto ticks = note.at("process_start_ticks").get<std::uint64_t>();
    auto boot = note.value("process_boot_id", std::string());
    record.process_group = group;
    record.process_start_ticks = ticks;
    record.process_boot_id = boot;
  } catch (...) {
  }
}

}  // namespace

std::string CommandOutcome::key() const {
  // The identity rule leaves nothing to escape in the four strings.
  return sha256Hex("[\"" + fleet_id + "\",\"" + parent_id + "\",\"" + client_id + "\",\"" + request_id + "\"]");
}

void to_json(Json& j, const CommandOutcome& v) {
  j = Json::object();
  put(j, "fleet_id", v.fleet_id);
  put(j, "parent_id", v.parent_id);
  put(j, "client_id", v.client_id);
  put(j, "session_id", v.session_id);
  put(j, "request_id", v.request_id);
  put(j, "expires_at", v.expires_at);
  if (v.process_group != 0) put(j, "process_group", v.process_group);
  if (v.process_start_ticks != 0) put(j, "process_start_ticks", v.process_start_ticks);
  if (!v.process_boot_id.empty()) put(j, "process_boot_id", v.process_boot_id);
  putOmitempty(j, "result", v.result);
}

void from_json(const Json& j, CommandOutcome& v) {
  JsonReader(j, "commandOutcome")
      .get("fleet_id", v.fleet_id)
      .get("parent_id", v.parent_id)
      .get("client_id", v.client_id)
      .get("session_id", v.session_id)
      .get("request_id", v.request_id)
      .get("expires_at", v.expires_at)
      .get("process_group", v.process_group)
      .get("process_start_ticks", v.process_start_ticks)
      .get("process_boot_id", v.process_boot_id)
      .get("result", v.result);
}

CommandOutcome outcomeIdentity(const protocol::Envelope& route) {
  CommandOutcome o;
  o.fleet_id = route.fleet_id;
  o.parent_id = route.parent_id;
  o.client_id = route.client_id;
  o.session_id = route.session_id;
  o.request_id = route.request_id;
  if (!validIdentity(o)) throw Error("invalid command outcome identity");
  return o;
}

std::shared_ptr<CommandOutcomeStore> newCommandOutcomeStore(const std::string& dir, CommandOutcomeStore::Clock now) {
  state::currentFileOps().mkdirAll(dir, state::kPrivateDirMode);
  std::shared_ptr<CommandOutcomeStore> store(new CommandOutcomeStore(dir, std::move(now)));
  for (const auto& name : listDirectory(dir)) {
    if (!endsWith(name, kRecordSuffix)) continue;
    std::string path = store->pathOf(name.substr(0, name.size() - std::string_view(kRecordSuffix).size()));
    struct stat st;
    bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir || store->records_.size() >= kMaxCommandOutcomes) {
      throw Error("invalid or over-capacity command outcome store");
    }
    std::string data = readBounded(path, kMaxCommandOutcomeFileBytes);
    if (data.size() > kMaxCommandOutcomeFileBytes) throw Error("invalid retained command outcome");
    CommandOutcome record;
    try {
      record = decodeJson<CommandOutcome>(data, "commandOutcome");
    } catch (...) {
      throw Error("invalid retained command outcome", std::current_exception());
    }
    std::string key = record.key();
    if (!validIdentity(record) || name != key + kRecordSuffix || record.expires_at.isZero()) {
      throw Error("invalid retained command outcome identity");
    }
    if (!record.result && record.process_group == 0) readProcessNote(store->notePathOf(key), record);
    store->records_.emplace(std::move(key), std::move(record));
  }
  std::lock_guard lock(store->mu_);
  store->pruneLocked();
  return store;
}

std::string CommandOutcomeStore::pathOf(const std::string& key) const { return dir_ + "/" + key + kRecordSuffix; }

std::string CommandOutcomeStore::notePathOf(const std::string& key) const {
  return dir_ + "/" + key + kProcessNoteSuffix;
}

void CommandOutcomeStore::pruneLocked() {
  Time now = now_();
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.expires_at > now) {
      ++it;
      continue;
    }
    removeRecordFile(pathOf(it->first));
    removeProcessNote(notePathOf(it->first));
    it = records_.erase(it);
  }
}

void CommandOutcomeStore::reserve(const protocol::Envelope& route) {
  CommandOutcome record = outcomeIdentity(route);
  std::string key = record.key();
  std::unique_lock lock(mu_);
  pruneLocked();
  if (records_.count(key) || writing_.count(key)) {
    throw Error("command was already admitted; reconcile its original outcome instead of replaying");
  }
  if (records_.size() + reserving_ >= kMaxCommandOutcomes) {
    throw Error("command outcome capacity reached; no command was started");
  }
  record.expires_at = now_() + kCommandOutcomeLifetime;
  ++reserving_;
  ScopeExit reserved([&] { --reserving_; });
  writeUnlocked(lock, key, [&] { state::savePrivateJson(pathOf(key), record); });
  records_.emplace(std::move(key), std::move(record));
}

void CommandOutcomeStore::writeUnlocked(std::unique_lock<std::mutex>& lock, const std::string& key,
                                        const std::function<void()>& write) {
  writing_.insert(key);
  lock.unlock();
  std::exception_ptr failure;
  try {
    write();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  writing_.erase(key);
  written_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

CommandOutcome& CommandOutcomeStore::reservationLocked(const CommandOutcome& identity) {
  auto it = records_.find(identity.key());
  if (it == records_.end() || it->second.session_id != identity.session_id) {
    throw Error("command outcome reservation is missing");
  }
  if (it->second.result) throw Error("command outcome is already terminal");
  return it->second;
}

void CommandOutcomeStore::updateReservation(const CommandOutcome& identity,
                                            const std::function<void(CommandOutcome&)>& change) {
  std::string key = identity.key();
  std::unique_lock lock(mu_);
  written_.wait(lock, [&] { return !writing_.count(key); });
  CommandOutcome updated = reservationLocked(identity);
  change(updated);
  writeUnlocked(lock, key, [&] { state::savePrivateJson(pathOf(key), updated); });
  if (auto it = records_.find(key); it != records_.end()) it->second = std::move(updated);
}

void CommandOutcomeStore::complete(const protocol::Envelope& route, const protocol::ExecResult& result) {
  CommandOutcome identity = outcomeIdentity(route);
  protocol::ExecResult retained = result;
  // Receipts travel through the relay: they say that the command failed,
  // not what its error text revealed.
  if (!retained.error.empty()) retained.error = kRetainedCommandError;
  updateReservation(identity, [&](CommandOutcome& r) { r.result = std::move(retained); });
  removeProcessNote(notePathOf(identity.key()));
}

void CommandOutcomeStore::recordProcess(const protocol::Envelope& route, std::int64_t process_group,
                                        std::uint64_t start_ticks, const std::string& boot_id) {
  CommandOutcome identity = outcomeIdentity(route);
  std::string key = identity.key();
  std::unique_lock lock(mu_);
  written_.wait(lock, [&] { return !writing_.count(key); });
  reservationLocked(identity);
  Json note = Json::object();
  note["process_group"] = process_group;
  note["process_start_ticks"] = start_ticks;
  note["process_boot_id"] = boot_id;
  writeUnlocked(lock, key, [&] {
    state::replaceFileContent(state::currentFileOps(), notePathOf(key), dumpJson(note) + "\n",
                              state::kPrivateFileMode, state::kTempStatePrefix, true,
                              state::Durability::kUntilReboot);
  });
  if (auto it = records_.find(key); it != records_.end()) {
    it->second.process_group = process_group;
    it->second.process_start_ticks = start_ticks;
    it->second.process_boot_id = boot_id;
  }
}

std::vector<CommandOutcome> CommandOutcomeStore::unfinished() const {
  std::lock_guard lock(mu_);
  std::vector<CommandOutcome> out;
  for (const auto& [key, record] : records_) {
    if (!record.result) out.push_back(record);
  }
  return out;
}

void CommandOutcomeStore::finishAbandoned(const CommandOutcome& record, const protocol::ExecResult& result) {
  updateReservation(record, [&](CommandOutcome& r) { r.result = result; });
  removeProcessNote(notePathOf(record.key()));
}

void CommandOutcomeStore::acknowledge(const protocol::Envelope& ack) {
  CommandOutcome identity = outcomeIdentity(ack);
  std::string key = identity.key();
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.session_id != identity.session_id || !it->second.result) return;
  removeRecordFile(pathOf(key));
  removeProcessNote(notePathOf(key));
  records_.erase(it);
}

std::vector<CommandOutcome> CommandOutcomeStore::pending() {
  std::lock_guard lock(mu_);
  Time now = now_();
  // records_ is ordered by key, which is the byte order of the batches.
  std::vector<const CommandOutcome*> finished;
  for (const auto& [key, record] : records_) {
    if (record.result && record.expires_at > now) finished.push_back(&record);
  }
  std::vector<CommandOutcome> batch;
  if (finished.empty()) return batch;
  const std::size_t n = finished.size();
  const std::size_t b = std::min(kCommandOutcomeBatch, n);
  for (std::size_t i = 0; i < b; ++i) batch.push_back(*finished[(cursor_ + i) % n]);
  cursor_ = (cursor_ + b) % n;
  return batch;
}

std::size_t CommandOutcomeStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void sendOutcomeReceipts(CommandOutcomeStore* store, const std::function<void(const protocol::Envelope&)>& write) {
  if (!store) return;
  for (const auto& record : store->pending()) {
    try {
      write(protocol::newRoutedEnvelope("exec.receipt", record.request_id, record.fleet_id, record.parent_id,
                                        record.client_id, record.session_id, *record.result));
    } catch (...) {
      throw wrap("send retained command outcome", std::current_exception());
    }
  }
}

}  // namespace zorv::agent
