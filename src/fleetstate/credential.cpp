#include "fleetstate/credential.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "fleetstate/state.h"
#include "state/state.h"

namespace zorv::fleetstate {

namespace {

std::mutex g_keychain_mu;
std::shared_ptr<platform::Keychain> g_keychain;

std::shared_ptr<platform::Keychain> keychain() {
  std::lock_guard lock(g_keychain_mu);
  if (!g_keychain) g_keychain = platform::newSystemKeychain();
  return g_keychain;
}

bool useFileBackend() {
  const char* v = std::getenv(kCredentialBackendEnv);
  return v && std::string_view(v) == "file";
}

}  // namespace

void setKeychain(std::shared_ptr<platform::Keychain> k) {
  std::lock_guard lock(g_keychain_mu);
  g_keychain = std::move(k);
}

void credentialSave(std::string_view role, const std::string& credential) {
  if (useFileBackend()) return credentialFileSave(role, credential);
  keychain()->save(kCredentialService, std::string(role), credential);
}

std::string credentialLoad(std::string_view role) {
  if (useFileBackend()) return credentialFileLoad(role);
  return keychain()->load(kCredentialService, std::string(role));
}

void credentialDelete(std::string_view role) {
  if (useFileBackend()) return credentialFileDelete(role);
  keychain()->remove(kCredentialService, std::string(role));
}

std::string credentialFilePath(std::string_view role) {
  return joinPath(machineDir(role), kCredentialFileName);
}

void credentialFileSave(std::string_view role, const std::string& credential) {
  std::string path = credentialFilePath(role);
  state::FileOps& ops = state::currentFileOps();
  ops.mkdirAll(dirName(path), state::kPrivateDirMode);
  std::string content(trimSpace(credential));
  content += '\n';
  state::replaceFileContent(ops, path, content, state::kPrivateFileMode, kCredentialTempPrefix, false);
}

std::string credentialFileLoad(std::string_view role) {
  std::string path = credentialFilePath(role);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw errnoError("stat", path);
  if (st.st_mode & 077) throw Error("credential file " + quote(path) + " must be user-only");
  return std::string(trimSpace(readFile(path)));
}

void credentialFileDelete(std::string_view role) {
  std::string path = credentialFilePath(role);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path);
}

}  // namespace zorv::fleetstate
