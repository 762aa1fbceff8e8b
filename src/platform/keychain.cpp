#include "platform/keychain.h"

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/command.h"

namespace zorv::platform {

namespace {

constexpr const char* kNoKeyringHint =
    "; no desktop keyring answered: set ZORV_CREDENTIAL_BACKEND=file to keep credentials in a user-only file";

// kKeyringHint adds how to do without a desktop keyring.
enum class Hint { kNone, kKeyringHint };

Error toolFailure(const char* store, const CommandResult& r, std::string_view detail, Hint with = Hint::kNone) {
  const bool hint = with == Hint::kKeyringHint;
  std::string text = store + std::string(": ") + messageOf(r.failure);
  // The macOS form always has the tool's words after a colon, even none.
  if (!detail.empty() || !hint) text += ": " + std::string(detail);
  if (hint) text += kNoKeyringHint;
  return Error(text, r.failure);
}

// One argument of a `security -i` command line: double-quoted with backslash
// escapes. Line breaks and other control characters would end or change the
// command, so they are refused.
std::string securityWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) throw Error("macOS Keychain: the value holds a control character");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void SecurityToolKeychain::save(const std::string& service, const std::string& account, const std::string& secret) {
  std::string line = "add-generic-password -U -a " + securityWord(account) + " -s " + securityWord(service) +
                     " -w " + securityWord(secret) + "\n";
  CommandResult r = runCommand(tool_, {"-i"}, line);
  if (r.failure) throw toolFailure("macOS Keychain", r, trimSpace(r.output));
}

std::string SecurityToolKeychain::load(const std::string& service, const std::string& account) {
  CommandResult r = runCommand(tool_, {"find-generic-password", "-a", account, "-s", service, "-w"}, std::nullopt);
  if (r.failure) throw toolFailure("macOS Keychain", r, trimSpace(r.output));
  return std::string(trimSpace(r.output));
}

void SecurityToolKeychain::remove(const std::string& service, const std::string& account) {
  CommandResult r = runCommand(tool_, {"delete-generic-password", "-a", account, "-s", service}, std::nullopt);
  if (!r.failure) return;
  if (toLowerAscii(r.output).find("could not be found") != std::string::npos) return;
  throw toolFailure("macOS Keychain", r, trimSpace(r.output));
}

void SecretToolKeychain::save(const std::string& service, const std::string& account, const std::string& secret) {
  CommandResult r = runCommand(
      tool_, {"store", "--label=ZORV " + account + " credential", "service", service, "account", account}, secret);
  if (r.failure) throw toolFailure("desktop keyring", r, trimSpace(r.output), Hint::kKeyringHint);
}

std::string SecretToolKeychain::load(const std::string& service, const std::string& account) {
  CommandResult r = runCommand(tool_, {"lookup", "service", service, "account", account}, std::nullopt);
  if (r.failure) {
    // lookup ends with status 1 and says nothing when the item is missing.
    std::string_view out = trimSpace(r.output);
    if (out.empty() && is<ExitError>(r.failure)) throw toolFailure("desktop keyring", r, "the item could not be found");
    throw toolFailure("desktop keyring", r, out, Hint::kKeyringHint);
  }
  return std::string(trimSpace(r.output));
}

void SecretToolKeychain::remove(const std::string& service, const std::string& account) {
  // clear succeeds whether or not an item matched.
  CommandResult r = runCommand(tool_, {"clear", "service", service, "account", account}, std::nullopt);
  if (r.failure) throw toolFailure("desktop keyring", r, trimSpace(r.output), Hint::kKeyringHint);
}

std::unique_ptr<Keychain> newSystemKeychain(const std::string& tool_path) {
#if defined(__APPLE__)
  return std::make_unique<SecurityToolKeychain>(tool_path.empty() ? kSecurityToolPath : tool_path);
#else
  return std::make_unique<SecretToolKeychain>(tool_path.empty() ? kSecretToolPath : tool_path);
#endif
}

}  // namespace zorv::platform
