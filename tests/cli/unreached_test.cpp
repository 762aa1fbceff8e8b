// `job start`, `pull` and `sync` to a client the request did not reach say,
// as `exec` does, which client and what to do: start the client, claim it,
// or look it up.
#include "cli/unreached.h"

#include <gtest/gtest.h>

#include "cli/fake_daemon.h"
#include "cli/testing.h"
#include "support/testrepo.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

Json machine(const std::string& claiming_parent, bool online) {
  return {{"id", "client_b"}, {"name", "Box"}, {"role", "client"}, {"online", online},
          {"claiming_parent_id", claiming_parent}};
}

TEST(Unreached, CommandsNameTheClientAndTheNextStep) {
  snapshot::testing::TestRepo repo;
  repo.write("a.txt", "a\n");
  zorv::testing::TempDir dir;
  const std::string kOffline = R"({"message":"client \"client_b\" is offline"})";
  const std::string kNotClaimed = R"({"message":"parent holds no claim on client \"client_b\""})";
  const std::string kStart = "start `zorv client run` on it, then run the command again";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // where the command sends its request
    TestResponse reply;
    Json clients;
    std::string err;
  } cases[] = {
      {"job start to an offline client",
       {"job", "start", "box", "--", "true"},
       "/v12/control/operation",
       eventStream(event("error", kOffline)),
       {machine(testing::kFakeParentID, false)},
       "error: job start did not reach client \"box\": client \"client_b\" is offline; " + kStart + "\n"},
      {"pull from an offline client",
       {"pull", "box", "notes.txt", dir / "notes.txt"},
       "/v12/control/operation",
       eventStream(event("error", kOffline)),
       {machine(testing::kFakeParentID, false)},
       "error: pull did not reach client \"box\": client \"client_b\" is offline; " + kStart + "\n"},
      {"sync to an offline client",
       {"sync", "box", repo.root()},
       "/v12/control/sync",
       eventStream(event("sync.progress", R"({"phase":"prepared"})") + event("error", kOffline)),
       {machine(testing::kFakeParentID, false)},
       "error: sync did not reach client \"box\": client \"client_b\" is offline; " + kStart + "\n"},
      // Once the snapshot is uploaded the client is told to apply it: lost
      // then, it may have applied it; offline as the relay answers, it did not.
      {"sync whose client was lost while it ran",
       {"sync", "box", repo.root()},
       "/v12/control/sync",
       eventStream(event("sync.progress", R"({"phase":"prepared"})") +
                   event("transfer.progress", R"({"phase":"uploaded","bytes":9,"total":9})") +
                   event("sync.progress", R"({"phase":"applying"})") +
                   event("error", R"({"message":"client \"Box\" was lost before request req_1 ended"})")),
       {machine(testing::kFakeParentID, false)},
       "error: sync outcome unknown: client \"box\" was lost while the sync ran; run `zorv sync` again\n"},
      {"sync the relay could not hand to an offline client",
       {"sync", "box", repo.root()},
       "/v12/control/sync",
       eventStream(event("transfer.progress", R"({"phase":"uploaded","bytes":9,"total":9})") +
                   R"({"version":12,"type":"error","client_id":"client_b","request_id":"req_1","payload":)" +
                   kOffline + "}\n"),
       {machine(testing::kFakeParentID, false)},
       "error: sync did not reach client \"box\": client \"client_b\" is offline; " + kStart + "\n"},
      {"job start to a client another parent holds",
       {"job", "start", "box", "--", "true"},
       "/v12/control/operation",
       eventStream(event("error", kNotClaimed)),
       {machine("parent_other", true)},
       "error: job start did not reach client \"box\": parent holds no claim on client \"client_b\"; claim it with "
       "`zorv session claim box`, then run the command again\n"},
      {"pull from a client that is not enrolled",
       {"pull", "box", "notes.txt", dir / "notes.txt"},
       "/v12/control/operation",
       TestResponse(404, "", R"({"error":"client \"box\" was not found"})"),
       Json::array(),
       "error: pull did not reach client \"box\": client \"box\" was not found; see the enrolled clients with "
       "`zorv clients`\n"},
      // The sync claims the client itself; its refusal already says what to do.
      {"sync whose claim waits at the relay",
       {"sync", "box", repo.root()},
       "/v12/control/sync",
       TestResponse(409, "", R"({"error":"the claim on client \"box\" waits at the relay"})"),
       {machine("parent_other", true)},
       "error: the claim on client \"box\" waits at the relay\n"},
      // An online client of this parent answered: its words stand alone.
      {"job start refused by the client",
       {"job", "start", "box", "--", "true"},
       "/v12/control/operation",
       eventStream(event("error", R"({"message":"cwd escapes the workspace"})")),
       {machine(testing::kFakeParentID, true)},
       "error: cwd escapes the workspace\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d([&](const TestRequest& req) {
      if (req.path() == "/v12/control/relay/v12/fleet") {
        return TestResponse(200, "", dumpJson(Json{{"parents", Json::array()}, {"clients", c.clients}}));
      }
      if (req.path() == c.path) return c.reply;
      return TestResponse(404, "", R"({"error":"not found"})");
    });
    auto r = runRoot(c.args);
    EXPECT_EQ(r.code, 1);
    // Progress lines may come first.
    auto at = r.err.find("error: ");
    EXPECT_EQ(at == std::string::npos ? r.err : r.err.substr(at), c.err);
  }
}

}  // namespace
}  // namespace zorv::cli
