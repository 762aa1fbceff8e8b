#include "fleetstate/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "fleetstate/fixture.h"
#include "fleetstate/state.h"

namespace zorv::fleetstate {
namespace {

namespace fs = std::filesystem;
using zorv::testing::fileMode;

class RuntimeTest : public StateTest {
 protected:
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(config(rel)).parent_path());
    std::ofstream(config(rel)) << content;
  }
  static Runtime sample() {
    Runtime r;
    r.control_url = "http://127.0.0.1:8788";
    r.control_token = "tok";
    r.parent_id = "dev_p";
    r.parent_name = "mac";
    r.fleet_id = "fleet_1";
    r.relay_url = "https://relay.test";
    r.pid = 4242;
    r.started_at = Time::parseRfc3339("2026-03-04T05:06:07.123Z");
    return r;
  }
};

TEST_F(RuntimeTest, SaveWritesVersion12ByteExact) {
  saveRuntime(sample());
  EXPECT_EQ(runtimePath(), config("fleet-v12/runtime-v12.json"));
  EXPECT_EQ(readFile(runtimePath()),
            "{\n  \"version\": 12,\n  \"control_url\": \"http://127.0.0.1:8788\",\n  \"control_token\": \"tok\",\n"
            "  \"parent_id\": \"dev_p\",\n  \"parent_name\": \"mac\",\n  \"fleet_id\": \"fleet_1\",\n"
            "  \"relay_url\": \"https://relay.test\",\n  \"pid\": 4242,\n"
            "  \"started_at\": \"2026-03-04T05:06:07.123Z\"\n}\n");
  EXPECT_EQ(fileMode(runtimePath()), 0600);
  Runtime expected = sample();
  expected.version = 12;
  EXPECT_EQ(loadRuntime(), expected);
}

TEST_F(RuntimeTest, LoadFailures) {
  EXPECT_EQ(message([] { loadRuntime(); }),
            "read parent runtime-v12 (is `zorv parent run` running?): open " + config("fleet-v12/runtime-v12.json") +
                ": no such file or directory");
  write("fleet-v11/runtime-v11.json", "{}");
  EXPECT_EQ(message([] { loadRuntime(); }),
            "an ZORV v11 parent runtime was detected and left untouched; stop or upgrade it, then enroll and run the "
            "v12 parent");
  EXPECT_EQ(readFile(config("fleet-v11/runtime-v11.json")), "{}");

  struct Case {
    std::string content, error;
  } cases[] = {
      {R"({"version":12,"control_url":"http://x","control_token":""})", "parent runtime-v12 is invalid"},
      {R"({"version":11,"control_url":"http://x","control_token":"t"})", "parent runtime-v12 is invalid"},
      {R"({"version":12,"control_token":"t"})", "parent runtime-v12 is invalid"},
      {R"({"version":12,"pid":"1"})", "Runtime.pid: expected an integer, got string"},
  };
  for (const auto& c : cases) {
    write("fleet-v12/runtime-v12.json", c.content);
    EXPECT_EQ(message([] { loadRuntime(); }), c.error) << c.content;
    EXPECT_EQ(readFile(config("fleet-v12/runtime-v12.json")), c.content);
  }
  write("fleet-v12/runtime-v12.json", R"({"version":12,"control_url":"http://x","control_token":"t","extra":[1]})");
  EXPECT_EQ(loadRuntime().control_token, "t");
}

TEST_F(RuntimeTest, RemoveOnlyWithOwnToken) {
  EXPECT_NO_THROW(removeRuntime("tok"));
  saveRuntime(sample());
  EXPECT_NO_THROW(removeRuntime("other"));
  EXPECT_TRUE(fs::exists(runtimePath()));
  removeRuntime("tok");
  EXPECT_FALSE(fs::exists(runtimePath()));
  write("fleet-v12/runtime-v12.json", R"({"version":11,"control_url":"u","control_token":"tok"})");
  EXPECT_NO_THROW(removeRuntime("tok"));
  EXPECT_TRUE(fs::exists(runtimePath()));
}

TEST_F(RuntimeTest, JobRoutes) {
  EXPECT_EQ(syncBaseDir(), config("fleet-v12/parent/sync-bases"));
  EXPECT_EQ(message([] { saveJobRoute({"job_1", "", {}}); }), "job route is incomplete");
  EXPECT_FALSE(fs::exists(config("fleet-v12")));
  EXPECT_EQ(message([] { loadJobRoute("job_1"); }),
            "job \"job_1\" is not known to this parent; start it here or pass a client");

  Time before = Time::now();
  saveJobRoute({"job_1", "client_a", {}});
  std::string path = config("fleet-v12/parent/job-routes/" + key("job_1") + ".json");
  EXPECT_EQ(fileMode(path), 0600);
  JobRoute route = loadJobRoute("job_1");
  EXPECT_EQ(route.client_id, "client_a");
  EXPECT_GE(route.saved_at, before);

  saveJobRoute({"job_1", "client_b", Time::parseRfc3339("2026-01-01T00:00:00Z")});
  EXPECT_EQ(readFile(path),
            "{\n  \"job_id\": \"job_1\",\n  \"client_id\": \"client_b\",\n  \"saved_at\": \"2026-01-01T00:00:00Z\"\n}\n");

  write("fleet-v12/parent/job-routes/" + key("job_2") + ".json", R"({"job_id":"job_1","client_id":"c"})");
  EXPECT_EQ(message([] { loadJobRoute("job_2"); }), "saved job route is invalid");
  write("fleet-v12/parent/job-routes/" + key("job_3") + ".json", R"({"job_id":"job_3","client_id":""})");
  EXPECT_EQ(message([] { loadJobRoute("job_3"); }), "saved job route is invalid");
}

}  // namespace
}  // namespace zorv::fleetstate
