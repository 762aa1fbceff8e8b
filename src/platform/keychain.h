// Generic-password stores of the platform, each driven through its
// command-line tool. Secrets never appear in a tool's argument list, which
// other local users can read.
#pragma once

#include <memory>
#include <string>

namespace zorv::platform {

inline constexpr const char* kSecurityToolPath = "/usr/bin/security";
inline constexpr const char* kSecretToolPath = "secret-tool";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Stores or replaces the secret of service and account. Throws Error.
  virtual void save(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // The secret, surrounding white space trimmed. Throws Error, also when
  // there is no such item.
  virtual std::string load(const std::string& service, const std::string& account) = 0;
  // Deletes the item; a missing item counts as deleted. Throws Error.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The macOS Keychain through `security`; the save goes through `security -i`
// with the command on standard input. Failures: "macOS Keychain: <cause>: %s".
class SecurityToolKeychain : public Keychain {
 public:
  explicit SecurityToolKeychain(std::string tool_path = kSecurityToolPath) : tool_(std::move(tool_path)) {}
  void save(const std::string& service, const std::string& account, const std::string& secret) override;
  std::string load(const std::string& service, const std::string& account) override;
  void remove(const std::string& service, const std::string& account) override;

 private:
  std::string tool_;
};

// The desktop keyring (Secret Service) through `secret-tool`, the secret on
// standard input. Failures: "desktop keyring: <cause>: %s", with a pointer to the
// file back end when no keyring answers.
class SecretToolKeychain : public Keychain {
 public:
  explicit SecretToolKeychain(std::string tool_path = kSecretToolPath) : tool_(std::move(tool_path)) {}
  void save(const std::string& service, const std::string& account, const std::string& secret) override;
  std::string load(const std::string& service, const std::string& account) override;
  void remove(const std::string& service, const std::string& account) override;

 private:
  std::string tool_;
};

// The form of the running build; an empty tool path means the default one.
std::unique_ptr<Keychain> newSystemKeychain(const std::string& tool_path = "");

}  // namespace zorv::platform
