#include "agent/outcomes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "state/state.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace zorv::agent {
namespace {

using zorv::testing::countPrefixed;
using zorv::testing::fileMode;
using zorv::testing::TempDir;
namespace fs = std::filesystem;

using zorv::testing::message;

protocol::Envelope route(std::string request_id, std::string session_id = "session_a",
                         std::string parent_id = "parent_1") {
  protocol::Envelope e;
  e.version = protocol::kVersion;
  e.type = "exec.start";
  e.fleet_id = "fleet_1";
  e.parent_id = std::move(parent_id);
  e.client_id = "client_1";
  e.session_id = std::move(session_id);
  e.request_id = std::move(request_id);
  return e;
}

protocol::ExecResult result(int64_t code, std::string error = "") {
  protocol::ExecResult r;
  r.exit_code = code;
  r.duration_ms = 12;
  r.error = std::move(error);
  return r;
}

// A store under a temporary directory with a clock the test moves.
struct Fixture {
  TempDir tmp;
  std::string dir = tmp / "data/command-outcomes";
  Time now = Time::fromUnix(1800000000);
  std::shared_ptr<CommandOutcomeStore> open() {
    return newCommandOutcomeStore(dir, [this] { return now; });
  }
  std::string file(const protocol::Envelope& r) const { return dir + "/" + outcomeIdentity(r).key() + ".json"; }
  std::string note(const protocol::Envelope& r) const { return dir + "/" + outcomeIdentity(r).key() + ".group"; }
};

TEST(CommandOutcomeTest, KeyIsDigestOfFourIdentifiersWithoutSession) {
  auto a = outcomeIdentity(route("req_1", "session_a"));
  auto b = outcomeIdentity(route("req_1", "session_b"));
  EXPECT_EQ(a.key(), "57b86d03a22e47c2cf8b911e28cc08da52cacf0ac02c92d0920d701d9cca11a5");
  EXPECT_EQ(a.key(), b.key());
  EXPECT_NE(a.key(), outcomeIdentity(route("req_1", "session_a", "parent_2")).key());
}

TEST(CommandOutcomeTest, IdentityRule) {
  std::string max(128, 'a');
  max[0] = 'Z';
  max[1] = '9';
  max[2] = '_';
  max[3] = '-';
  EXPECT_NO_THROW(outcomeIdentity(route(max)));
  const char* kInvalid = "invalid command outcome identity";
  EXPECT_EQ(message([&] { outcomeIdentity(route(std::string(129, 'a'))); }), kInvalid);
  for (std::string bad : {"", "req.1", "req 1", "req/1", "r\xc3\xa9q", "req\"1"}) {
    for (int field = 0; field < 5; ++field) {
      auto r = route("req_1");
      std::string* target[] = {&r.fleet_id, &r.parent_id, &r.client_id, &r.session_id, &r.request_id};
      *target[field] = bad;
      EXPECT_EQ(message([&] { outcomeIdentity(r); }), kInvalid) << "field " << field << " value " << bad;
    }
  }
}

TEST(CommandOutcomeStoreTest, ReserveCompleteAcknowledgeOnDisk) {
  Fixture f;
  auto store = f.open();
  EXPECT_EQ(fileMode(f.dir), 0700);
  auto r = route("req_1");
  store->reserve(r);
  EXPECT_EQ(fileMode(f.file(r)), 0600);
  EXPECT_EQ(readFile(f.file(r)),
            "{\n  \"fleet_id\": \"fleet_1\",\n  \"parent_id\": \"parent_1\",\n  \"client_id\": \"client_1\",\n"
            "  \"session_id\": \"session_a\",\n  \"request_id\": \"req_1\",\n"
            "  \"expires_at\": \"2027-01-16T08:00:00Z\"\n}\n");
  EXPECT_TRUE(store->pending().empty()) << "a reservation is not a receipt";

  store->complete(r, result(3));
  Json stored = parseJson(readFile(f.file(r)));
  EXPECT_EQ(stored["result"], Json::parse(R"({"exit_code":3,"duration_ms":12})"));
  auto batch = store->pending();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].request_id, "req_1");
  EXPECT_EQ(*batch[0].result, result(3));
  EXPECT_EQ(store->pending().size(), 1u) << "re-sent until acknowledged";

  store->acknowledge(route("req_1"));
  EXPECT_FALSE(fs::exists(f.file(r)));
  EXPECT_TRUE(store->pending().empty());
  EXPECT_EQ(store->size(), 0u);
  // The identity is free again.
  store->reserve(r);
  EXPECT_EQ(store->size(), 1u);
}

TEST(CommandOutcomeStoreTest, RetainedErrorTextIsFixed) {
  Fixture f;
  auto store = f.open();
  store->reserve(route("req_1"));
  auto r = result(-1, "start sh: secret path /home/x");
  r.cancelled = true;
  r.timed_out = true;
  store->complete(route("req_1"), r);
  auto batch = store->pending();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].result->error, "remote command reported an error");
  EXPECT_EQ(batch[0].result->exit_code, -1);
  EXPECT_TRUE(batch[0].result->cancelled);
  EXPECT_TRUE(batch[0].result->timed_out);
  EXPECT_EQ(readFile(f.file(route("req_1"))).find("secret"), std::string::npos);
}

TEST(CommandOutcomeStoreTest, AdmissionAndCompletionRefusals) {
  Fixture f;
  auto store = f.open();
  store->reserve(route("req_1", "session_a"));
  const char* kAdmitted = "command was already admitted; reconcile its original outcome instead of replaying";
  EXPECT_EQ(message([&] { store->reserve(route("req_1", "session_a")); }), kAdmitted);
  EXPECT_EQ(message([&] { store->reserve(route("req_1", "session_b")); }), kAdmitted) << "another claim";
  EXPECT_EQ(message([&] { store->reserve(route("req.1")); }), "invalid command outcome identity");

  EXPECT_EQ(message([&] { store->complete(route("req_1", "session_b"), result(0)); }),
            "command outcome reservation is missing");
  EXPECT_EQ(message([&] { store->complete(route("req_2"), result(0)); }), "command outcome reservation is missing");
  store->complete(route("req_1"), result(0));
  EXPECT_EQ(message([&] { store->complete(route("req_1"), result(1)); }), "command outcome is already terminal");
  EXPECT_EQ(*store->pending()[0].result, result(0));
  // Still refused once finished, until acknowledged.
  EXPECT_EQ(message([&] { store->reserve(route("req_1", "session_b")); }), kAdmitted);
}

TEST(CommandOutcomeStoreTest, AcknowledgementsThatDeleteNothing) {
  Fixture f;
  auto store = f.open();
  store->reserve(route("req_1"));
  store->acknowledge(route("req_1"));  // not finished yet
  EXPECT_EQ(store->size(), 1u);
  store->complete(route("req_1"), result(0));
  EXPECT_EQ(store->pending().size(), 1u) << "sent once finished";
  store->acknowledge(route("req_1", "session_b"));  // another claim
  store->acknowledge(route("req_2"));               // unknown
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(fs::exists(f.file(route("req_1"))));
  EXPECT_EQ(message([&] { store->acknowledge(route("")); }), "invalid command outcome identity");
}

TEST(CommandOutcomeStoreTest, BatchesWalkTheSortedKeys) {
  Fixture f;
  auto store = f.open();
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    auto r = route("req_" + std::to_string(i));
    store->reserve(r);
    store->complete(r, result(i));
    keys.push_back(outcomeIdentity(r).key());
  }
  store->reserve(route("req_unfinished"));
  std::sort(keys.begin(), keys.end());
  auto keys_of = [](const std::vector<CommandOutcome>& batch) {
    std::vector<std::string> out;
    for (const auto& o : batch) out.push_back(o.key());
    return out;
  };
  auto slice = [&](std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<std::string> out;
    for (auto [from, to] : ranges) out.insert(out.end(), keys.begin() + from, keys.begin() + to);
    return out;
  };
  EXPECT_EQ(keys_of(store->pending()), slice({{0, 32}}));
  EXPECT_EQ(keys_of(store->pending()), slice({{32, 40}, {0, 24}}));
  EXPECT_EQ(keys_of(store->pending()), slice({{24, 40}, {0, 16}}));
}

TEST(CommandOutcomeStoreTest, ExpiredRecordsAreNotSentAndArePrunedOnReservation) {
  Fixture f;
  auto store = f.open();
  store->reserve(route("req_1"));
  store->complete(route("req_1"), result(0));
  f.now = f.now + kCommandOutcomeLifetime;  // expires_at == now counts as expired
  EXPECT_TRUE(store->pending().empty());
  EXPECT_TRUE(fs::exists(f.file(route("req_1")))) << "pending does not remove";
  store->reserve(route("req_2"));
  EXPECT_FALSE(fs::exists(f.file(route("req_1"))));
  EXPECT_EQ(store->size(), 1u);
  store->reserve(route("req_1"));  // the identity is free again
}

TEST(CommandOutcomeStoreTest, CompletionAfterPruningIsMissing) {
  Fixture f;
  auto store = f.open();
  store->reserve(route("req_long"));
  f.now = f.now + kCommandOutcomeLifetime + std::chrono::seconds(1);
  store->reserve(route("req_other"));
  EXPECT_EQ(message([&] { store->complete(route("req_long"), result(0)); }),
            "command outcome reservation is missing");
}

TEST(CommandOutcomeStoreTest, RecordsSurviveReopening) {
  Fixture f;
  {
    auto store = f.open();
    store->reserve(route("req_done"));
    store->complete(route("req_done"), result(7, "boom"));
    store->reserve(route("req_running"));
  }
  // A writer's leftover temporary file is ignored.
  std::ofstream(f.dir + "/.zorv-state-abc123") << "garbage";
  auto store = f.open();
  EXPECT_EQ(store->size(), 2u);
  auto batch = store->pending();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].request_id, "req_done");
  EXPECT_EQ(batch[0].session_id, "session_a");
  EXPECT_EQ(batch[0].expires_at, Time::fromUnix(1800000000) + kCommandOutcomeLifetime);
  EXPECT_EQ(*batch[0].result, result(7, "remote command reported an error"));
  EXPECT_EQ(message([&] { store->reserve(route("req_running", "session_b")); }),
            "command was already admitted; reconcile its original outcome instead of replaying");
  // A record whose lifetime ran out while the agent was down is removed.
  f.now = f.now + std::chrono::hours(25);
  auto later = f.open();
  EXPECT_EQ(later->size(), 0u);
  EXPECT_EQ(countPrefixed(f.dir, ""), 1) << "only the temporary file is left";
}

TEST(CommandOutcomeStoreTest, DamagedStoreStopsOpening) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const std::string& file)> damage;
    const char* error;
  } cases[] = {
      {"renamed record",
       [](Fixture& f, const std::string& file) { fs::rename(file, f.dir + "/" + std::string(64, 'a') + ".json"); },
       "invalid retained command outcome identity"},
      {"identity edited",
       [](Fixture&, const std::string& file) {
         std::string text = readFile(file);
         text.replace(text.find("req_1"), 5, "req_2");
         std::ofstream(file, std::ios::trunc) << text;
       },
       "invalid retained command outcome identity"},
      {"invalid identifier",
       [](Fixture&, const std::string& file) {
         std::string text = readFile(file);
         text.replace(text.find("session_a"), 9, "session.a");
         std::ofstream(file, std::ios::trunc) << text;
       },
       "invalid retained command outcome identity"},
      {"no expiry",
       [](Fixture&, const std::string& file) {
         Json j = parseJson(readFile(file));
         j.erase("expires_at");
         std::ofstream(file, std::ios::trunc) << j.dump();
       },
       "invalid retained command outcome identity"},
      {"not JSON", [](Fixture&, const std::string& file) { std::ofstream(file, std::ios::trunc) << "{\"fleet_id\":"; },
       "invalid retained command outcome"},
      {"wrong member type",
       [](Fixture&, const std::string& file) {
         Json j = parseJson(readFile(file));
         j["expires_at"] = 5;
         std::ofstream(file, std::ios::trunc) << j.dump();
       },
       "invalid retained command outcome"},
      {"too large",
       [](Fixture&, const std::string& file) {
         Json j = parseJson(readFile(file));
         std::string text = j.dump();
         text.insert(1, "\"pad\":\"" + std::string(4096, 'x') + "\",");
         std::ofstream(file, std::ios::trunc) << text;
       },
       "invalid retained command outcome"},
      {"directory entry", [](Fixture& f, const std::string&) { fs::create_directory(f.dir + "/zz.json"); },
       "invalid or over-capacity command outcome store"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.open()->reserve(route("req_1"));
    c.damage(f, f.file(route("req_1")));
    EXPECT_EQ(message([&] { f.open(); }), c.error) << c.name;
  }
}

TEST(CommandOutcomeStoreTest, RecordOfExactlyTheSizeLimitLoads) {
  Fixture f;
  f.open()->reserve(route("req_1"));
  std::string file = f.file(route("req_1"));
  std::string text = readFile(file);
  std::string pad = "\"pad\":\"\",";
  text.insert(1, pad);
  text.insert(8, std::string(4096 - text.size(), 'x'));
  ASSERT_EQ(text.size(), 4096u);
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_EQ(f.open()->size(), 1u);
}

// Writes n finished records straight into the directory (no fsync), as a
// long-running agent would have left them.
void fillStore(Fixture& f, int n, Time expires) {
  fs::create_directories(f.dir);
  for (int i = 0; i < n; ++i) {
    CommandOutcome o = outcomeIdentity(route("req_fill_" + std::to_string(i)));
    o.expires_at = expires;
    o.result = result(0);
    std::ofstream(f.dir + "/" + o.key() + ".json") << dumpJson(toJsonValue(o));
  }
}

TEST(CommandOutcomeStoreTest, CapacityAtOpeningAndReservation) {
  {
    Fixture f;
    fillStore(f, static_cast<int>(kMaxCommandOutcomes) + 1, f.now + std::chrono::hours(48));
    EXPECT_EQ(message([&] { f.open(); }), "invalid or over-capacity command outcome store");
  }
  Fixture f;
  fillStore(f, static_cast<int>(kMaxCommandOutcomes) - 1, f.now + std::chrono::hours(48));
  auto store = f.open();
  store->reserve(route("req_soon"));  // the 4096th, expiring first
  EXPECT_EQ(store->size(), kMaxCommandOutcomes);
  EXPECT_EQ(message([&] { store->reserve(route("req_more")); }),
            "command outcome capacity reached; no command was started");
  EXPECT_FALSE(fs::exists(f.file(route("req_more"))));
  f.now = f.now + kCommandOutcomeLifetime;
  store->reserve(route("req_more"));
  EXPECT_FALSE(fs::exists(f.file(route("req_soon"))));
  EXPECT_EQ(store->size(), kMaxCommandOutcomes);
}

// Fails the chosen step of the atomic writer.
class FailingWriteOps : public state::RealFileOps {
 public:
  void rename(const std::string& a, const std::string& b) override {
    if (fail) throw PathError("rename", a, std::make_error_code(std::errc::no_space_on_device));
    state::RealFileOps::rename(a, b);
  }
  bool fail = false;
};

TEST(CommandOutcomeStoreTest, FailedWritesChangeNothing) {
  Fixture f;
  auto store = f.open();
  FailingWriteOps ops;
  state::ScopedFileOps scoped(ops);
  ops.fail = true;
  EXPECT_NE(message([&] { store->reserve(route("req_1")); }).find("replace state: rename"), std::string::npos);
  EXPECT_EQ(store->size(), 0u);
  ops.fail = false;
  store->reserve(route("req_1"));
  ops.fail = true;
  EXPECT_NE(message([&] { store->complete(route("req_1"), result(0)); }).find("replace state"), std::string::npos);
  EXPECT_TRUE(store->pending().empty()) << "the reservation stays without result";
  EXPECT_EQ(parseJson(readFile(f.file(route("req_1")))).count("result"), 0u);
  ops.fail = false;
  store->complete(route("req_1"), result(0));
  EXPECT_EQ(store->pending().size(), 1u);
}

// Holds every sync of the atomic writer until the test lets them go.
class HeldSyncOps : public state::RealFileOps {
 public:
  void sync(int fd, const std::string& name) override {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.wait(lock, [&] { return released_; });
    lock.unlock();
    state::RealFileOps::sync(fd, name);
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// A slow disk holds up only the command whose record is being written: the
// next admission and other completions go on meanwhile, and an identity is
// still admitted once. A process group note waits for no disk at all.
TEST(CommandOutcomeStoreTest, RecordsOfDifferentCommandsAreWrittenAtOnce) {
  Fixture f;
  auto store = f.open();
  store->reserve(route("req_1"));
  store->reserve(route("req_2"));
  HeldSyncOps ops;
  state::ScopedFileOps scoped(ops);
  std::vector<std::thread> writers;
  writers.emplace_back([&] { store->complete(route("req_1"), result(0)); });
  writers.emplace_back([&] { store->reserve(route("req_3")); });
  if (!zorv::testing::eventually([&] { return ops.held() == 2; })) {
    ops.release();
    for (auto& w : writers) w.join();
    FAIL() << "the writes waited for each other";
  }
  std::atomic<bool> noted = false;
  writers.emplace_back([&] {
    store->recordProcess(route("req_2"), 4242, 7, "boot_1");
    noted = true;
  });
  bool noted_while_held = zorv::testing::eventually([&] { return noted.load(); });
  EXPECT_NE(message([&] { store->reserve(route("req_3")); }).find("already admitted"), std::string::npos);
  EXPECT_TRUE(store->pending().empty()) << "a result counts once it is on disk";
  ops.release();
  for (auto& w : writers) w.join();
  EXPECT_TRUE(noted_while_held) << "the process group note waited for the disk";
  EXPECT_EQ(ops.held(), 2) << "the process group note was synced";
  EXPECT_EQ(store->size(), 3u);
  EXPECT_EQ(store->pending().size(), 1u);
  EXPECT_EQ(parseJson(readFile(f.note(route("req_2"))))["process_group"], 4242);
  EXPECT_NE(message([&] { store->reserve(route("req_3")); }).find("already admitted"), std::string::npos);
}

// The process group of a running command is noted beside its reservation,
// which stays as it was synced; a store opened again reads a readable note
// of an unfinished record and ignores any other, and the result drops it.
TEST(CommandOutcomeStoreTest, ProcessGroupNoteBesideTheReservation) {
  struct Case {
    const char* name;
    std::optional<std::string> note;  // written over the store's own; nullopt removes it
    std::int64_t group;
    std::uint64_t start_ticks;
  } cases[] = {
      {"as noted", "", 4242, 7},
      {"damaged by a crash", "{\"process_gr", 0, 0},
      {"of the wrong type", R"({"process_group":"4242","process_start_ticks":7})", 0, 0},
      {"missing", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto r = route("req_1");
    {
      auto store = f.open();
      store->reserve(r);
      std::string reserved = readFile(f.file(r));
      store->recordProcess(r, 4242, 7, "boot_1");
      EXPECT_EQ(readFile(f.file(r)), reserved);
      EXPECT_EQ(fileMode(f.note(r)), 0600);
      EXPECT_EQ(message([&] { store->recordProcess(route("req_2"), 1, 1, "boot_1"); }), "command outcome reservation is missing");
    }
    if (!c.note) {
      fs::remove(f.note(r));
    } else if (!c.note->empty()) {
      std::ofstream(f.note(r), std::ios::trunc) << *c.note;
    }
    auto store = f.open();
    auto unfinished = store->unfinished();
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0].process_group, c.group);
    EXPECT_EQ(unfinished[0].process_start_ticks, c.start_ticks);
    store->complete(r, result(0));
    EXPECT_FALSE(fs::exists(f.note(r)));
    EXPECT_EQ(message([&] { store->recordProcess(r, 1, 1, "boot_1"); }), "command outcome is already terminal");
    EXPECT_EQ(countPrefixed(f.dir, ""), 1) << "only the finished record is left";
  }
}

TEST(OutcomeReceiptsTest, SentWithTheirOwnRouteUntilAWriteFails) {
  Fixture f;
  auto store = f.open();
  for (const char* id : {"req_a", "req_b", "req_c"}) {
    store->reserve(route(id, std::string("session_of_") + id));
    store->complete(route(id, std::string("session_of_") + id), result(0));
  }
  std::vector<protocol::Envelope> sent;
  sendOutcomeReceipts(store.get(), [&](const protocol::Envelope& e) { sent.push_back(e); });
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.type, "exec.receipt");
    EXPECT_EQ(e.version, 12);
    EXPECT_EQ(e.fleet_id, "fleet_1");
    EXPECT_EQ(e.parent_id, "parent_1");
    EXPECT_EQ(e.client_id, "client_1");
    EXPECT_EQ(e.session_id, "session_of_" + e.request_id);
    EXPECT_EQ(protocol::decodePayload<protocol::ExecResult>(e), result(0));
  }
  int calls = 0;
  std::string err = message([&] {
    sendOutcomeReceipts(store.get(), [&](const protocol::Envelope&) {
      if (++calls == 2) throw Error("failed to write JSON message: closed");
    });
  });
  EXPECT_EQ(err, "send retained command outcome: failed to write JSON message: closed");
  EXPECT_EQ(calls, 2);
  sendOutcomeReceipts(nullptr, [&](const protocol::Envelope&) { ADD_FAILURE() << "no store, nothing sent"; });
}

}  // namespace
}  // namespace zorv::agent
