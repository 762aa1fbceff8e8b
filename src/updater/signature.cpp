#include "updater/signature.h"

#include <cstdlib>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/io.h"

namespace zorv::updater {

namespace {

std::string publicKey() {
  const char* test_key = std::getenv(kTestPublicKeyEnv);
  std::string text = test_key && *test_key ? test_key : kPublisherKey;
  try {
    std::string key = base64Decode(text);
    if (key.size() == kEd25519PublicKeyBytes) return key;
  } catch (const std::exception&) {
  }
  throw Error("update signing key is malformed");
}

}  // namespace

std::string signaturePath(const std::string& package) { return package + kSignatureSuffix; }

void verifyPackageSignature(const std::string& package) {
  std::string key = publicKey();
  std::string signature = readFile(signaturePath(package));
  if (signature.size() != kEd25519SignatureBytes) throw Error("package signature file is malformed");
  FileReader in(package);
  // The signed message is the digest in hexadecimal, so that the package
  // itself never has to be held in memory.
  std::string digest = sha256(in).sha256;
  if (!verifyEd25519(key, digest, signature)) throw Error("package signature does not match the publisher's key");
}

}  // namespace zorv::updater
