// The enrollment, artifact, fault, tunnel and update families of the stand-in relay, through
// its router.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <vector>

#include "tools/relay-sim/artifacts.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "tools/relay-sim/enrollment.h"
#include "tools/relay-sim/faults.h"
#include "tools/relay-sim/feedback.h"
#include "tools/relay-sim/operations.h"
#include "tools/relay-sim/relay.h"
#include "tools/relay-sim/tunnels.h"
#include "support/eventually.h"

namespace zorv::relaysim {
namespace {

// A registry of machines by credential, and the router over it.
struct Fixture {
  std::map<std::string, Caller> by_credential;
  Router router{[this](const std::string& cred) -> std::optional<std::string> {
    auto it = by_credential.find(cred);
    if (it == by_credential.end()) return std::nullopt;
    return it->second.id;
  }};
  CallerLookup who = [this](const std::string& id) -> std::optional<Caller> {
    for (auto& [cred, c] : by_credential) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  };
  void add(std::string cred, std::string id, std::string role, std::string fleet = "fleet_1") {
    by_credential[cred] = Caller{id, role, fleet};
  }
  Response call(std::string method, std::string target, std::string body = "", std::string cred = "",
                std::map<std::string, std::string> headers = {}) {
    Request r;
    r.method = std::move(method);
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = parseQuery(q == std::string::npos ? "" : target.substr(q + 1));
    r.body = std::move(body);
    r.headers = std::move(headers);
    if (!cred.empty()) r.headers["authorization"] = "Bearer " + cred;
    return router.handle(r);
  }
};

TEST(RelaySimEnrollmentTest, StartPollApproveAck) {
  Fixture f;
  f.add("parent-cred", "parent_p", "parent", "fleet_7");
  f.add("client-cred", "client_x", "client", "fleet_7");
  int registered = 0;
  EnrollmentStore store("http://127.0.0.1:9", [&](const EnrollingMachine& m) {
    ++registered;
    std::string id = m.role + "_" + std::to_string(registered), cred = "new-cred-" + std::to_string(registered);
    f.add(cred, id, m.role, m.fleet_id);
    return EnrolledMachine{m.fleet_id, id, cred, m.name};
  }, f.who);
  store.registerRoutes(f.router);

  auto start = f.call("POST", "/v12/enrollment/start", R"({"arch":"amd64","name":"box","os":"linux","role":"client","tags":null})");
  ASSERT_EQ(start.status, 200) << start.body;
  Json challenge = parseJson(start.body);
  std::string device = challenge["device_code"], user = challenge["user_code"];
  EXPECT_EQ(challenge["verification_uri"], "http://127.0.0.1:9/enroll?code=" + user);
  EXPECT_EQ(challenge["interval_seconds"], 1);

  std::string poll_body = Json{{"device_code", device}}.dump();
  EXPECT_EQ(parseJson(f.call("POST", "/v12/enrollment/poll", poll_body).body)["status"], "pending");
  // Only a parent approves; the code is compared without case, blanks and dashes.
  EXPECT_EQ(f.call("POST", "/v12/enrollment/approve", Json{{"user_code", user}}.dump()).status, 401);
  EXPECT_EQ(f.call("POST", "/v12/enrollment/approve", Json{{"user_code", user}}.dump(), "client-cred").status, 403);
  std::string sloppy = " " + user.substr(0, 4) + user.substr(5) + " ";
  for (auto& c : sloppy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto approved = f.call("POST", "/v12/enrollment/approve", Json{{"user_code", sloppy}}.dump(), "parent-cred");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(parseJson(approved.body), (Json{{"status", "approved"}, {"role", "client"}, {"name", "box"}}));
  EXPECT_EQ(f.call("POST", "/v12/enrollment/approve", Json{{"user_code", user}}.dump(), "parent-cred").status, 409);

  Json result = parseJson(f.call("POST", "/v12/enrollment/poll", poll_body).body);
  EXPECT_EQ(result["status"], "approved");
  EXPECT_EQ(result["fleet_id"], "fleet_7");
  EXPECT_EQ(result["credential"], "new-cred-1");
  // The ack needs the delivered credential; afterwards the code is spent.
  EXPECT_EQ(f.call("POST", "/v12/enrollment/ack", poll_body, "parent-cred").status, 403);
  EXPECT_EQ(f.call("POST", "/v12/enrollment/ack", poll_body, "new-cred-1").status, 200);
  EXPECT_EQ(f.call("POST", "/v12/enrollment/poll", poll_body).status, 410);
  EXPECT_EQ(registered, 1);
  Json listed = parseJson(f.call("GET", "/admin/enrollment").body)["enrollments"][0];
  EXPECT_EQ(listed["user_code"], user);
  EXPECT_EQ(listed["acknowledged"], true);
}

TEST(RelaySimEnrollmentTest, AutoApproveAndBadInput) {
  Fixture f;
  EnrollmentStore store("http://127.0.0.1:9", [](const EnrollingMachine& m) {
    return EnrolledMachine{"fleet_1", m.role + "_1", "cred", m.name};
  }, f.who);
  store.registerRoutes(f.router);
  EXPECT_EQ(f.call("POST", "/admin/enrollment", R"({"auto_approve":["parent"]})").status, 200);
  Json challenge = parseJson(f.call("POST", "/v12/enrollment/start", R"({"name":"mac","role":"parent"})").body);
  Json result = parseJson(f.call("POST", "/v12/enrollment/poll", Json{{"device_code", challenge["device_code"]}}.dump()).body);
  EXPECT_EQ(result["status"], "approved");
  challenge = parseJson(f.call("POST", "/v12/enrollment/start", R"({"name":"box","role":"client"})").body);
  result = parseJson(f.call("POST", "/v12/enrollment/poll", Json{{"device_code", challenge["device_code"]}}.dump()).body);
  EXPECT_EQ(result["status"], "pending");
  EXPECT_EQ(f.call("POST", "/v12/enrollment/start", R"({"name":"x","role":"admin"})").status, 400);
  EXPECT_EQ(f.call("POST", "/v12/enrollment/start", "not json").status, 400);
  EXPECT_EQ(f.call("POST", "/v12/enrollment/poll", R"({"device_code":"nope"})").status, 404);
  EXPECT_EQ(f.call("POST", "/admin/enrollment", R"({"auto_approve":["root"]})").status, 400);
}

// The page that enrollment opens approves the code into the relay's own
// fleet, so the first parent can enroll without another parent.
TEST(RelaySimEnrollmentTest, ApprovalPage) {
  Fixture f;
  std::vector<EnrollingMachine> registered;
  EnrollmentStore store("http://127.0.0.1:9", [&](const EnrollingMachine& m) {
    registered.push_back(m);
    return EnrolledMachine{"fleet_1", "parent_1", "cred", m.name};
  }, f.who);
  store.registerRoutes(f.router);
  Json challenge = parseJson(f.call("POST", "/v12/enrollment/start", R"({"name":"<lap&top>","role":"parent"})").body);
  std::string user = challenge["user_code"];
  std::string poll_body = Json{{"device_code", challenge["device_code"]}}.dump();
  std::string path = challenge["verification_uri"].get<std::string>().substr(std::string("http://127.0.0.1:9").size());

  auto shown = f.call("GET", path);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.content_type, "text/html; charset=utf-8");
  EXPECT_NE(shown.body.find("parent <b>&lt;lap&amp;top&gt;</b>"), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("<form method=\"post\" action=\"/enroll\">"), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("name=\"code\" value=\"" + user + "\""), std::string::npos) << shown.body;
  EXPECT_EQ(parseJson(f.call("POST", "/v12/enrollment/poll", poll_body).body)["status"], "pending")
      << "showing the page approves nothing";

  struct Case {
    std::string method, target, body;
    int status;
    std::string title;
    std::map<std::string, std::string> headers = {};
  } cases[] = {
      // A form on another site, or in a sandbox, that posts the code.
      {"POST", "/enroll", "code=" + user, 403, "Request refused", {{"origin", "http://evil.example"}}},
      {"POST", "/enroll", "code=" + user, 403, "Request refused", {{"origin", "null"}}},
      {"POST", "/enroll", "code=" + user, 403, "Request refused", {{"origin", "http://127.0.0.1:99"}}},
      {"POST", "/enroll", "code=" + user.substr(0, 4) + "+" + user.substr(5), 200, "Enrollment approved",
       {{"origin", "http://127.0.0.1:9"}}},
      {"POST", "/enroll", "code=" + user, 200, "Enrollment approved"},  // again: nothing more happens
      {"GET", path, "", 200, "Enrollment approved"},
      {"GET", "/enroll?code=BBBB-BBBB", "", 404, "Unknown enrollment code"},
      {"POST", "/enroll", "", 404, "Unknown enrollment code"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.target, c.body, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_NE(r.body.find("<h1>" + c.title + "</h1>"), std::string::npos) << r.body;
    if (c.status == 403) {
      EXPECT_TRUE(registered.empty()) << "a refused form approved the machine";
    }
  }
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].fleet_id, "") << "the relay's own fleet";
  EXPECT_EQ(parseJson(f.call("POST", "/v12/enrollment/poll", poll_body).body)["status"], "approved");
}

TEST(RelaySimArtifactTest, UploadResumeDownloadAck) {
  auto dir = std::filesystem::temp_directory_path() / ("relaysim-art-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Fixture f;
  f.add("p", "parent_1", "parent");
  f.add("c", "client_1", "client");
  f.add("c2", "client_2", "client");
  f.add("other", "client_9", "client", "fleet_2");
  ArtifactStore store(dir.string(), f.who);
  store.registerRoutes(f.router);

  std::string data(kArtifactChunkSize + 3, 'z');
  data[5] = 'a';
  std::string alloc = Json{{"client_id", "client_1"}, {"kind", "snapshot"}, {"request_id", "req_1"},
                           {"session_id", "session_1"}, {"sha256", sha256Hex(data)}, {"size", data.size()},
                           {"transfer_version", 1}}.dump();
  EXPECT_EQ(f.call("POST", "/v12/artifacts", alloc).status, 401);
  Json m = parseJson(f.call("POST", "/v12/artifacts", alloc, "p").body);
  std::string path = m["upload_path"];
  EXPECT_EQ(m["chunk_size"], kArtifactChunkSize);
  EXPECT_TRUE(m["chunks"].empty());

  auto put = [&](int i, const std::string& bytes, const std::string& digest, const std::string& cred = "p") {
    return f.call("PUT", path + "?chunk=" + std::to_string(i), bytes, cred, {{"x-zorv-sha256", digest}}).status;
  };
  std::string c0 = data.substr(0, kArtifactChunkSize), c1 = data.substr(kArtifactChunkSize);
  EXPECT_EQ(put(0, c0, sha256Hex("other")), 400);
  EXPECT_EQ(put(0, c0.substr(1), sha256Hex(c0.substr(1))), 400);  // wrong length
  EXPECT_EQ(put(0, c0, sha256Hex(c0), "c"), 403);
  EXPECT_EQ(put(2, "x", sha256Hex("x")), 404);
  EXPECT_EQ(put(0, c0, sha256Hex(c0)), 200);
  EXPECT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 409);

  // The same allocation resumes: chunk 0 is listed with its digest.
  Json again = parseJson(f.call("POST", "/v12/artifacts", alloc, "p").body);
  EXPECT_EQ(again["id"], m["id"]);
  EXPECT_EQ(again["chunks"], (Json{{"0", sha256Hex(c0)}}));
  EXPECT_EQ(put(1, c1, sha256Hex(c1)), 200);
  EXPECT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 200);

  Json manifest = parseJson(f.call("GET", path + "?manifest=1", "", "c").body);
  EXPECT_EQ(manifest["chunks"].size(), 2u);
  EXPECT_EQ(f.call("GET", path + "?chunk=1", "", "c").body, c1);
  EXPECT_EQ(f.call("GET", path + "?chunk=2", "", "c").status, 404);
  EXPECT_EQ(f.call("GET", path + "?manifest=1", "", "c2").status, 403);
  EXPECT_EQ(f.call("GET", path + "?manifest=1", "", "other").status, 404);
  // Both acknowledgement forms.
  EXPECT_EQ(f.call("POST", path + "?ack=1", "{}", "c").status, 200);
  EXPECT_EQ(f.call("POST", path + "?ack=1", "", "c").status, 200);
  EXPECT_EQ(f.call("POST", path + "?ack=1", "[1]", "c").status, 400);
  EXPECT_EQ(store.describe(m["id"])["acks"], 2);
  std::filesystem::remove_all(dir);
}

// Completion checks the whole artifact whatever order its chunks came in and
// whichever of them were stored again.
TEST(RelaySimArtifactTest, CompletionChecksTheStoredChunks) {
  auto dir = std::filesystem::temp_directory_path() / ("relaysim-order-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Fixture f;
  f.add("p", "parent_1", "parent");
  ArtifactStore store(dir.string(), f.who);
  store.registerRoutes(f.router);
  std::string data(kArtifactChunkSize + 5, 'q');
  const std::string c0 = data.substr(0, kArtifactChunkSize), c1 = data.substr(kArtifactChunkSize);
  const std::string bad0(kArtifactChunkSize, 'b'), bad1(5, 'b');
  struct Step {
    int chunk;
    const std::string* bytes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int status;
  };
  const Case cases[] = {
      {"out of order", {{1, &c1}, {0, &c0}}, 200},
      {"first chunk replaced", {{0, &bad0}, {0, &c0}, {1, &c1}}, 200},
      {"last chunk wrong", {{0, &c0}, {1, &bad1}}, 409},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string alloc = Json{{"client_id", "client_1"}, {"kind", "push"}, {"request_id", "req_" + std::to_string(++n)},
                             {"session_id", "session_1"}, {"sha256", sha256Hex(data)}, {"size", data.size()},
                             {"transfer_version", 1}}.dump();
    std::string path = parseJson(f.call("POST", "/v12/artifacts", alloc, "p").body)["upload_path"];
    for (const auto& step : c.steps) {
      EXPECT_EQ(f.call("PUT", path + "?chunk=" + std::to_string(step.chunk), *step.bytes, "p",
                       {{"x-zorv-sha256", sha256Hex(*step.bytes)}}).status, 200);
    }
    EXPECT_EQ(f.call("POST", path + "?complete=1", "", "p").status, c.status);
    if (c.status != 200) {
      // Put right, the same artifact completes.
      EXPECT_EQ(f.call("PUT", path + "?chunk=1", c1, "p", {{"x-zorv-sha256", sha256Hex(c1)}}).status, 200);
      EXPECT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 200);
    }
  }
  std::filesystem::remove_all(dir);
}

// A chunk refused for its digest leaves nothing of itself: the chunk held
// before stays, and the artifact still completes whether the refused one
// came first or replaced a stored one.
TEST(RelaySimArtifactTest, RefusedChunkKeepsWhatWasHeld) {
  auto dir = std::filesystem::temp_directory_path() / ("relaysim-refused-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Fixture f;
  f.add("p", "parent_1", "parent");
  f.add("c", "client_1", "client");
  ArtifactStore store(dir.string(), f.who);
  store.registerRoutes(f.router);
  std::string data(kArtifactChunkSize + 5, 'q');
  const std::string c0 = data.substr(0, kArtifactChunkSize), c1 = data.substr(kArtifactChunkSize);
  const std::string bad0(kArtifactChunkSize, 'b');
  for (bool stored_first : {false, true}) {
    SCOPED_TRACE(stored_first ? "replacing a stored chunk" : "before any chunk");
    std::string alloc = Json{{"client_id", "client_1"}, {"kind", "push"},
                             {"request_id", std::string("req_") + (stored_first ? "1" : "2")},
                             {"session_id", "session_1"}, {"sha256", sha256Hex(data)}, {"size", data.size()},
                             {"transfer_version", 1}}.dump();
    Json m = parseJson(f.call("POST", "/v12/artifacts", alloc, "p").body);
    std::string path = m["upload_path"];
    auto put = [&](int i, const std::string& bytes, const std::string& digest) {
      return f.call("PUT", path + "?chunk=" + std::to_string(i), bytes, "p", {{"x-zorv-sha256", digest}}).status;
    };
    if (stored_first) {
      EXPECT_EQ(put(0, c0, sha256Hex(c0)), 200);
    }
    EXPECT_EQ(put(0, bad0, sha256Hex(c0)), 400);
    if (!stored_first) {
      EXPECT_EQ(put(0, c0, sha256Hex(c0)), 200);
    }
    EXPECT_EQ(put(1, c1, sha256Hex(c1)), 200);
    EXPECT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 200);
    EXPECT_TRUE(f.call("GET", path + "?chunk=0", "", "c").body == c0);
    for (const auto& entry : std::filesystem::directory_iterator(dir / m["id"].get<std::string>())) {
      EXPECT_EQ(entry.path().extension(), "") << entry.path();
    }
  }
  std::filesystem::remove_all(dir);
}

// Stored chunks read back byte for byte whatever their length: under one
// disk block, whole blocks, and whole blocks with a tail.
TEST(RelaySimArtifactTest, ChunksReadBackExactly) {
  // On a disk chunks go past the page cache; in a folder in memory through it.
  std::vector<std::filesystem::path> parents = {std::filesystem::temp_directory_path()};
  if (std::filesystem::is_directory("/dev/shm")) parents.emplace_back("/dev/shm");
  for (const auto& parent : parents) {
    SCOPED_TRACE(parent.string());
    auto dir = parent / ("relaysim-readback-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Fixture f;
    f.add("p", "parent_1", "parent");
    f.add("c", "client_1", "client");
    ArtifactStore store(dir.string(), f.who);
    store.registerRoutes(f.router);
    const std::int64_t sizes[] = {1, 4096, 3 * 4096 + 7, kArtifactChunkSize + 4096 + 9};
    int n = 0;
    for (std::int64_t size : sizes) {
      SCOPED_TRACE(size);
      // Every block differs, so a block stored in the wrong place shows.
      std::string data(static_cast<std::size_t>(size), '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4096);
      std::string alloc = Json{{"client_id", "client_1"},      {"kind", "push"},
                               {"request_id", "req_" + std::to_string(++n)}, {"session_id", "session_1"},
                               {"sha256", sha256Hex(data)},     {"size", data.size()},
                               {"transfer_version", 1}}
                              .dump();
      std::string path = parseJson(f.call("POST", "/v12/artifacts", alloc, "p").body)["upload_path"];
      const std::int64_t chunks = (size + kArtifactChunkSize - 1) / kArtifactChunkSize;
      for (std::int64_t i = 0; i < chunks; ++i) {
        std::string piece = data.substr(static_cast<std::size_t>(i * kArtifactChunkSize),
                                        static_cast<std::size_t>(kArtifactChunkSize));
        EXPECT_EQ(f.call("PUT", path + "?chunk=" + std::to_string(i), piece, "p",
                         {{"x-zorv-sha256", sha256Hex(piece)}}).status, 200);
      }
      ASSERT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 200);
      std::string back;
      for (std::int64_t i = 0; i < chunks; ++i) {
        back += f.call("GET", path + "?chunk=" + std::to_string(i), "", "c").body;
      }
      EXPECT_EQ(back.size(), data.size());
      EXPECT_EQ(sha256Hex(back), sha256Hex(data));
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(RelaySimFaultTest, RulesMatchAndRunOut) {
  auto dir = std::filesystem::temp_directory_path() / ("relaysim-fault-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Fixture f;
  f.add("p", "parent_1", "parent");
  FaultSet faults;
  ArtifactStore store(dir.string(), f.who, &faults);
  store.registerRoutes(f.router);
  f.router.addFilter(faults.filter());
  faults.registerRoutes(f.router);

  std::string alloc = Json{{"client_id", "client_1"}, {"kind", "snapshot"}, {"request_id", "req_1"},
                           {"sha256", sha256Hex("abcd")}, {"size", 4}, {"transfer_version", 1}}.dump();
  ASSERT_EQ(f.call("POST", "/admin/faults", R"([{"method":"POST","path_prefix":"/v12/artifacts","status":503,"count":2},
                                               {"method":"GET","query_contains":"chunk=0","short_body":true}])").status, 200);
  EXPECT_EQ(f.call("POST", "/v12/artifacts", alloc, "p").status, 503);
  EXPECT_EQ(f.call("POST", "/v12/artifacts", alloc, "p").status, 503);
  Json m = parseJson(f.call("POST", "/v12/artifacts", alloc, "p").body);
  std::string path = m["upload_path"];
  ASSERT_EQ(f.call("PUT", path + "?chunk=0", "abcd", "p", {{"x-zorv-sha256", sha256Hex("abcd")}}).status, 200);
  ASSERT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 200);
  EXPECT_EQ(f.call("GET", path + "?chunk=0", "", "p").body, "abc");  // the short rule, once
  EXPECT_EQ(f.call("GET", path + "?chunk=0", "", "p").body, "abcd");

  ASSERT_EQ(f.call("POST", "/admin/faults", R"({"path_prefix":"/v12/artifacts/","query_contains":"chunk=1","status":500,"count":-1})").status, 200);
  EXPECT_EQ(f.call("GET", path + "?chunk=10", "", "p").status, 404);  // chunk=10 is not chunk=1
  EXPECT_EQ(f.call("DELETE", "/admin/faults").status, 200);
  EXPECT_EQ(f.call("POST", "/admin/faults", R"({"status":42})").status, 400);
  std::filesystem::remove_all(dir);
}

// A held request waits for the test, not for a time: clearing the rules
// lets it go on, and so does the relay's stop.
TEST(RelaySimFaultTest, HeldRequestsGoOnAtTheClearOrTheStop) {
  Fixture f;
  FaultSet faults;
  f.router.add("GET", "/v12/ping", Auth::kNone, [](Request&) { return Response::json(200, Json{{"pong", true}}); });
  f.router.addFilter(faults.filter());
  faults.registerRoutes(f.router);
  auto rules = [&] { return parseJson(f.call("GET", "/admin/faults").body)["rules"].get<int>(); };
  auto ping = [&](Context ctx) {
    return std::async(std::launch::async, [&f, ctx] {
      Request r;
      r.method = "GET";
      r.path = "/v12/ping";
      r.ctx = ctx;
      return f.router.handle(r);
    });
  };

  ASSERT_EQ(f.call("POST", "/admin/faults", R"({"path_prefix":"/v12/ping","hold":true,"count":2})").status, 200);
  auto cleared = ping(Context());
  ASSERT_TRUE(testing::eventually([&] { return rules() == 1; }));
  EXPECT_EQ(cleared.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not held";
  EXPECT_EQ(f.call("DELETE", "/admin/faults").status, 200);
  EXPECT_EQ(cleared.get().body, R"({"pong":true})");

  // A rule added after the clear holds again, until the relay stops.
  ASSERT_EQ(f.call("POST", "/admin/faults", R"({"path_prefix":"/v12/ping","hold":true})").status, 200);
  Context server;
  auto stopped = ping(server);
  ASSERT_TRUE(testing::eventually([&] { return rules() == 0; }));
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not held";
  server.cancel();
  EXPECT_EQ(stopped.get().status, 200);
}

// What the relay saw of a command decides the status its parent reads.
TEST(RelaySimOperationsTest, StatusFollowsWhatTheRelaySaw) {
  using namespace std::chrono_literals;
  const Time t0 = Time::parseRfc3339("2026-01-02T03:04:05Z");
  protocol::ExecResult failed{7, 1500, false, true, "boom"};
  struct Case {
    const char* name;
    bool admitted, ready, receipt;
    std::chrono::seconds asked_after;
    const char* status;
  };
  const Case cases[] = {
      {"never delivered", false, false, false, 0s, "not_found"},
      {"delivered, no word from the client", true, false, false, 1s, "unknown"},
      {"client reported ready", true, true, false, 1s, "running"},
      {"receipt arrived", true, true, true, 1s, "completed"},
      {"receipt without a recorded admission", false, false, true, 1s, "completed"},
      {"retention over", true, true, true, 24h, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add("p", "parent_1", "parent");
    Time now = t0;
    OperationStore store(f.who, [&] { return now; });
    store.registerRoutes(f.router);
    OperationStore::Route route{"fleet_1", "parent_1", "client_1", "session_1", "req_1"};
    if (c.admitted) store.admitted(route);
    now = now + 1s;
    if (c.ready) store.ready(route);
    now = now + 1s;
    if (c.receipt) store.completed(route, failed);
    now = t0 + c.asked_after;

    auto r = f.call("GET", "/v12/operations/status?request_id=req_1", "", "p");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parseJson(r.body);
    EXPECT_EQ(j["request_id"], "req_1");
    EXPECT_EQ(j["parent_id"], "parent_1");
    EXPECT_EQ(j["status"], c.status);
    if (std::string(c.status) == "not_found") {
      EXPECT_TRUE(j["receipt"].is_null());
      continue;
    }
    const Json& rec = j["receipt"];
    EXPECT_EQ(rec["status"], c.status);
    EXPECT_EQ(rec["client_id"], "client_1");
    EXPECT_EQ(rec["session_id"], "session_1");
    Time admitted = Time::parseRfc3339(rec["admitted_at"].get<std::string>());
    EXPECT_EQ(Time::parseRfc3339(rec["expires_at"].get<std::string>()), admitted + 24h);
    EXPECT_EQ(rec.contains("acknowledged_at"), c.ready);
    EXPECT_EQ(rec.contains("completed_at"), c.receipt);
    if (c.receipt) {
      EXPECT_GE(Time::parseRfc3339(rec["completed_at"].get<std::string>()), admitted);
      EXPECT_EQ(rec["result"], (Json{{"exit_code", 7}, {"duration_ms", 1500}, {"cancelled", false},
                                     {"timed_out", true}, {"has_error", true}}));
    } else {
      EXPECT_FALSE(rec.contains("result"));
    }
  }
}

// Only the owning parent reads a record; bad requests get a clear status.
TEST(RelaySimOperationsTest, CallersAndBadRequests) {
  Fixture f;
  f.add("p", "parent_1", "parent");
  f.add("p2", "parent_2", "parent");
  f.add("far", "parent_1x", "parent", "fleet_2");
  f.add("c", "client_1", "client");
  OperationStore store(f.who);
  store.registerRoutes(f.router);
  OperationStore::Route route{"fleet_1", "parent_1", "client_1", "session_1", "req_1"};
  store.admitted(route);
  store.ready({"fleet_1", "parent_1", "client_2", "session_1", "req_1"});  // another client's word is ignored
  store.completed(route, protocol::ExecResult{0, 5, false, false, ""});
  store.completed(route, protocol::ExecResult{9, 6, false, false, ""});  // a re-sent receipt keeps the first

  struct Case {
    const char* cred;
    const char* target;
    int code;
    const char* status;
  };
  const Case cases[] = {
      {"p", "/v12/operations/status?request_id=req_1", 200, "completed"},
      {"p2", "/v12/operations/status?request_id=req_1", 200, "not_found"},
      {"far", "/v12/operations/status?request_id=req_1", 200, "not_found"},
      {"c", "/v12/operations/status?request_id=req_1", 403, ""},
      {"", "/v12/operations/status?request_id=req_1", 401, ""},
      {"p", "/v12/operations/status", 400, ""},
      {"p", "/v12/operations/status?request_id=", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cred) + " " + c.target);
    auto r = f.call("GET", c.target, "", c.cred);
    ASSERT_EQ(r.status, c.code) << r.body;
    Json j = parseJson(r.body);
    if (c.code != 200) {
      EXPECT_TRUE(j["error"].is_string());
      continue;
    }
    EXPECT_EQ(j["status"], c.status);
  }
  Json j = parseJson(f.call("GET", "/v12/operations/status?request_id=req_1", "", "p").body);
  EXPECT_FALSE(j["receipt"].contains("acknowledged_at"));
  EXPECT_EQ(j["receipt"]["result"]["exit_code"], 0);
  EXPECT_EQ(j["receipt"]["result"]["has_error"], false);

  // The records survive a save and a load.
  OperationStore loaded(f.who);
  loaded.load(store.toJson());
  EXPECT_EQ(loaded.status("fleet_1", "parent_1", "req_1"), store.status("fleet_1", "parent_1", "req_1"));
}

// A fleet with two machines, the tunnel routes and one approved domain.
struct TunnelFixture : Fixture {
  TunnelStore store{who, [](const std::string& id) { return "name of " + id; }};
  TunnelFixture() {
    add("p", "parent_1", "parent");
    add("c", "client_1", "client");
    add("other", "parent_9", "parent", "fleet_2");
    store.registerRoutes(router);
    store.addDomain("fleet_1", "Example.TEST", false);
  }
  Json ok(std::string method, std::string target, Json body = nullptr, std::string cred = "p") {
    auto r = call(std::move(method), std::move(target), body.is_null() ? "" : body.dump(), std::move(cred));
    EXPECT_LT(r.status, 300) << r.body;
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  Json allocate(Json start, std::string cred = "p") { return ok("POST", "/v12/tunnels", std::move(start), std::move(cred)); }
};

TEST(RelaySimTunnelTest, AllocateProvisionTokenHeartbeatStop) {
  TunnelFixture f;
  Json start{{"port", 3000}, {"hostname", "app"}, {"background", false}, {"autostart", true}, {"request_id", "req_a"}};
  // "app" alone is no name under the domain; a full name is.
  EXPECT_EQ(f.call("POST", "/v12/tunnels", start.dump(), "p").status, 403);
  start["hostname"] = "App.example.test";
  Json rec = f.allocate(start);
  std::string id = rec["id"], activation = rec["activation_id"];
  EXPECT_EQ(rec["state"], "provisioning");
  EXPECT_EQ(rec["hostname"], "app.example.test");
  EXPECT_EQ(rec["url"], "https://app.example.test");
  EXPECT_EQ(rec["machine_id"], "parent_1");
  EXPECT_EQ(rec["machine_name"], "name of parent_1");
  EXPECT_FALSE(activation.empty());
  // The same request again is the same tunnel; another request may not take the name.
  EXPECT_EQ(f.allocate(start)["id"], id);
  Json other = start;
  other["request_id"] = "req_b";
  EXPECT_EQ(f.call("POST", "/v12/tunnels", other.dump(), "p").status, 409);

  std::string token_body = Json{{"activation_id", activation}}.dump();
  EXPECT_EQ(f.call("POST", "/v12/tunnels/" + id + "/token", token_body, "p").status, 409) << "not running yet";
  // Upper case in the path names the same tunnel.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(f.ok("GET", "/v12/tunnels/" + upper)["state"], "running");
  EXPECT_EQ(f.call("POST", "/v12/tunnels/" + id + "/token", Json{{"activation_id", "act_old"}}.dump(), "p").status, 409);
  EXPECT_EQ(f.call("POST", "/v12/tunnels/" + id + "/token", token_body, "c").status, 403);
  std::string token = f.ok("POST", "/v12/tunnels/" + id + "/token", Json{{"activation_id", activation}})["token"];
  EXPECT_FALSE(token.empty());
  ASSERT_TRUE(f.store.findRunning("APP.example.test"));
  EXPECT_EQ(f.store.findRunning("app.example.test")->token, token);

  Json beat = f.ok("POST", "/v12/tunnels/" + id + "/heartbeat",
                   Json{{"activation_id", activation}, {"connector_ready", true}, {"origin_ready", true}});
  EXPECT_EQ(beat["state"], "running");
  EXPECT_EQ(beat["activation_id"], activation);
  EXPECT_TRUE(beat["connector_ready"]);
  EXPECT_TRUE(beat["autostart"]);
  EXPECT_NO_THROW(Time::parseRfc3339(beat["last_contact"].get<std::string>()));
  // Other fleets see nothing of it.
  EXPECT_EQ(f.call("GET", "/v12/tunnels/" + id, "", "other").status, 404);
  EXPECT_EQ(f.ok("GET", "/v12/tunnels", nullptr, "other"), Json::array());
  EXPECT_EQ(f.ok("GET", "/v12/tunnels").size(), 1u);

  // A stop of an older activation leaves the tunnel running.
  Json stale{{"preserve_autostart", false}, {"activation_id", "act_old"}, {"stop_reason", "signal-sigterm"}};
  EXPECT_EQ(f.ok("POST", "/v12/tunnels/" + id + "/stop", stale)["state"], "running");
  Json stopped = f.ok("POST", "/v12/tunnels/" + id + "/stop",
                      Json{{"preserve_autostart", true}, {"activation_id", activation}, {"stop_reason", "local-stop"}});
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["stop_reason"], "local-stop");
  EXPECT_EQ(stopped["cleanup_status"], "verified");
  EXPECT_TRUE(stopped["autostart"]);
  EXPECT_FALSE(f.store.findRunning("app.example.test"));
  // The command's stop sends {}: autostart goes.
  EXPECT_FALSE(f.ok("POST", "/v12/tunnels/" + id + "/stop", Json::object())["autostart"]);
  // A later heartbeat shows the stop; the name is free again.
  EXPECT_EQ(f.ok("POST", "/v12/tunnels/" + id + "/heartbeat", Json{{"activation_id", activation}})["state"], "stopped");
  EXPECT_EQ(f.allocate(other)["hostname"], "app.example.test");
  f.ok("DELETE", "/v12/tunnels/" + id);
  EXPECT_EQ(f.call("GET", "/v12/tunnels/" + id, "", "p").status, 404);
}

TEST(RelaySimTunnelTest, CancelRequestBeforeAndAfterAllocation) {
  TunnelFixture f;
  // Nothing allocated: a stopped record without identifier, and a late allocation is refused.
  Json none = f.ok("POST", "/v12/tunnels/cancel-request", Json{{"request_id", "req_lost"}, {"stop_reason", "setup-failed"}});
  EXPECT_EQ(none["state"], "stopped");
  EXPECT_EQ(none["id"], "");
  EXPECT_EQ(f.call("POST", "/v12/tunnels", Json{{"port", 80}, {"request_id", "req_lost"}}.dump(), "p").status, 409);
  // Allocated, reply lost: the record with its identifier, still to be stopped by it.
  Json rec = f.allocate(Json{{"port", 80}, {"request_id", "req_made"}});
  EXPECT_TRUE(rec["hostname"].get<std::string>().ends_with(".example.test")) << rec;
  Json found = f.ok("POST", "/v12/tunnels/cancel-request", Json{{"request_id", "req_made"}, {"stop_reason", "x"}});
  EXPECT_EQ(found["id"], rec["id"]);
  EXPECT_EQ(found["state"], "provisioning");
  // Another machine's request of the same name is its own.
  EXPECT_EQ(f.ok("POST", "/v12/tunnels/cancel-request", Json{{"request_id", "req_made"}}, "c")["id"], "");
}

TEST(RelaySimTunnelTest, ScriptedProvisioningTokensAndRemoteChanges) {
  TunnelFixture f;
  auto settings = [&](Json j) { EXPECT_EQ(f.call("POST", "/admin/tunnels/settings", j.dump()).status, 204); };
  settings({{"provisioning_polls", 2}, {"token", ""}});
  Json rec = f.allocate(Json{{"port", 80}, {"request_id", "r1"}});
  std::string path = "/v12/tunnels/" + rec["id"].get<std::string>();
  EXPECT_EQ(f.ok("GET", path)["state"], "provisioning");
  EXPECT_EQ(f.ok("GET", path)["state"], "provisioning");
  EXPECT_EQ(f.ok("GET", path)["state"], "running");
  EXPECT_EQ(f.ok("POST", path + "/token", Json{{"activation_id", rec["activation_id"]}})["token"], "");
  settings({{"token", nullptr}, {"allocation_state", "running"}});
  EXPECT_EQ(f.allocate(Json{{"port", 81}, {"request_id", "r2"}})["state"], "running");
  settings({{"allocation_state", "provisioning"}, {"provisioning_polls", 0}, {"settled_state", "failed"}});
  Json failing = f.allocate(Json{{"port", 82}, {"request_id", "r3"}});
  EXPECT_EQ(f.ok("GET", "/v12/tunnels/" + failing["id"].get<std::string>())["state"], "failed");
  EXPECT_EQ(f.call("POST", "/admin/tunnels/settings", Json{{"provisioning_polls", -1}}.dump()).status, 400);

  // A restart elsewhere: the heartbeat of the old activation sees the new one.
  Json changed = f.ok("POST", "/admin/tunnels/" + rec["id"].get<std::string>() + "/change",
                      Json{{"new_activation", true}, {"autostart", false}});
  EXPECT_NE(changed["activation_id"], rec["activation_id"]);
  Json beat = f.ok("POST", path + "/heartbeat", Json{{"activation_id", rec["activation_id"]}, {"connector_ready", true}});
  EXPECT_EQ(beat["activation_id"], changed["activation_id"]);
  EXPECT_FALSE(beat["connector_ready"]);
  EXPECT_EQ(f.ok("POST", "/admin/tunnels/" + rec["id"].get<std::string>() + "/change", Json{{"state", "stopped"}})["state"], "stopped");
  Json state = f.ok("GET", "/admin/tunnels");
  EXPECT_EQ(state["tunnels"].size(), 3u);
  EXPECT_EQ(state["domains"][0]["name"], "example.test");

  // The generic fault rules reach the tunnel routes as well.
  FaultSet faults;
  faults.registerRoutes(f.router);
  f.router.addFilter(faults.filter());
  EXPECT_EQ(f.call("POST", "/admin/faults", Json{{"path_prefix", "/v12/tunnels/"}, {"status", 503}}.dump()).status, 200);
  EXPECT_EQ(f.call("GET", path, "", "p").status, 503);
  EXPECT_EQ(f.call("GET", path, "", "p").status, 200);
}

TEST(RelaySimTunnelTest, DomainsAndBadRequests) {
  TunnelFixture f;
  Json first = f.ok("GET", "/v12/tunnel-domains");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["name"], "example.test");
  EXPECT_TRUE(first[0]["primary"]);
  Json added = f.ok("POST", "/v12/tunnel-domains", Json{{"name", "Other.Test"}, {"primary", true}});
  EXPECT_EQ(added["name"], "other.test");
  EXPECT_TRUE(added["primary"]);
  EXPECT_EQ(f.call("POST", "/v12/tunnel-domains", Json{{"name", "other.test"}}.dump(), "p").status, 409);
  EXPECT_EQ(f.allocate(Json{{"port", 80}, {"request_id", "r"}})["domain_id"], added["id"]);
  EXPECT_EQ(f.allocate(Json{{"port", 80}, {"request_id", "r2"}, {"domain", "example.test"}})["hostname"].get<std::string>().ends_with(".example.test"), true);
  f.ok("POST", "/v12/tunnel-domains/example.test/primary", Json::object());
  Json list = f.ok("GET", "/v12/tunnel-domains");
  EXPECT_TRUE(list[0]["primary"]);
  EXPECT_FALSE(list[1]["primary"]);
  // A domain in use by a tunnel that is not stopped stays.
  EXPECT_EQ(f.call("DELETE", "/v12/tunnel-domains/other.test", "", "p").status, 409);
  EXPECT_EQ(f.call("DELETE", "/v12/tunnel-domains/nope.test", "", "p").status, 404);
  EXPECT_EQ(f.ok("GET", "/v12/tunnel-domains", nullptr, "other"), Json::array());

  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"POST", "/v12/tunnels", R"({"port":0,"request_id":"x"})", 400},
      {"POST", "/v12/tunnels", R"({"port":70000,"request_id":"x"})", 400},
      {"POST", "/v12/tunnels", R"({"port":80})", 400},
      {"POST", "/v12/tunnels", R"({"port":"80","request_id":"x"})", 400},
      {"POST", "/v12/tunnels", R"([1])", 400},
      {"POST", "/v12/tunnels", R"({"port":80,"request_id":"x","hostname":"a..example.test"})", 400},
      {"POST", "/v12/tunnels", R"({"port":80,"request_id":"x","hostname":"a.evil.test"})", 403},
      {"POST", "/v12/tunnels", R"({"port":80,"request_id":"x","domain":"nope.test"})", 404},
      {"POST", "/v12/tunnels/tun_none/token", R"({"activation_id":"a"})", 404},
      {"POST", "/v12/tunnels/cancel-request", R"({})", 400},
      {"POST", "/v12/tunnel-domains", R"({"name":"nodot"})", 400},
      {"POST", "/v12/tunnel-domains/nope.test/primary", R"({})", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.method, c.target, c.body, "p").status, c.status) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(f.call("GET", "/v12/tunnels", "", "").status, 401);
  // Without any approved domain nothing is allocated.
  EXPECT_EQ(f.call("POST", "/v12/tunnels", R"({"port":80,"request_id":"x"})", "other").status, 409);
}

TEST(RelaySimUpdateTest, QueueReadyReportAndCancel) {
  Relay relay({}, Logger::discard());
  Router router([&](const std::string& cred) { return relay.authenticate(cred); });
  relay.registerRoutes(router);
  relay.registerMachineRoutes(router);
  relay.registerUpdateRoutes(router);
  relay.addMachine({"parent", "parent_p", "pc", "", "parent-cred"});
  relay.addMachine({"client", "client_c", "box", "", "client-cred"});
  relay.addMachine({"parent", "parent_other", "far", "fleet_other", "other-cred"});
  auto call = [&](std::string path, const Json& body, std::string cred = "parent-cred") {
    Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = body.dump();
    r.headers["authorization"] = "Bearer " + cred;
    return router.handle(r);
  };
  auto own = [&](std::string cred) {
    Request r;
    r.method = "GET";
    r.path = "/v12/machines/self";
    r.headers["authorization"] = "Bearer " + cred;
    return parseJson(router.handle(r).body).value("update", Json(nullptr));
  };

  auto queued = call("/v12/machines/update", Json{{"machine_id", "client_c"}, {"version", "v1.0.0"}, {"reinstall", false}});
  ASSERT_EQ(queued.status, 200) << queued.body;
  Json status = parseJson(queued.body);
  EXPECT_EQ(status["state"], "queued");
  EXPECT_EQ(status["version"], "v1.0.0");
  EXPECT_FALSE(status.contains("message"));
  EXPECT_EQ(own("client-cred"), status);
  // One pending update at a time; machines of another fleet are not found.
  EXPECT_EQ(call("/v12/machines/update", Json{{"machine_id", "client_c"}, {"version", "v1.0.1"}}).status, 409);
  EXPECT_EQ(call("/v12/machines/update", Json{{"machine_id", "client_c"}, {"version", "v1.0.1"}}, "other-cred").status, 404);

  // Ready answers false as often as told, then moves the update on.
  Request settings;
  settings.method = "POST";
  settings.path = "/admin/updates";
  settings.body = Json{{"ready_polls", 1}}.dump();
  ASSERT_EQ(router.handle(settings).status, 200);
  std::string id = status["id"];
  EXPECT_EQ(parseJson(call("/v12/machines/update/ready", Json{{"id", id}}, "client-cred").body)["ready"], false);
  EXPECT_EQ(parseJson(call("/v12/machines/update/ready", Json{{"id", id}}, "client-cred").body)["ready"], true);
  EXPECT_EQ(own("client-cred")["state"], "installing");
  // A queued update only can be cancelled; a report must expect the state the record is in.
  EXPECT_EQ(call("/v12/machines/update", Json{{"machine_id", "client_c"}, {"cancel", true}}).status, 409);
  Json report{{"id", id}, {"state", "rolled_back"}, {"message", "did not reconnect"}, {"expected_state", "queued"}};
  EXPECT_EQ(call("/v12/machines/update/report", report, "client-cred").status, 409);
  report["expected_state"] = "installing";
  EXPECT_EQ(call("/v12/machines/update/report", report, "client-cred").status, 200);
  EXPECT_EQ(own("client-cred")["state"], "rolled_back");
  EXPECT_EQ(own("client-cred")["message"], "did not reconnect");

  // A final update makes room for the next, which can be cancelled while queued.
  auto next = call("/v12/machines/update", Json{{"machine_id", "parent_p"}, {"version", "v1.1.0"}, {"reinstall", true}});
  ASSERT_EQ(next.status, 200);
  auto cancelled = call("/v12/machines/update", Json{{"machine_id", "parent_p"}, {"cancel", true}});
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(parseJson(cancelled.body)["state"], "cancelled");
  EXPECT_EQ(parseJson(cancelled.body)["id"], parseJson(next.body)["id"]);
  EXPECT_EQ(call("/v12/machines/update/ready", Json{{"id", parseJson(next.body)["id"]}}).status, 409);
}

struct FeedbackFixture : Fixture {
  FeedbackStore store{who, [](const std::string& id) { return "name of " + id; }, "fleet_1"};
  FeedbackFixture() {
    add("p", "parent_1", "parent");
    add("c", "client_1", "client");
    add("other", "parent_9", "parent", "fleet_2");
    store.registerRoutes(router);
  }
  Json ok(std::string method, std::string target, Json body = nullptr, std::string cred = "p",
          std::map<std::string, std::string> headers = {}) {
    auto r = call(std::move(method), std::move(target), body.is_null() ? "" : body.dump(), std::move(cred),
                  std::move(headers));
    EXPECT_LT(r.status, 300) << r.body;
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  Json file(std::string submission, std::string title, std::string category = "bug", std::string cred = "p") {
    return ok("POST", "/v12/feedback",
              Json{{"submission_id", submission},
                   {"title", title},
                   {"description", "what happened, in enough words"},
                   {"category", category},
                   {"impact", "low"}},
              cred);
  }
};

TEST(RelaySimFeedbackTest, FileListPageAndShow) {
  FeedbackFixture f;
  Json first = f.file("submission_a", "first report");
  EXPECT_EQ(first["status"], "open");
  EXPECT_EQ(first["reporter"], (Json{{"machine_id", "parent_1"}, {"machine_name", "name of parent_1"}, {"role", "parent"}}));
  EXPECT_TRUE(first["attachments"].is_null());
  // The same submission files once; another machine's is its own.
  EXPECT_EQ(f.file("submission_a", "first report")["id"], first["id"]);
  Json second = f.file("submission_a", "second report", "docs", "c");
  EXPECT_NE(second["id"], first["id"]);
  f.file("submission_b", "third report", "docs");
  f.file("submission_x", "elsewhere", "bug", "other");

  Json page = f.ok("GET", "/v12/feedback?limit=2&status=open");
  ASSERT_EQ(page["reports"].size(), 2u);
  EXPECT_EQ(page["reports"][0]["title"], "third report");
  EXPECT_EQ(page["open_count"], 3);
  ASSERT_TRUE(page["next_cursor"].is_string());
  Json rest = f.ok("GET", "/v12/feedback?limit=2&status=open&cursor=" + page["next_cursor"].get<std::string>());
  ASSERT_EQ(rest["reports"].size(), 1u);
  EXPECT_EQ(rest["reports"][0]["title"], "first report");
  EXPECT_FALSE(rest.contains("next_cursor"));
  EXPECT_EQ(f.ok("GET", "/v12/feedback?category=docs&query=SECOND&status=open&limit=25")["reports"].size(), 1u);
  EXPECT_EQ(f.ok("GET", "/v12/feedback?status=closed&limit=25")["reports"], Json::array());

  // A maintainer closes a report; planted reports may carry any id.
  f.ok("POST", "/admin/feedback/reports",
       Json{{"id", first["id"]}, {"status", "closed"}, {"close_reason", "fixed"}, {"shipped_version", "v1"}}, "");
  EXPECT_EQ(f.ok("GET", "/v12/feedback/" + first["id"].get<std::string>())["close_reason"], "fixed");
  f.ok("POST", "/admin/feedback/reports", Json{{"id", "odd/id"}, {"title", "planted"}}, "");
  EXPECT_EQ(f.ok("GET", "/v12/feedback/odd%2Fid")["title"], "planted");

  struct Case {
    std::string method, target, body, cred;
    int status;
  } cases[] = {
      {"GET", "/v12/feedback/" + first["id"].get<std::string>(), "", "other", 404},
      {"GET", "/v12/feedback/odd/id", "", "p", 404},
      {"GET", "/v12/feedback?limit=0&status=open", "", "p", 400},
      {"GET", "/v12/feedback?limit=101&status=open", "", "p", 400},
      {"GET", "/v12/feedback?limit=5&status=new", "", "p", 400},
      {"GET", "/v12/feedback?limit=5&status=open&category=Bug", "", "p", 400},
      {"GET", "/v12/feedback?limit=5&status=open&cursor=zz", "", "p", 400},
      {"GET", "/v12/feedback", "", "", 401},
      {"POST", "/v12/feedback", R"({"submission_id":"s","title":"abc","description":"long enough","category":"bug","impact":"low"})", "p", 400},
      {"POST", "/v12/feedback", R"({"title":"abcd","description":"long enough","category":"bug","impact":"low"})", "p", 400},
      {"POST", "/v12/feedback", R"([1])", "p", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.method, c.target, c.body, c.cred).status, c.status) << c.method << " " << c.target << " " << c.body;
  }
}

TEST(RelaySimFeedbackTest, AttachmentChunksResumeCompleteAndAck) {
  FeedbackFixture f;
  f.ok("POST", "/admin/feedback/settings", Json{{"chunk_size", 4}}, "");
  std::string id = f.file("submission_a", "with a file")["id"];
  std::string content = "0123456789";
  Json want{{"content_type", "text/plain"}, {"filename", "a.txt"}, {"sha256", sha256Hex(content)}, {"size", 10}};
  Json alloc = f.ok("POST", "/v12/feedback/" + id + "/attachments", want);
  EXPECT_EQ(alloc["chunk_size"], 4);
  EXPECT_EQ(alloc["state"], "pending");
  std::string path = alloc["upload_path"];
  EXPECT_EQ(path, "/v12/feedback/" + id + "/attachments/" + alloc["id"].get<std::string>());
  auto put = [&](int i, std::string bytes, std::string digest = "") {
    return f.call("PUT", path + "?chunk=" + std::to_string(i), bytes, "p",
                  {{"x-zorv-sha256", digest.empty() ? sha256Hex(bytes) : digest}});
  };
  EXPECT_EQ(put(0, "0123").status, 200);
  EXPECT_EQ(put(1, "4567", sha256Hex("nope")).status, 400);
  EXPECT_EQ(put(2, "8").status, 400);  // short
  EXPECT_EQ(put(3, "x").status, 404);
  EXPECT_EQ(f.call("POST", path + "?complete=1", "", "p").status, 409);
  EXPECT_EQ(f.call("POST", path + "?ack=1", "{}", "p").status, 409);
  EXPECT_EQ(f.call("PUT", path + "?chunk=1", "4567", "c", {{"x-zorv-sha256", sha256Hex("4567")}}).status, 403);

  // A new allocation for the same content names the chunks held.
  Json again = f.ok("POST", "/v12/feedback/" + id + "/attachments", want);
  EXPECT_EQ(again["id"], alloc["id"]);
  EXPECT_EQ(again["chunks"], (Json{{"0", sha256Hex("0123")}}));
  EXPECT_EQ(put(1, "4567").status, 200);
  EXPECT_EQ(put(2, "89").status, 200);
  Json done = f.ok("POST", path + "?complete=1");
  EXPECT_EQ(done["state"], "ready");
  EXPECT_EQ(done["sha256"], sha256Hex(content));
  f.ok("POST", path + "?ack=1", Json::object());

  Json shown = f.ok("GET", "/v12/feedback/" + id);
  ASSERT_EQ(shown["attachments"].size(), 1u);
  EXPECT_EQ(shown["attachments"][0]["state"], "ready");
  EXPECT_FALSE(shown["attachments"][0].contains("upload_path"));
  Json state = f.ok("GET", "/admin/feedback", nullptr, "");
  Json upload = state["reports"][0]["uploads"][0];
  EXPECT_EQ(upload["content_base64"], base64Encode(content));
  EXPECT_EQ(upload["chunk_puts"], (Json{{"0", 1}, {"1", 1}, {"2", 1}}));
  EXPECT_EQ(upload["acks"], 1);

  // Scripted completion state; refused allocations.
  f.ok("POST", "/admin/feedback/settings", Json{{"complete_state", "scanning"}}, "");
  EXPECT_EQ(f.ok("POST", path + "?complete=1")["state"], "scanning");
  struct Case {
    Json body;
    int status;
  } cases[] = {
      {Json{{"content_type", "text/plain"}, {"filename", "a.txt"}, {"sha256", sha256Hex("")}, {"size", 0}}, 400},
      {Json{{"content_type", "text/plain"}, {"filename", "a.txt"}, {"sha256", "ABC"}, {"size", 3}}, 400},
      {Json{{"content_type", "text/plain"}, {"filename", ""}, {"sha256", sha256Hex("abc")}, {"size", 3}}, 400},
      {Json{{"content_type", "text/plain"}, {"filename", "a.txt"}, {"sha256", sha256Hex("abc")}, {"size", 10485761}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call("POST", "/v12/feedback/" + id + "/attachments", c.body.dump(), "p").status, c.status) << c.body;
  }
  EXPECT_EQ(f.call("POST", "/v12/feedback/feedback_none/attachments", want.dump(), "p").status, 404);
}

}  // namespace
}  // namespace zorv::relaysim
