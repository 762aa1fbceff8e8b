#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "support/temp_env.h"

namespace zorv::state {
namespace {

using zorv::testing::countPrefixed;
using zorv::testing::fileMode;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;
namespace fs = std::filesystem;

using zorv::testing::message;

TEST(ConfigDirTest, EnvironmentValueIsMadeAbsoluteAndClean) {
  TempDir dir;
  std::string cwd = fs::current_path().string();
  fs::current_path(dir.path());
  {
    ScopedEnv env("ZORV_CONFIG_DIR", "  ./conf//sub/../zorv/  ");
    EXPECT_EQ(configDir(), dir.path() + "/conf/zorv");
  }
  {
    ScopedEnv env("ZORV_CONFIG_DIR", "/abs/x/");
    EXPECT_EQ(configDir(), "/abs/x");
  }
  fs::current_path(cwd);
}

TEST(ConfigDirTest, BlankValueFallsBackToUserDirectory) {
  ScopedEnv env("ZORV_CONFIG_DIR", "   ");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/conf");
  EXPECT_EQ(configDir(), "/xdg/conf/zorv");
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/dev/");
  EXPECT_EQ(configDir(), "/home/dev/.config/zorv");
}

TEST(ConfigDirTest, MissingHomeFailsWithCause) {
  ScopedEnv env("ZORV_CONFIG_DIR", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "");
  try {
    configDir();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("find user config directory: ", 0), 0u) << e.what();
    EXPECT_TRUE(e.cause());
  }
}

TEST(CanonicalPathTest, ResolvesExistingPartAndKeepsMissingTail) {
  TempDir dir;
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(canonicalPath(dir / "link/missing1/missing2"), dir / "real/missing1/missing2");
  EXPECT_EQ(canonicalPath(dir / "link/inner/"), dir / "real/inner");
  EXPECT_EQ(canonicalPath(dir / "link/inner/../inner"), dir / "real/inner");
  // A dangling link stays a literal part of the tail.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(canonicalPath(dir / "dangling/x"), dir / "dangling/x");
}

TEST(CanonicalPathTest, PathBelowRegularFileFails) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  std::string abs = dir / "file/below";
  EXPECT_EQ(message([&] { canonicalPath(abs); }).rfind("resolve symlinks for \"" + abs + "\": ", 0), 0u);
}

TEST(DeviceNameTest, Table) {
  std::string n64(64, 'a'), n65(65, 'a');
  for (const std::string& ok : std::vector<std::string>{"a", "Mac-mini_2.local", n64, "  host  "}) {
    EXPECT_NO_THROW(validateDeviceName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "-host", ".host", "my host", n65, "h\xc3\xa9te"}) {
    EXPECT_EQ(message([&] { validateDeviceName(bad); }),
              "device name must be 1-64 letters, numbers, dots, underscores, or hyphens")
        << bad;
  }
}

struct Nested {
  std::string name;
  std::vector<int> list;
};
void to_json(Json& j, const Nested& v) {
  j = Json::object();
  put(j, "name", v.name);
  put(j, "list", v.list);
  put(j, "inner", Json{{"z", 1}, {"a", true}});
}

struct Unencodable {};
void to_json(Json&, const Unencodable&) { throw Error("cannot encode"); }

TEST(AtomicJSONTest, WritesByteExactPrivateFileWhateverTheUmask) {
  for (mode_t mask : {0000, 0777}) {
    TempDir dir;
    mode_t old = ::umask(mask);
    std::string path = dir / "a/b/state.json";
    savePrivateJson(path, Nested{"x", {1, 2}});
    ::umask(old);
    EXPECT_EQ(readFile(path),
              "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"inner\": {\n    \"z\": 1,\n"
              "    \"a\": true\n  }\n}\n");
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(fileMode(dir / "a"), 0700);
    EXPECT_EQ(fileMode(dir / "a/b"), 0700);
    EXPECT_EQ(countPrefixed(dir / "a/b", ".zorv-state-"), 0);
  }
}

TEST(AtomicJSONTest, ExistingDirectoryKeepsItsMode) {
  TempDir dir;
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  savePrivateJson(dir / "open/f.json", Json::object());
  EXPECT_EQ(fileMode(dir / "open"), 0755);
  EXPECT_EQ(readFile(dir / "open/f.json"), "{}\n");
}

TEST(AtomicJSONTest, ReplacesLooserFileWithPrivateOne) {
  TempDir dir;
  std::string path = dir / "f.json";
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0644);
  savePrivateJson(path, Json::array());
  EXPECT_EQ(readFile(path), "[]\n");
  EXPECT_EQ(fileMode(path), 0600);
}

// Fails one chosen step and records whether a temporary file was created.
class FailingOps : public RealFileOps {
 public:
  explicit FailingOps(std::string step) : step_(std::move(step)) {}
  void mkdirAll(const std::string& p, mode_t m) override {
    check("mkdir");
    RealFileOps::mkdirAll(p, m);
  }
  int createTemp(const std::string& d, std::string_view prefix, std::string& name) override {
    check("create");
    created = true;
    return RealFileOps::createTemp(d, prefix, name);
  }
  void chmod(int fd, const std::string& n, mode_t m) override {
    check("chmod");
    RealFileOps::chmod(fd, n, m);
  }
  void write(int fd, const std::string& n, std::string_view d) override {
    check("write");
    RealFileOps::write(fd, n, d);
  }
  void sync(int fd, const std::string& n) override {
    check("sync");
    RealFileOps::sync(fd, n);
  }
  void close(int fd, const std::string& n) override {
    if (step_ == "close") {
      RealFileOps::close(fd, n);
      check("close");
    }
    RealFileOps::close(fd, n);
  }
  void rename(const std::string& a, const std::string& b) override {
    check("rename");
    RealFileOps::rename(a, b);
  }
  bool created = false;

 private:
  void check(const char* step) {
    if (step_ == step) throw PathError(step, "/injected", std::make_error_code(std::errc::io_error));
  }
  std::string step_;
};

TEST(AtomicJSONTest, FailedStepLeavesOldFileAndNoTemporary) {
  struct Case {
    const char* step;
    const char* prefix;
  } cases[] = {
      {"mkdir", "create state directory: "},  {"create", "create temporary state: "},
      {"chmod", "protect temporary state: "}, {"write", "write temporary state: "},
      {"sync", "sync temporary state: "},     {"close", "close temporary state: "},
      {"rename", "replace state: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / "state.json";
    savePrivateJson(path, Json{{"v", 1}});
    FailingOps ops(c.step);
    ScopedFileOps scoped(ops);
    try {
      savePrivateJson(path, Json{{"v", 2}});
      ADD_FAILURE() << c.step << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.prefix) + c.step + " /injected: input/output error");
      EXPECT_TRUE(is<PathError>(std::make_exception_ptr(e))) << c.step;
    }
    EXPECT_EQ(readFile(path), "{\n  \"v\": 1\n}\n") << c.step;
    EXPECT_EQ(countPrefixed(dir.path(), ".zorv-state-"), 0) << c.step;
  }
}

TEST(AtomicJSONTest, EncodeFailureCreatesNoTemporary) {
  TempDir dir;
  std::string path = dir / "state.json";
  savePrivateJson(path, Json{{"v", 1}});
  FailingOps ops("none");
  ScopedFileOps scoped(ops);
  EXPECT_EQ(message([&] { savePrivateJson(path, Unencodable{}); }), "encode state: cannot encode");
  EXPECT_FALSE(ops.created);
  EXPECT_EQ(readFile(path), "{\n  \"v\": 1\n}\n");
}

TEST(AtomicJSONTest, DirectoryWhereFileBelongsFails) {
  TempDir dir;
  fs::create_directory(dir / "state.json");
  EXPECT_EQ(message([&] { savePrivateJson(dir / "state.json", Json::object()); }).rfind("replace state: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "state.json"));
  EXPECT_EQ(countPrefixed(dir.path(), ".zorv-state-"), 0);
}

}  // namespace
}  // namespace zorv::state
