// Durable command outcomes: a record written before a remote command runs,
// completed with its result, and re-sent as a receipt until the relay
// acknowledges it, so a lost connection never runs a command twice nor loses
// how it ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "protocol/exec.h"

namespace zorv::agent {

// Records the store holds at most; reaching it refuses new commands.
inline constexpr std::size_t kMaxCommandOutcomes = 4096;
// Largest record file accepted when the store is opened.
inline constexpr std::size_t kMaxCommandOutcomeFileBytes = 4096;
// How long a record lives from its reservation, finished or not.
inline constexpr std::chrono::hours kCommandOutcomeLifetime{24};
// Receipts sent per resend tick.
inline constexpr std::size_t kCommandOutcomeBatch = 32;
// Bounds of one identifier of a command's identity.
inline constexpr std::size_t kMaxOutcomeIdentifierBytes = 128;
// What a retained result says instead of the command's own error text.
inline constexpr const char* kRetainedCommandError = "remote command reported an error";

// One retained outcome. JSON keys in this order: fleet_id, parent_id,
// client_id, session_id, request_id, expires_at, process_group and
// process_start_ticks (omitted when 0), process_boot_id (omitted when
// empty), result (omitted while the command has not finished).
struct CommandOutcome {
  std::string fleet_id;
  std::string parent_id;
  std::string client_id;
  std::string session_id;
  std::string request_id;
  Time expires_at;
  // The command's process group (its leader's pid), the leader's start
  // time in clock ticks after boot, as /proc shows them, and the boot's id:
  // an agent that starts again stops that group only while it is still the
  // command's.
  // Noted beside the record while the command runs (recordProcess), kept in
  // the record once it has its result.
  std::int64_t process_group = 0;
  std::uint64_t process_start_ticks = 0;
  std::string process_boot_id;
  std::optional<protocol::ExecResult> result;

  // Lower-case hex SHA-256 of ["fleet","parent","client","request"]; the
  // session is left out, so one request id of one parent on one client has
  // one record whatever claim it came in.
  std::string key() const;
  bool operator==(const CommandOutcome&) const = default;
};

void to_json(Json& j, const CommandOutcome& v);
void from_json(const Json& j, CommandOutcome& v);

// The identity of a command from the route's five identifiers (expires_at
// and result left empty). Throws "invalid command outcome identity" unless
// each is 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-".
CommandOutcome outcomeIdentity(const protocol::Envelope& route);

class CommandOutcomeStore {
 public:
  using Clock = std::function<Time()>;

  // Reserves the command's identity before anything runs. Throws "invalid
  // command outcome identity", "command was already admitted; reconcile its
  // original outcome instead of replaying", "command outcome capacity
  // reached; no command was started", a pruning failure or the writer's error.
  void reserve(const protocol::Envelope& route);

  // Stores the command's result (an error text replaced by a fixed one).
  // Throws "invalid command outcome identity", "command outcome reservation
  // is missing", "command outcome is already terminal" or the writer's error.
  void complete(const protocol::Envelope& route, const protocol::ExecResult& result);

  // Notes the started command's process group beside its reservation, in a
  // file of its own that is not synced: only an agent restarted on a machine
  // that stayed up reads it, and the reservation stays as it was written.
  // Throws "invalid command outcome identity", "command outcome reservation
  // is missing", "command outcome is already terminal" or the writer's error.
  void recordProcess(const protocol::Envelope& route, std::int64_t process_group, std::uint64_t start_ticks,
                     const std::string& boot_id);

  // Copies of the records admitted but never finished.
  std::vector<CommandOutcome> unfinished() const;

  // Finishes a record that unfinished() returned with a result of the
  // agent's own (its error text is kept). Throws "command outcome
  // reservation is missing", "command outcome is already terminal" or the
  // writer's error.
  void finishAbandoned(const CommandOutcome& record, const protocol::ExecResult& result);

  // Deletes the finished record the acknowledgement names; an absent,
  // unfinished or other-session record is left alone. Throws "invalid
  // command outcome identity" or the removal failure.
  void acknowledge(const protocol::Envelope& ack);

  // The next batch of at most 32 finished, unexpired records (copies) in
  // byte order of their keys, continuing where the last batch stopped.
  std::vector<CommandOutcome> pending();

  // Number of records, reserved or finished.
  std::size_t size() const;

  const std::string& dir() const { return dir_; }

 private:
  friend std::shared_ptr<CommandOutcomeStore> newCommandOutcomeStore(const std::string& dir, Clock now);
  CommandOutcomeStore(std::string dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

  // Removes expired records; the caller holds mu_. Throws the first removal
  // failure other than the file being gone already.
  void pruneLocked();
  // The reservation without a result of the identity; the caller holds mu_.
  // Throws "command outcome reservation is missing" or "command outcome is
  // already terminal".
  CommandOutcome& reservationLocked(const CommandOutcome& identity);
  // Writes the reservation of identity changed by change, once no other
  // write of its file is under way. Throws as reservationLocked does or the
  // writer's error; the table keeps the record as it was on failure.
  void updateReservation(const CommandOutcome& identity, const std::function<void(CommandOutcome&)>& change);
  // Runs write (of the key's record or note) with mu_ released (lock holds
  // it on entry and on return), so the files of different commands are
  // written and synced at once; key stays in writing_ meanwhile. Throws the
  // writer's error.
  void writeUnlocked(std::unique_lock<std::mutex>& lock, const std::string& key, const std::function<void()>& write);
  std::string pathOf(const std::string& key) const;
  std::string notePathOf(const std::string& key) const;

  mutable std::mutex mu_;
  std::string dir_;
  std::map<std::string, CommandOutcome> records_;
  // Keys whose file is being written, and how many of those are new
  // reservations (they count toward the capacity).
  std::set<std::string> writing_;
  std::size_t reserving_ = 0;
  std::condition_variable written_;
  std::size_t cursor_ = 0;
  Clock now_;
};

// Opens the store on dir (created with mode 0700) and loads every record.
// Throws the directory's failure, "invalid or over-capacity command outcome
// store", a record's open failure, "invalid retained command outcome",
// "invalid retained command outcome identity" or a pruning failure. Nothing
// is repaired: a damaged store stops the agent.
std::shared_ptr<CommandOutcomeStore> newCommandOutcomeStore(const std::string& dir,
                                                            CommandOutcomeStore::Clock now = &Time::now);

// Sends one pending batch as "exec.receipt" envelopes routed with each
// record's own identifiers (the claim the command ran in), in batch order.
// Without a store it sends nothing. Throws "send retained command outcome:
// <cause>" at the first failed write.
void sendOutcomeReceipts(CommandOutcomeStore* store,
                         const std::function<void(const protocol::Envelope&)>& write);

}  // namespace zorv::agent
