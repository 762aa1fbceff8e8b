#include "fleetstate/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/fs.h"
#include "fleetstate/fixture.h"
#include "fleetstate/state.h"

namespace zorv::fleetstate {
namespace {

namespace fs = std::filesystem;
using zorv::testing::fileMode;

MachineProfile sample(const std::string& role = "client") {
  MachineProfile p;
  p.fleet_id = "fleet_1";
  p.device_id = "dev_1";
  p.role = role;
  p.name = "box";
  p.url = "https://relay.test";
  return p;
}

// Every file under dir with its content, to show that nothing changed.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_regular_file() ? readFile(e.path().string()) : "<dir>";
  }
  return out;
}

class ProfileTest : public StateTest {
 protected:
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(config(rel)).parent_path());
    std::ofstream(config(rel)) << content;
  }
};

TEST_F(ProfileTest, SaveNormalisesAndWritesByteExactFile) {
  MachineProfile p = sample("parent");
  p.version = 7;
  p.name = "  My Mac  ";
  p.url = "  https://relay.test/v/// ";
  p.role = " parent ";
  p.created_at = Time::parseRfc3339("2026-01-02T03:04:05.5Z");
  saveProfile(p, "tok");
  std::string path = config("fleet-v12/parent/profile.json");
  EXPECT_EQ(readFile(path),
            "{\n  \"version\": 12,\n  \"fleet_id\": \"fleet_1\",\n  \"device_id\": \"dev_1\",\n  \"role\": \"parent\",\n"
            "  \"name\": \"My Mac\",\n  \"url\": \"https://relay.test/v\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05.5Z\"\n}\n");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(config("fleet-v12/parent")), 0700);
  EXPECT_EQ(keychain_->items.at("com.vantrel.zorv.v12/parent"), "tok");

  LoadedProfile loaded = loadProfile("parent");
  EXPECT_EQ(loaded.credential, "tok");
  EXPECT_EQ(loaded.profile.name, "My Mac");
  EXPECT_EQ(loaded.profile.created_at, p.created_at);
}

TEST_F(ProfileTest, AbsentCreationTimeBecomesNowAndTagsAreKept) {
  MachineProfile p = sample();
  p.tags = {"gpu", "mac"};
  Time before = Time::now();
  saveProfile(p, "tok");
  LoadedProfile loaded = loadProfile("client");
  EXPECT_GE(loaded.profile.created_at, before);
  EXPECT_LE(loaded.profile.created_at, Time::now());
  EXPECT_EQ(loaded.profile.tags, p.tags);

  // A metadata save that passes the loaded profile back keeps time and credential.
  loaded.profile.name = "renamed";
  saveProfileMetadata(loaded.profile);
  LoadedProfile again = loadProfile("client");
  EXPECT_EQ(again.profile.created_at, loaded.profile.created_at);
  EXPECT_EQ(again.profile.name, "renamed");
  EXPECT_EQ(again.credential, "tok");
}

TEST_F(ProfileTest, IncompleteInputWritesNothing) {
  MachineProfile incomplete = sample();
  incomplete.url = " /// ";
  MachineProfile bad_role = sample();
  bad_role.role = "admin";
  struct Case {
    MachineProfile profile;
    std::string credential;
    std::string error;
  } cases[] = {
      {sample(), "", "v12 machine credential is incomplete"},
      {incomplete, "", "v12 machine profile is incomplete"},
      {bad_role, "tok", "v12 machine profile is incomplete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message([&] { saveProfile(c.profile, c.credential); }), c.error);
    EXPECT_EQ(message([&] { saveProfileMetadata(bad_role); }), "v12 machine profile is incomplete");
  }
  EXPECT_FALSE(fs::exists(config("")));
}

TEST_F(ProfileTest, RefusedCredentialLeavesNoNewProfile) {
  keychain_->fail = true;
  EXPECT_EQ(message([] { saveProfile(sample(), "new"); }), "save client credential: keychain refused");
  EXPECT_FALSE(fs::exists(config("fleet-v12/client/profile.json")));
  keychain_->fail = false;
  EXPECT_EQ(message([] { loadProfile("client"); }), "no ZORV v12 client enrollment was found; run `zorv client enroll`");
}

// The next save fails, dropping the stored item when asked to (as a store
// that deletes before it adds may).
class FailingOnceKeychain : public MemoryKeychain {
 public:
  void save(const std::string& service, const std::string& account, const std::string& secret) override {
    if (failing_saves > 0) {
      --failing_saves;
      if (lose_on_failed_save) items.erase(service + "/" + account);
      throw Error("keychain refused");
    }
    MemoryKeychain::save(service, account, secret);
  }
  int failing_saves = 0;
  bool lose_on_failed_save = false;
};

TEST_F(ProfileTest, RefusedCredentialKeepsTheEarlierEnrollment) {
  auto keychain = std::make_shared<FailingOnceKeychain>();
  setKeychain(keychain);
  MachineProfile old = sample();
  old.name = "old box";
  saveProfile(old, "old");
  auto before = tree(config(""));
  MachineProfile next = sample();
  next.device_id = "dev_2";
  next.name = "new box";
  for (bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "store dropped the old item" : "store kept the old item");
    keychain->failing_saves = 1;
    keychain->lose_on_failed_save = lose;
    EXPECT_EQ(message([&] { saveProfile(next, "new"); }), "save client credential: keychain refused");
    EXPECT_EQ(tree(config("")), before);
    auto loaded = loadProfile("client");
    EXPECT_EQ(loaded.profile.device_id, "dev_1");
    EXPECT_EQ(loaded.profile.name, "old box");
    EXPECT_EQ(loaded.credential, "old");
  }
}

TEST_F(ProfileTest, LoadFailureTable) {
  std::string valid = R"({"version":12,"fleet_id":"f","device_id":"d","role":"client","name":"","url":"u","x":1})";
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"version":12,"fleet_id":"f","device_id":"d","role":"parent","url":"u"})",
       "ZORV client profile has role \"parent\"; v12 requires fresh enrollment"},
      {R"({"version":12,"fleet_id":"f","device_id":"d","role":"","url":"u"})",
       "ZORV client profile has role \"\"; v12 requires fresh enrollment"},
      {R"({"version":11,"fleet_id":"f","device_id":"d","role":"parent","url":"u"})",
       "unsupported ZORV client profile version 11; v12 requires fresh enrollment"},
      {R"({"version":11,"fleet_id":"f","device_id":"d","role":"client","url":"u"})",
       "unsupported ZORV client profile version 11; v12 requires fresh enrollment"},
      {R"({"version":12,"fleet_id":"f","device_id":"","role":"client","url":"u"})",
       "unsupported ZORV client profile version 12; v12 requires fresh enrollment"},
      {R"({"version":12,"fleet_id":"f","device_id":"d","role":"client"})",
       "unsupported ZORV client profile version 12; v12 requires fresh enrollment"},
      {"null", "unsupported ZORV client profile version 0; v12 requires fresh enrollment"},
      {R"({"version":"12"})", "decode v12 client profile: MachineProfile.version: expected an integer, got string"},
  };
  for (const auto& c : cases) {
    write("fleet-v12/client/profile.json", c.content);
    auto before = tree(config(""));
    EXPECT_EQ(message([] { loadProfile("client"); }), c.error) << c.content;
    EXPECT_EQ(tree(config("")), before);
  }

  write("fleet-v12/client/profile.json", valid.substr(0, 30));
  EXPECT_EQ(message([] { loadProfile("client"); }).rfind("decode v12 client profile: invalid JSON: ", 0), 0u);

  write("fleet-v12/client/profile.json", valid);
  EXPECT_EQ(message([] { loadProfile("client"); }), "load client credential: item could not be found");
  keychain_->items["com.vantrel.zorv.v12/client"] = "";
  EXPECT_EQ(message([] { loadProfile("client"); }), "the saved ZORV client credential is missing; enroll again");
  keychain_->items["com.vantrel.zorv.v12/client"] = "tok";
  EXPECT_EQ(loadProfile("client").profile.name, "");  // an empty name loads

  EXPECT_EQ(message([] { loadProfile("admin"); }), "invalid ZORV machine role \"admin\"");
}

TEST_F(ProfileTest, DirectoryWhereProfileBelongs) {
  fs::create_directories(config("fleet-v12/client/profile.json"));
  EXPECT_EQ(message([] { loadProfile("client"); }),
            "read " + config("fleet-v12/client/profile.json") + ": is a directory");
  EXPECT_TRUE(fs::is_directory(config("fleet-v12/client/profile.json")));
}

TEST_F(ProfileTest, MissingProfileDetectsProtocol11AndLeavesItAlone) {
  EXPECT_EQ(message([] { loadProfile("client"); }), "no ZORV v12 client enrollment was found; run `zorv client enroll`");
  write("fleet-v11/client/profile.json", "{\"version\":11}");
  auto before = tree(config(""));
  EXPECT_EQ(message([] { loadProfile("client"); }),
            "ZORV v11 client enrollment was detected and left untouched; v12 is a hard cutover, so run `zorv client "
            "enroll`");
  EXPECT_EQ(message([] { loadProfile("parent"); }), "no ZORV v12 parent enrollment was found; run `zorv parent enroll`");
  EXPECT_EQ(tree(config("")), before);
}

TEST_F(ProfileTest, ForgetDeletesCredentialThenProfile) {
  saveProfile(sample(), "tok");
  keychain_->fail = true;
  EXPECT_EQ(message([] { forgetProfile("client"); }), "delete client credential: keychain refused");
  EXPECT_TRUE(fs::exists(config("fleet-v12/client/profile.json")));
  keychain_->fail = false;
  forgetProfile("client");
  EXPECT_FALSE(fs::exists(config("fleet-v12/client/profile.json")));
  EXPECT_TRUE(keychain_->items.empty());
  EXPECT_NO_THROW(forgetProfile("client"));
  EXPECT_EQ(message([] { forgetProfile("admin"); }), "invalid ZORV machine role \"admin\"");
}

TEST_F(ProfileTest, ClientPaths) {
  zorv::testing::ScopedEnv env("ZORV_CONFIG_DIR", "/c");
  EXPECT_EQ(clientDataDir("abc"), "/c/fleet-v12/client/devices/ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(managedStatePath("abc", "p", "r"),
            "/c/fleet-v12/client/devices/ba7816bf8f01cfea414140de5dae2223/repos/" + key(std::string("p\0r", 3)) +
                "/managed.json");
}

TEST(ClientRepoDestinationTest, ExampleAndErrors) {
  EXPECT_EQ(clientRepoDestination("/Users/dev", "parent_8f2K", "my-app", "Xy-_Z0abcdEFGH"),
            "/Users/dev/.zorv/parent_8f2k/my-app--xy-_z0abcd");
  EXPECT_EQ(clientRepoDestination("/Users/dev/", "p", "app", "__"), "/Users/dev/.zorv/p/app--");
  struct Case {
    std::string home, parent, slug, repo, error;
  } cases[] = {
      {"  ", "p", "app", "r", "repository destination identity is incomplete"},
      {"/h", "", "app", "r", "repository destination identity is incomplete"},
      {"/h", "p", "app", "", "repository destination identity is incomplete"},
      {"/h", "p", "App", "r",
       "repository slug must be 1-64 lowercase portable letters, numbers, dots, underscores, or hyphens"},
      {"/h", "-_!-", "app", "r", "parent ID does not contain a portable identifier"},
      {"/h", "p", "con", "r", "repository slug \"con\" is reserved on Windows"},
  };
  for (const auto& c : cases) {
    try {
      clientRepoDestination(c.home, c.parent, c.slug, c.repo);
      ADD_FAILURE() << "no error for " << c.parent;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(SafeIDTest, Table) {
  EXPECT_EQ(safeID("ABC_12-x!", 20), "abc_12-x");
  EXPECT_EQ(safeID("__ab__", 4), "ab");
  EXPECT_EQ(safeID("!@#$%", 20), "");
  EXPECT_EQ(safeID("\xe2\x84\xaa\xc3\xa9z\xff", 20), "kz");  // Kelvin sign lower-cases to k
  EXPECT_EQ(safeID("abcdefgh", 3), "abc");
}

TEST(SlugTest, ValidateTable) {
  std::string s64(64, 'a'), s65(65, 'a');
  const char* pattern =
      "repository slug must be 1-64 lowercase portable letters, numbers, dots, underscores, or hyphens";
  struct Case {
    std::string slug;
    std::string error;
  } cases[] = {
      {"app", ""},
      {"a.b_c-d", ""},
      {s64, ""},
      {"com0", ""},
      {"com10", ""},
      {"con-x", ""},
      {"console", ""},
      {"", pattern},
      {"App", pattern},
      {"-app", pattern},
      {".app", pattern},
      {"app.", pattern},
      {s65, pattern},
      {"nul.txt", "repository slug \"nul.txt\" is reserved on Windows"},
      {"com7", "repository slug \"com7\" is reserved on Windows"},
      {"lpt1.log", "repository slug \"lpt1.log\" is reserved on Windows"},
      {"prn", "repository slug \"prn\" is reserved on Windows"},
      {"aux.a.b", "repository slug \"aux.a.b\" is reserved on Windows"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      validateSlug(c.slug);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.slug;
  }
}

TEST(SlugTest, DeriveTable) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"  My Cool App  ", "my-cool-app"},
      {"a  &  b", "a-b"},
      {"a - b", "a---b"},
      {"..word..", "word"},
      {"\xc3\x89" "clair", "clair"},
      {"CON", "repo"},
      {"", "repo"},
      {"!!!", "repo"},
      {std::string(100, 'X'), std::string(64, 'x')},
      {"Caf\xc3\xa9 Bar", "caf-bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.slug) << c.name;
}

}  // namespace
}  // namespace zorv::fleetstate
