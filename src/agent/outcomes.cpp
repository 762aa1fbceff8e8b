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
#include "state/state.h"

namespace zorv::agent {

namespace {

constexpr const char* kRecordSuffix = ".json";

bool validIdentifier(const std::string& id) {
  if (id.empty() || id.size() > kMaxOutcomeIdentifierBytes) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validIdentity(const commandOutcome& o) {
  return validIdentifier(o.FleetID) && validIdentifier(o.ParentID) && validIdentifier(o.ClientID) &&
         validIdentifier(o.SessionID) && validIdentifier(o.RequestID);
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw errno_error("open", dir);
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
    throw errno_error("readdir", dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads at most limit+1 bytes so that a larger file shows as too large.
// Throws the open failure as it is and a read failure as `invalid`.
std::string readBounded(const std::string& path, std::size_t limit) {
  UniqueFd fd(openRegular(path));
  std::string data(limit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("invalid retained command outcome", std::make_exception_ptr(errno_error("read", path)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

void removeRecordFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errno_error("remove", path);
}

}  // namespace

std::string commandOutcome::key() const {
  // The identity rule leaves nothing to escape in the four strings.
  return sha256_hex("[\"" + FleetID + "\",\"" + ParentID + "\",\"" + ClientID + "\",\"" + RequestID + "\"]");
}

void to_json(Json& j, const commandOutcome& v) {
  j = Json::object();
  put(j, "fleet_id", v.FleetID);
  put(j, "parent_id", v.ParentID);
  put(j, "client_id", v.ClientID);
  put(j, "session_id", v.SessionID);
  put(j, "request_id", v.RequestID);
  put(j, "expires_at", v.ExpiresAt);
  if (v.ProcessGroup != 0) put(j, "process_group", v.ProcessGroup);
  if (v.ProcessStartTicks != 0) put(j, "process_start_ticks", v.ProcessStartTicks);
  put_omitempty(j, "result", v.Result);
}

void from_json(const Json& j, commandOutcome& v) {
  JsonReader(j, "commandOutcome")
      .get("fleet_id", v.FleetID)
      .get("parent_id", v.ParentID)
      .get("client_id", v.ClientID)
      .get("session_id", v.SessionID)
      .get("request_id", v.RequestID)
      .get("expires_at", v.ExpiresAt)
      .get("process_group", v.ProcessGroup)
      .get("process_start_ticks", v.ProcessStartTicks)
      .get("result", v.Result);
}

commandOutcome outcomeIdentity(const protocol::Envelope& route) {
  commandOutcome o;
  o.FleetID = route.fleet_id;
  o.ParentID = route.parent_id;
  o.ClientID = route.client_id;
  o.SessionID = route.session_id;
  o.RequestID = route.request_id;
  if (!validIdentity(o)) throw Error("invalid command outcome identity");
  return o;
}

std::shared_ptr<commandOutcomeStore> newCommandOutcomeStore(const std::string& dir, commandOutcomeStore::Clock now) {
  state::CurrentFileOps().mkdir_all(dir, state::kPrivateDirMode);
  std::shared_ptr<commandOutcomeStore> store(new commandOutcomeStore(dir, std::move(now)));
  for (const auto& name : listDirectory(dir)) {
    if (!endsWith(name, kRecordSuffix)) continue;
    std::string path = store->pathOf(name.substr(0, name.size() - std::string_view(kRecordSuffix).size()));
    struct stat st;
    bool isDir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir || store->records_.size() >= kMaxCommandOutcomes) {
      throw Error("invalid or over-capacity command outcome store");
    }
    std::string data = readBounded(path, kMaxCommandOutcomeFileBytes);
    if (data.size() > kMaxCommandOutcomeFileBytes) throw Error("invalid retained command outcome");
    commandOutcome record;
    try {
      record = decode_json<commandOutcome>(data, "commandOutcome");
    } catch (...) {
      throw Error("invalid retained command outcome", std::current_exception());
    }
    std::string key = record.key();
    if (!validIdentity(record) || name != key + kRecordSuffix || record.ExpiresAt.is_zero()) {
      throw Error("invalid retained command outcome identity");
    }
    store->records_.emplace(std::move(key), std::move(record));
  }
  std::lock_guard lock(store->mu_);
  store->pruneLocked();
  return store;
}

std::string commandOutcomeStore::pathOf(const std::string& key) const { return dir_ + "/" + key + kRecordSuffix; }

void commandOutcomeStore::pruneLocked() {
  Time now = now_();
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.ExpiresAt > now) {
      ++it;
      continue;
    }
    removeRecordFile(pathOf(it->first));
    it = records_.erase(it);
  }
}

void commandOutcomeStore::reserve(const protocol::Envelope& route) {
  commandOutcome record = outcomeIdentity(route);
  std::string key = record.key();
  std::lock_guard lock(mu_);
  pruneLocked();
  if (records_.count(key)) {
    throw Error("command was already admitted; reconcile its original outcome instead of replaying");
  }
  if (records_.size() >= kMaxCommandOutcomes) throw Error("command outcome capacity reached; no command was started");
  record.ExpiresAt = now_() + kCommandOutcomeLifetime;
  state::SavePrivateJSON(pathOf(key), record);
  records_.emplace(std::move(key), std::move(record));
}

commandOutcome& commandOutcomeStore::reservationLocked(const commandOutcome& identity) {
  auto it = records_.find(identity.key());
  if (it == records_.end() || it->second.SessionID != identity.SessionID) {
    throw Error("command outcome reservation is missing");
  }
  if (it->second.Result) throw Error("command outcome is already terminal");
  return it->second;
}

void commandOutcomeStore::completeLocked(const commandOutcome& identity, protocol::ExecResult result) {
  commandOutcome& record = reservationLocked(identity);
  commandOutcome finished = record;
  finished.Result = std::move(result);
  state::SavePrivateJSON(pathOf(identity.key()), finished);
  record = std::move(finished);
}

void commandOutcomeStore::complete(const protocol::Envelope& route, const protocol::ExecResult& result) {
  commandOutcome identity = outcomeIdentity(route);
  protocol::ExecResult retained = result;
  // Receipts travel through the relay: they say that the command failed,
  // not what its error text revealed.
  if (!retained.error.empty()) retained.error = kRetainedCommandError;
  std::lock_guard lock(mu_);
  completeLocked(identity, std::move(retained));
}

void commandOutcomeStore::recordProcess(const protocol::Envelope& route, std::int64_t process_group,
                                        std::uint64_t start_ticks) {
  commandOutcome identity = outcomeIdentity(route);
  std::lock_guard lock(mu_);
  commandOutcome& record = reservationLocked(identity);
  commandOutcome updated = record;
  updated.ProcessGroup = process_group;
  updated.ProcessStartTicks = start_ticks;
  state::SavePrivateJSON(pathOf(identity.key()), updated);
  record = std::move(updated);
}

std::vector<commandOutcome> commandOutcomeStore::unfinished() const {
  std::lock_guard lock(mu_);
  std::vector<commandOutcome> out;
  for (const auto& [key, record] : records_) {
    if (!record.Result) out.push_back(record);
  }
  return out;
}

void commandOutcomeStore::finishAbandoned(const commandOutcome& record, const protocol::ExecResult& result) {
  std::lock_guard lock(mu_);
  completeLocked(record, result);
}

void commandOutcomeStore::acknowledge(const protocol::Envelope& ack) {
  commandOutcome identity = outcomeIdentity(ack);
  std::string key = identity.key();
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.SessionID != identity.SessionID || !it->second.Result) return;
  removeRecordFile(pathOf(key));
  records_.erase(it);
}

std::vector<commandOutcome> commandOutcomeStore::pending() {
  std::lock_guard lock(mu_);
  Time now = now_();
  // records_ is ordered by key, which is the byte order of the batches.
  std::vector<const commandOutcome*> finished;
  for (const auto& [key, record] : records_) {
    if (record.Result && record.ExpiresAt > now) finished.push_back(&record);
  }
  std::vector<commandOutcome> batch;
  if (finished.empty()) return batch;
  const std::size_t n = finished.size();
  const std::size_t b = std::min(kCommandOutcomeBatch, n);
  for (std::size_t i = 0; i < b; ++i) batch.push_back(*finished[(cursor_ + i) % n]);
  cursor_ = (cursor_ + b) % n;
  return batch;
}

std::size_t commandOutcomeStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void sendOutcomeReceipts(commandOutcomeStore* store, const std::function<void(const protocol::Envelope&)>& write) {
  if (!store) return;
  for (const auto& record : store->pending()) {
    try {
      write(protocol::NewRoutedEnvelope("exec.receipt", record.RequestID, record.FleetID, record.ParentID,
                                        record.ClientID, record.SessionID, *record.Result));
    } catch (...) {
      throw wrap("send retained command outcome", std::current_exception());
    }
  }
}

}  // namespace zorv::agent
