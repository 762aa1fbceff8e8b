#include "agent/agent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/instance_lock.h"
#include "core/error.h"
#include "core/fs.h"
#include "support/temp_env.h"

namespace zorv::agent {
namespace {

TEST(TagsTest, NormalisationTable) {
  EXPECT_EQ(stateNormalizeTags({" GPU ", "gpu", "Linux"}), (std::vector<std::string>{"gpu", "linux"}));
  EXPECT_EQ(stateNormalizeTags({}), std::vector<std::string>{});
  EXPECT_EQ(stateNormalizeTags({std::string(64, 'a')}).size(), 1u);
  EXPECT_EQ(stateNormalizeTags({"\xc2\xa0\xc3\x89t\xc3\xa9"}), std::vector<std::string>{"\xc3\xa9t\xc3\xa9"});
  struct Bad {
    std::string tag, message;
  } bad[] = {
      {"two words", "invalid feature tag \"two words\""},
      {" ", "invalid feature tag \" \""},
      {std::string(65, 'a'), "invalid feature tag \"" + std::string(65, 'a') + "\""},
      {"a\tb", "invalid feature tag \"a\\tb\""},
  };
  for (const auto& b : bad) {
    try {
      stateNormalizeTags({"ok", b.tag});
      ADD_FAILURE() << b.tag;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back(fmt::format("t{}", i));
  many.push_back("T0");  // collapses into t0
  EXPECT_EQ(stateNormalizeTags(many).size(), 32u);
  many.push_back("t32");
  try {
    stateNormalizeTags(many);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "a client can advertise at most 32 feature tags");
  }
}

TEST(ResponseErrorTest, StringObjectsOnly) {
  EXPECT_STREQ(responseError("acknowledge snapshot artifact", 403, "403 Forbidden", R"({"error":"not yours"})").what(),
               "acknowledge snapshot artifact: not yours");
  EXPECT_STREQ(responseError("x", 403, "403 Forbidden", "<html>nope</html>").what(), "x: server returned 403 Forbidden");
  EXPECT_STREQ(responseError("x", 409, "409 Conflict", R"({"error":"busy","code":3})").what(),
               "x: server returned 409 Conflict");
  EXPECT_STREQ(responseError("x", 500, "500 Internal Server Error", R"({"error":""})").what(),
               "x: server returned 500 Internal Server Error");
  std::string big = R"({"error":")" + std::string(70000, 'a') + R"("})";
  EXPECT_STREQ(responseError("x", 502, "502 Bad Gateway", big).what(), "x: server returned 502 Bad Gateway");
}

TEST(SnapshotURLTest, StaysOnRelayOrigin) {
  EXPECT_EQ(resolveSnapshotURL("http://127.0.0.1:8080", "/v12/artifacts/artifact_1"),
            "http://127.0.0.1:8080/v12/artifacts/artifact_1");
  EXPECT_EQ(resolveSnapshotURL("https://relay.example", "https://relay.example/v12/artifacts/a"),
            "https://relay.example/v12/artifacts/a");
  for (const char* ref : {"https://evil.example/v12/artifacts/a", "http://relay.example/v12/artifacts/a",
                          "https://relay.example:444/v12/artifacts/a", "//evil.example/x"}) {
    try {
      resolveSnapshotURL("https://relay.example", ref);
      ADD_FAILURE() << ref;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "snapshot URL points to a different origin") << ref;
    }
  }
}

TEST(FatalErrorTest, KeepsCauseTextAndChain) {
  auto cause = std::make_exception_ptr(Error("relay does not support ZORV protocol v12; upgrade and enroll again"));
  auto fatal = std::make_exception_ptr(wrap("connect", std::make_exception_ptr(FatalError(cause))));
  ASSERT_TRUE(is<FatalError>(fatal));
  EXPECT_STREQ(as<FatalError>(fatal)->what(), "relay does not support ZORV protocol v12; upgrade and enroll again");
}

// Two open files of one process conflict as two processes would, so the
// refusal shows here; end-to-end tests run two agents.
TEST(AgentLockTest, ASecondHolderIsRefusedNamingTheFirstUntilItLetsGo) {
  zorv::testing::TempDir dir;
  const std::string path = dir / "client/agent.lock";
  const std::string pid = std::to_string(::getpid());
  auto write = [&](const std::string& content) { std::ofstream(path, std::ios::trunc) << content; };
  std::filesystem::create_directories(dir / "client");
  write("4194304999\n");  // left by a killed holder, longer than this pid
  UniqueFd first = lockClientAgent(path, "/cfg");
  EXPECT_EQ(readFile(path), pid + "\n");
  EXPECT_EQ(zorv::testing::message([&] { lockClientAgent(path, "/cfg"); }),
            "a client agent is already running for /cfg (pid " + pid + "); stop it first (kill " + pid +
                ") or use the one that runs");
  // The moment between a holder's lock and its pid: nothing, or part of it.
  for (const std::string& content : {std::string(), pid.substr(0, 1), std::string("x\n")}) {
    write(content);
    EXPECT_EQ(zorv::testing::message([&] { lockClientAgent(path, "/cfg"); }),
              "a client agent is already running for /cfg; stop it first or use the one that runs")
        << content;
  }
  first.reset();
  UniqueFd second = lockClientAgent(path, "/cfg");
  EXPECT_EQ(readFile(path), pid + "\n");
}

}  // namespace
}  // namespace zorv::agent
