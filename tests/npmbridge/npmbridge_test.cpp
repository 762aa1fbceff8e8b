#include "npmbridge/npmbridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/text.h"
#include "remoteexec/settings.h"
#include "support/eventually.h"
#include "support/joined_thread.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::npmbridge {
namespace {

using namespace std::chrono_literals;

std::string sha512Integrity(const std::string& content) { return "sha512-" + base64Encode(sha512(content)); }
std::string sha256Integrity(const std::string& content) { return "sha256-" + base64Encode(sha256(content)); }

const std::string kIntegrity = sha512Integrity("archive");
const std::vector<std::string> kHosts = {"NPM.corp.example", "reg.example:8443"};

Json entry(const std::string& name, const std::string& resolved, const std::string& integrity = kIntegrity) {
  Json e = Json::object();
  if (!name.empty()) e["name"] = name;
  e["version"] = "1.0.0";
  e["resolved"] = resolved;
  e["integrity"] = integrity;
  return e;
}

class PlanTest : public ::testing::Test {
 protected:
  // Plans a lockfile holding the given packages; returns "name@version"
  // items, or the error text.
  std::string plan(const Json& packages, int version = 3, const std::string& os = "darwin",
                   const std::string& cpu = "arm64") {
    Json doc = {{"name", "app"}, {"lockfileVersion", version}, {"packages", packages}};
    return planText(dumpJson(doc), os, cpu);
  }
  std::string planText(const std::string& text, const std::string& os = "darwin", const std::string& cpu = "arm64") {
    std::string path = testing::writeFile(dir_ / "package-lock.json", text);
    try {
      std::string out;
      for (const auto& p : npmbridge::plan(path, os, cpu, kHosts)) out += (out.empty() ? "" : " ") + p.name + "@" + p.version;
      return out;
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  testing::TempDir dir_;
};

TEST_F(PlanTest, SelectsPrivatePackages) {
  const std::string priv = "https://npm.corp.example/@s/b/-/b-1.0.0.tgz";
  struct Case {
    const char* name;
    Json packages;
    std::string want;
  };
  std::vector<Case> cases = {
      {"name from the last node_modules",
       {{"", {{"name", "app"}}}, {"node_modules/a/node_modules/@s/b", entry("", priv)}},
       "@s/b@1.0.0"},
      {"public registry left out", {{"node_modules/p", entry("p", "https://registry.npmjs.org/p/-/p-1.0.0.tgz")}}, ""},
      {"public host in capitals is private",
       {{"node_modules/p", entry("p", "https://REGISTRY.npmjs.org/p/-/p-1.0.0.tgz")}},
       "private registry host \"REGISTRY.npmjs.org\" requires explicit --registry-host authorization"},
      {"git, file, relative and opaque resolutions left out",
       {{"node_modules/g", entry("g", "git+ssh://git@github.com/o/g.git#abc")},
        {"node_modules/f", entry("f", "file:../f")},
        {"node_modules/r", entry("r", "../r.tgz")},
        {"node_modules/h", entry("h", "github:o/h")}},
       ""},
      {"plain http", {{"node_modules/a", entry("a", "http://npm.corp.example/a.tgz")}},
       "private dependencies must use HTTPS"},
      {"scheme case ignored", {{"node_modules/a", entry("a", "HTTPS://npm.corp.example/a.tgz")}}, "a@1.0.0"},
      {"unauthorised host", {{"node_modules/a", entry("a", "https://other.example/a.tgz")}},
       "private registry host \"other.example\" requires explicit --registry-host authorization"},
      {"port must be authorised", {{"node_modules/a", entry("a", "https://npm.corp.example:8443/a.tgz")}},
       "private registry host \"npm.corp.example:8443\" requires explicit --registry-host authorization"},
      {"authorised port", {{"node_modules/a", entry("a", "https://Reg.Example:8443/a.tgz")}}, "a@1.0.0"},
      {"signed link", {{"node_modules/a", entry("a", priv + "?sig=abc")}},
       "credential-bearing or signed package URLs cannot be bridged"},
      {"credentials", {{"node_modules/a", entry("a", "https://u:p@npm.corp.example/a.tgz")}},
       "credential-bearing or signed package URLs cannot be bridged"},
      {"fragment", {{"node_modules/a", entry("a", priv + "#x")}},
       "credential-bearing or signed package URLs cannot be bridged"},
      {"empty query is no query", {{"node_modules/a", entry("a", priv + "?")}}, "a@1.0.0"},
      {"unparsable", {{"node_modules/a", entry("a", "https://npm.corp.example:99999/a.tgz")}},
       "invalid package resolution"},
      {"no name anywhere", {{"packages/x", entry("", priv)}}, "private package lacks identity"},
      {"no version", {{"node_modules/a", {{"resolved", priv}, {"integrity", kIntegrity}}}},
       "private package lacks identity"},
      {"escape sequence in the name", {{"node_modules/a", entry("a\x1b]0;x\x07", priv)}},
       "private package name or version holds control characters"},
      {"name from a path with a control character", {{"node_modules/a\rb", entry("", priv)}},
       "private package name or version holds control characters"},
      {"C1 control in the version",
       {{"node_modules/a",
         {{"name", "a"}, {"version", "1.0.0\u009b2J"}, {"resolved", priv}, {"integrity", kIntegrity}}}},
       "private package name or version holds control characters"},
      {"other scripts are names", {{"node_modules/\u00e9", entry("\u00e9", priv)}}, "\u00e9@1.0.0"},
      {"link and empty resolution left out",
       {{"node_modules/l", {{"link", true}, {"resolved", "https://other.example/x"}}},
        {"node_modules/e", entry("e", "")}},
       ""},
      {"duplicates once",
       {{"node_modules/a", entry("a", priv)}, {"node_modules/x/node_modules/a", entry("a", priv)}},
       "a@1.0.0"},
      {"ordered by name and version text",
       {{"node_modules/a", entry("a", priv + "1")},
        {"node_modules/a-b", entry("a-b", priv + "2")},
        {"node_modules/b", entry("b", priv + "3", sha256Integrity("x"))}},
       "a-b@1.0.0 a@1.0.0 b@1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.packages), c.want);
  }
}

TEST_F(PlanTest, PlatformFilters) {
  const std::string url = "https://npm.corp.example/a.tgz";
  auto with = [&](const char* key, std::vector<std::string> list) {
    Json e = entry("a", url);
    e[key] = list;
    return Json{{"node_modules/a", e}};
  };
  EXPECT_EQ(plan(with("os", {"!win32"})), "a@1.0.0");
  EXPECT_EQ(plan(with("os", {"linux", "!darwin"})), "");
  EXPECT_EQ(plan(with("os", {"darwin", "!darwin"})), "");
  EXPECT_EQ(plan(with("os", {"any"})), "a@1.0.0");
  EXPECT_EQ(plan(with("os", {"linux"}), 3, "linux"), "a@1.0.0");
  EXPECT_EQ(plan(with("cpu", {"x64"})), "");
  EXPECT_EQ(plan(with("cpu", {"x64", "arm64"})), "a@1.0.0");
}

TEST_F(PlanTest, IntegrityForms) {
  const std::string url = "https://npm.corp.example/a.tgz";
  const std::string requires_sha = "private package requires SHA-512 or SHA-256 lockfile integrity";
  struct Case {
    std::string integrity, want;
  };
  std::vector<Case> cases = {
      {kIntegrity, "a@1.0.0"},
      {sha256Integrity("x"), "a@1.0.0"},
      {kIntegrity + " " + sha512Integrity("other"), "invalid package integrity"},
      {"sha512-!!!notbase64", "invalid package integrity"},
      {"sha1-" + base64Encode(std::string(20, 'x')), requires_sha},
      {"SHA512-" + base64Encode(std::string(64, 'x')), requires_sha},
      {"sha512-" + base64Encode(std::string(32, 'x')), requires_sha},
      {"sha256-" + base64Encode(std::string(64, 'x')), requires_sha},
      {"nodash", requires_sha},
      {"", requires_sha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.integrity);
    EXPECT_EQ(plan({{"node_modules/a", entry("a", url, c.integrity)}}), c.want);
  }
}

TEST_F(PlanTest, LockfileVersionsAndBadInput) {
  const Json one = {{"node_modules/a", entry("a", "https://npm.corp.example/a.tgz")}};
  EXPECT_EQ(plan(one, 2), "a@1.0.0");
  EXPECT_EQ(plan(one, 3), "a@1.0.0");
  EXPECT_EQ(plan(one, 1), "npm bridge requires package-lock.json v2 or v3");
  EXPECT_EQ(planText("{\"packages\":{}}"), "npm bridge requires package-lock.json v2 or v3");
  EXPECT_EQ(planText("{\"lockfileVersion\":3} trailing text is ignored"), "");

  const std::string invalid = "invalid npm lockfile";
  for (const std::string text : {"", "not json", "[]", "{\"lockfileVersion\":\"3\"}", "{\"lockfileVersion\":3.5}",
                                 "{\"lockfileVersion\":3,\"packages\":[]}",
                                 "{\"lockfileVersion\":3,\"packages\":{\"x\":{\"os\":\"darwin\"}}}",
                                 "{\"lockfileVersion\":3,\"packages\":{\"x\":{\"link\":\"yes\"}}}",
                                 "{\"lockfileVersion\":3,\"packages\":{\"x\":7}}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(planText(text), invalid);
  }

  // Only the first 32 MiB are read: a value cut there is invalid.
  std::string padding(kMaxLockfileBytes, ' ');
  EXPECT_EQ(planText("{\"lockfileVersion\":3," + padding + "\"packages\":{}}"), invalid);

  // A FIFO in the lockfile's place is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  const std::pair<std::string, std::string> refusals[] = {
      {dir_ / "missing.json", "open " + dir_ / "missing.json" + ": no such file or directory"},
      {dir_ / "fifo.json", "open " + dir_ / "fifo.json" + ": not a regular file"},
  };
  for (const auto& [path, want] : refusals) {
    try {
      npmbridge::plan(path, "darwin", "arm64", kHosts);
      ADD_FAILURE() << path;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

TEST(VerifyTest, ComparesDigest) {
  testing::TempDir dir;
  std::string file = testing::writeFile(dir / "a.tgz", "archive");
  EXPECT_NO_THROW(verify(file, sha512Integrity("archive")));
  EXPECT_NO_THROW(verify(file, sha256Integrity("archive")));
  try {
    verify(file, sha512Integrity("archiv"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "package does not match lockfile integrity");
  }
  EXPECT_THROW(verify(dir / "none.tgz", kIntegrity), PathError);
  EXPECT_THROW(verify(file, "md5-abc"), Error);
}

// A fake npm on a setting: it records its arguments and behaves as the
// script given.
class FakeNpmTest : public ::testing::Test {
 protected:
  void SetUp() override { old_npm_ = defaultNpmProgram(); }
  void TearDown() override { setDefaultNpmProgram(old_npm_); }

  std::string fakeNpm(const std::string& body) {
    std::string path = testing::writeScript(dir_ / "bin/npm", "echo \"$@\" > '" + dir_ / "args" + "'\n" + body);
    setDefaultNpmProgram(path);
    return path;
  }
  std::string args() const { return trim(readFile(dir_ / "args")); }
  static std::string trim(const std::string& s) { return std::string(trimSpace(s)); }
  testing::TempDir dir_;
  std::string old_npm_;
};

TEST_F(FakeNpmTest, FetchPacksAndVerifies) {
  std::string dest = dir_ / "dest";
  std::filesystem::create_directories(dest);
  Package pkg{"@s/b", "1.0.0", "https://npm.corp.example/b.tgz", sha512Integrity("archive"), {}, {}, false};
  // The destination is the argument after --pack-destination.
  fakeNpm("while [ \"$1\" != --pack-destination ]; do shift; done\nprintf archive > \"$2/s-b-1.0.0.tgz\"");
  std::string got = fetch(Context(), dir_.path(), dest, pkg);
  EXPECT_EQ(got, dest + "/s-b-1.0.0.tgz");
  EXPECT_EQ(args(), "pack https://npm.corp.example/b.tgz --ignore-scripts --json --loglevel=error --logs-max=0 "
                    "--pack-destination " + dest);

  // Another archive already there.
  testing::writeFile(dest + "/other.tgz", "x");
  EXPECT_EQ(testing::message([&] { fetch(Context(), dir_.path(), dest, pkg); }), "npm produced multiple archives");
  std::filesystem::remove_all(dest);
  std::filesystem::create_directories(dest + "/dir.tgz");

  fakeNpm("exit 0");
  EXPECT_EQ(testing::message([&] { fetch(Context(), dir_.path(), dest, pkg); }),
            "npm did not produce a package archive");

  fakeNpm("while [ \"$1\" != --pack-destination ]; do shift; done\nprintf tampered > \"$2/b.tgz\"");
  EXPECT_EQ(testing::message([&] { fetch(Context(), dir_.path(), dest, pkg); }),
            "package does not match lockfile integrity");

  // npm's output never reaches the message.
  fakeNpm("echo 'npm ERR! 401 token=secret' >&2; exit 1");
  EXPECT_EQ(testing::message([&] { fetch(Context(), dir_.path(), dest, pkg); }),
            "authorized parent npm download failed; check parent registry access (npm output suppressed to "
            "protect credentials)");

  setDefaultNpmProgram(dir_ / "bin/missing-npm");
  EXPECT_EQ(testing::message([&] { fetch(Context(), dir_.path(), dest, pkg); }),
            "npm not found; install npm or specify --remote-npm");
  EXPECT_EQ(testing::message([&] { npmbridge::args("", {}); }), "npm not found; install npm or specify --remote-npm");
}

// Writes a cache entry the way npm's content cache lays it out.
void putCache(const std::string& cache, const std::string& content) {
  std::string hex = hexEncode(sha512(content));
  testing::writeFile(cache + "/_cacache/content-v2/sha512/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" +
                          hex.substr(4),
                      content);
}

TEST_F(FakeNpmTest, MissingCacheChecksEveryEntry) {
  std::string cache = dir_ / "cache dir";
  putCache(cache, "intact");
  putCache(cache, "truncated");
  // Damage the second entry in place: it counts as missing.
  std::string hex = hexEncode(sha512("truncated"));
  testing::writeFile(cache + "/_cacache/content-v2/sha512/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" +
                          hex.substr(4),
                      "trunc");
  std::string npm = fakeNpm("printf '%s\\n' '\"" + cache + "\"'");
  const std::string intact = sha512Integrity("intact"), truncated = sha512Integrity("truncated"),
                    absent = sha256Integrity("absent");
  auto missing = missingCache(Context(), dir_.path(), npm, {intact, truncated, absent, absent, intact});
  EXPECT_EQ(missing, (std::vector<std::string>{truncated, absent, absent}));
  EXPECT_EQ(args(), "config get cache --json --loglevel=error --logs-max=0");

  // Without JSON quotes the text is used as it is.
  fakeNpm("echo '" + cache + "'");
  EXPECT_EQ(missingCache(Context(), dir_.path(), "", {intact}), std::vector<std::string>{});

  const std::string invalid = "npm returned an invalid cache directory";
  for (const std::string body : {"echo relative/cache", "echo /a; echo /b", "echo null", "echo '\"\"'", "true",
                                 "echo 42", "printf '\"/a\\\\nb\"'"}) {
    SCOPED_TRACE(body);
    fakeNpm(body);
    EXPECT_EQ(testing::message([&] { missingCache(Context(), dir_.path(), "", {intact}); }), invalid);
  }
  fakeNpm("echo /cache; exit 2");
  EXPECT_EQ(testing::message([&] { missingCache(Context(), dir_.path(), "", {intact}); }),
            "cannot inspect client npm cache configuration");
  fakeNpm("echo '\"" + cache + "\"'");
  EXPECT_EQ(testing::message([&] { missingCache(Context(), dir_.path(), "", {"sha1-abc"}); }),
            "private package requires SHA-512 or SHA-256 lockfile integrity");
}

TEST_F(FakeNpmTest, ProbeLimits) {
  std::string marker = dir_ / "ran";
  std::string cache = dir_ / "cache";
  fakeNpm("touch '" + marker + "'; echo '" + cache + "'");
  std::vector<std::string> many(kMaxProbeIntegrities + 1, kIntegrity);
  EXPECT_EQ(testing::message([&] { missingCache(Context(), dir_.path(), "", many); }),
            "at most 1024 private dependencies may be prepared at once");
  EXPECT_FALSE(std::filesystem::exists(marker));
  many.pop_back();
  EXPECT_EQ(missingCache(Context(), dir_.path(), "", many).size(), kMaxProbeIntegrities);
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Output far beyond what is kept is drained, not fatal.
  fakeNpm("head -c 1000000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(testing::message([&] { missingCache(Context(), dir_.path(), "", {kIntegrity}); }),
            "npm returned an invalid cache directory");
}

TEST_F(FakeNpmTest, CancelledProbe) {
  fakeNpm("sleep 30");
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  EXPECT_EQ(testing::message([&] { missingCache(ctx, dir_.path(), "", {kIntegrity}); }),
            "npm cache inspection cancelled");
  canceller.join();

  // A tree that cannot be proven gone: the process lister reports a process
  // without a usable id under npm.
  remoteexec::Settings old = remoteexec::currentSettings();
  remoteexec::Settings s = old;
  s.ps_program = testing::writeScript(dir_ / "bin/ps", "echo \"$(cat '" + dir_ / "pid" + "') 1 npm\"\necho \"0 $(cat '" +
                                                            dir_ / "pid" + "') ghost\"");
  remoteexec::setSettings(s);
  fakeNpm("echo $$ > '" + dir_ / "pid" + "'; exec sleep 30");
  Context ctx2;
  // Ends on its own; joined also when the probe throws something else.
  testing::JoinedThread canceller2([&] {
    zorv::testing::eventually([&] { return std::filesystem::exists(dir_ / "pid"); }, 3s);
    std::this_thread::sleep_for(50ms);
    ctx2.cancel();
  });
  try {
    missingCache(ctx2, dir_.path(), "", {kIntegrity});
    ADD_FAILURE() << "probe was not cancelled";
  } catch (const CleanupError& e) {
    EXPECT_EQ(std::string(e.what()), "npm process-tree cleanup could not be verified");
    EXPECT_EQ(e.remaining_pids, std::vector<int>{0});
  }
  canceller2.join();
  remoteexec::setSettings(old);
}

}  // namespace
}  // namespace zorv::npmbridge
