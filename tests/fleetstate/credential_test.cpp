#include "fleetstate/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "fleetstate/fixture.h"
#include "state/state.h"

namespace zorv::fleetstate {
namespace {

using zorv::testing::countPrefixed;
using zorv::testing::fileMode;
using zorv::testing::ScopedEnv;

class CredentialTest : public StateTest {};

TEST_F(CredentialTest, OnlyExactlyFileSelectsTheFileBackend) {
  for (const char* value : {"File", "file ", "keychain"}) {
    ScopedEnv env("ZORV_CREDENTIAL_BACKEND", value);
    credentialSave("client", "tok");
    EXPECT_EQ(keychain_->items.at("com.vantrel.zorv.v12/client"), "tok") << value;
    EXPECT_FALSE(std::filesystem::exists(config("fleet-v12/client/credential"))) << value;
    keychain_->items.clear();
  }
  ScopedEnv env("ZORV_CREDENTIAL_BACKEND", "file");
  credentialSave("client", "tok");
  EXPECT_TRUE(keychain_->items.empty());
  EXPECT_EQ(credentialLoad("client"), "tok");
}

TEST_F(CredentialTest, FileSaveTrimsAndProtects) {
  ScopedEnv env("ZORV_CREDENTIAL_BACKEND", "file");
  std::string path = config("fleet-v12/parent/credential");
  std::filesystem::create_directories(config("fleet-v12/parent"));
  { std::ofstream(path) << "old\n"; }
  ::chmod(path.c_str(), 0644);
  credentialSave("parent", "  s3cret \n");
  EXPECT_EQ(readFile(path), "s3cret\n");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(credentialLoad("parent"), "s3cret");
  EXPECT_EQ(countPrefixed(config("fleet-v12/parent"), ".credential-"), 0);
}

TEST_F(CredentialTest, NewDirectoriesArePrivate) {
  ScopedEnv env("ZORV_CREDENTIAL_BACKEND", "file");
  credentialFileSave("client", "x");
  EXPECT_EQ(fileMode(config("fleet-v12")), 0700);
  EXPECT_EQ(fileMode(config("fleet-v12/client")), 0700);
}

TEST_F(CredentialTest, GroupOrOtherBitsAreRefusedOnLoad) {
  credentialFileSave("client", "tok");
  std::string path = credentialFilePath("client");
  for (mode_t mode : {0640, 0604, 0601, 0610}) {
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(message([] { credentialFileLoad("client"); }), "credential file \"" + path + "\" must be user-only")
        << std::oct << mode;
    EXPECT_EQ(fileMode(path), static_cast<int>(mode)) << "the mode is never repaired";
  }
  ::chmod(path.c_str(), 0400);
  EXPECT_EQ(credentialFileLoad("client"), "tok");
}

TEST_F(CredentialTest, MissingCredential) {
  ScopedEnv env("ZORV_CREDENTIAL_BACKEND", "file");
  try {
    credentialLoad("client");
    FAIL() << "no error";
  } catch (...) {
    EXPECT_TRUE(isNotExist(std::current_exception()));
  }
  EXPECT_NO_THROW(credentialDelete("client"));
  ScopedEnv keychain_env("ZORV_CREDENTIAL_BACKEND", std::nullopt);
  EXPECT_NO_THROW(credentialDelete("client"));
  EXPECT_EQ(message([] { credentialLoad("client"); }), "item could not be found");
}

TEST_F(CredentialTest, FailedFileSaveKeepsPreviousCredential) {
  credentialFileSave("parent", "first");
  struct FailingRename : state::RealFileOps {
    void rename(const std::string&, const std::string&) override {
      throw PathError("rename", "/injected", std::make_error_code(std::errc::io_error));
    }
  } ops;
  state::ScopedFileOps scoped(ops);
  EXPECT_EQ(message([] { credentialFileSave("parent", "second"); }), "rename /injected: input/output error");
  EXPECT_EQ(readFile(credentialFilePath("parent")), "first\n");
  EXPECT_EQ(countPrefixed(config("fleet-v12/parent"), ".credential-"), 0);
}

TEST_F(CredentialTest, FileDeleteRemoves) {
  credentialFileSave("client", "tok");
  credentialFileDelete("client");
  EXPECT_FALSE(std::filesystem::exists(credentialFilePath("client")));
  EXPECT_EQ(message([] { credentialFilePath("admin"); }), "invalid ZORV machine role \"admin\"");
}

}  // namespace
}  // namespace zorv::fleetstate
