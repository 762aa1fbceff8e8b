// The publisher's signature of a release package: a detached Ed25519
// signature, published beside the package as its name plus ".sig", of the
// package's SHA-256 digest, checked against the publisher's public key that
// is built into the program.
#pragma once

#include <string>

namespace zorv::updater {

#ifndef ZORV_UPDATE_PUBLIC_KEY
#define ZORV_UPDATE_PUBLIC_KEY "+fMCj6O5OTAxymH0EmUpgovMIdGnbMGbExrD2i7kucU="
#endif
// Base64 of the publisher's 32-byte Ed25519 public key.
inline constexpr const char* kPublisherKey = ZORV_UPDATE_PUBLIC_KEY;
// For tests only: base64 of a public key used instead of the publisher's,
// so that tests can sign their own packages.
inline constexpr const char* kTestPublicKeyEnv = "ZORV_UPDATE_TEST_PUBLIC_KEY";
inline constexpr const char* kSignatureSuffix = ".sig";

// The signature file of a package.
std::string signaturePath(const std::string& package);

// Returns when package + ".sig" holds the publisher's signature of the
// package. Throws "package signature does not match the publisher's key",
// "package signature file is malformed", "update signing key is malformed",
// or the read failure of either file.
void verifyPackageSignature(const std::string& package);

}  // namespace zorv::updater
