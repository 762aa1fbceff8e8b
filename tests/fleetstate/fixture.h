// A fresh configuration directory per test, and a keychain in memory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/error.h"
#include "fleetstate/credential.h"
#include "platform/keychain.h"
#include "support/temp_env.h"

namespace zorv::fleetstate {

class MemoryKeychain : public platform::Keychain {
 public:
  void save(const std::string& service, const std::string& account, const std::string& secret) override {
    if (fail) throw Error("keychain refused");
    items[service + "/" + account] = secret;
  }
  std::string load(const std::string& service, const std::string& account) override {
    if (fail) throw Error("keychain refused");
    auto it = items.find(service + "/" + account);
    if (it == items.end()) throw Error("item could not be found");
    return it->second;
  }
  void remove(const std::string& service, const std::string& account) override {
    if (fail) throw Error("keychain refused");
    items.erase(service + "/" + account);
  }
  std::map<std::string, std::string> items;
  bool fail = false;
};

class StateTest : public ::testing::Test {
 protected:
  StateTest()
      : config_env_("ZORV_CONFIG_DIR", dir_.path() + "/config"),
        backend_env_("ZORV_CREDENTIAL_BACKEND", std::nullopt),
        keychain_(std::make_shared<MemoryKeychain>()) {
    setKeychain(keychain_);
  }
  ~StateTest() override { setKeychain(nullptr); }

  std::string config(const std::string& rel) const { return dir_.path() + "/config/" + rel; }

  static std::string message(const std::function<void()>& f) { return zorv::testing::message(f); }

  zorv::testing::TempDir dir_;
  zorv::testing::ScopedEnv config_env_;
  zorv::testing::ScopedEnv backend_env_;
  std::shared_ptr<MemoryKeychain> keychain_;
};

}  // namespace zorv::fleetstate
