// SHA-2 digests, Ed25519 signature checks and cryptographic random bytes
// (OpenSSL).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zorv {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  void update(const void* data, size_t size);
  // The raw 32-byte digest; the object may not be updated afterwards.
  std::string finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256(std::string_view data);      // raw 32 bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string sha512(std::string_view data);      // raw 64 bytes

// Cryptographically random bytes; throws Error when the source fails.
std::string randomBytes(size_t n);

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// Whether signature is public_key's Ed25519 signature of message. A key or
// signature of the wrong length is no match. Throws Error only when the
// library cannot run the check.
bool verifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zorv
