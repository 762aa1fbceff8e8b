// Release packages made by tests: ZIP archives written entry by entry, and
// the publisher's detached signature made with a key of the test's own,
// which the program trusts through its test setting.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"

namespace zorv::testing {

struct ZipEntry {
  enum Kind { kFile, kDir, kLink } kind = kFile;
  std::string name;
  std::uint64_t size = 0;  // files without content or source: that many zero bytes
  std::string target;      // links
  std::string content;     // files: these bytes
  std::string source;      // files: the bytes of this file
  unsigned mode = 0644;
};
inline ZipEntry zipFile(std::string name, std::uint64_t size = 4) {
  return {.kind = ZipEntry::kFile, .name = std::move(name), .size = size};
}
inline ZipEntry zipText(std::string name, std::string content, unsigned mode = 0644) {
  return {.kind = ZipEntry::kFile, .name = std::move(name), .content = std::move(content), .mode = mode};
}
inline ZipEntry zipCopy(std::string name, std::string source, unsigned mode = 0755) {
  return {.kind = ZipEntry::kFile, .name = std::move(name), .source = std::move(source), .mode = mode};
}
inline ZipEntry zipDir(std::string name) { return {.kind = ZipEntry::kDir, .name = std::move(name), .mode = 0755}; }
inline ZipEntry zipLink(std::string name, std::string target) {
  return {.kind = ZipEntry::kLink, .name = std::move(name), .target = std::move(target), .mode = 0755};
}

// Writes the entries in order as a deflated ZIP archive.
inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=1");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  std::string zeros(1 << 20, '\0');
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    std::string data = e.source.empty() ? e.content : readFile(e.source);
    std::uint64_t size = e.kind != ZipEntry::kFile ? 0 : (data.empty() ? e.size : data.size());
    switch (e.kind) {
      case ZipEntry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(size));
        break;
      case ZipEntry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case ZipEntry::kLink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (!data.empty()) {
      ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    } else {
      for (std::uint64_t left = size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
        left -= n;
      }
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// An Ed25519 key of the test's own that signs packages the way the
// publisher does: the package's SHA-256 in hexadecimal, the signature
// beside the package as its name plus ".sig".
class PackageSigner {
 public:
  PackageSigner() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
  }
  // What the test setting takes: base64 of the raw public key.
  std::string publicKey() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64Encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  // The signature of text.
  std::string signText(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return std::string(reinterpret_cast<char*>(sig), n);
  }
  // Writes package + ".sig" and returns the signature.
  std::string sign(const std::string& package) const {
    std::string sig = signText(sha256Hex(readFile(package)));
    std::ofstream(package + ".sig", std::ios::binary) << sig;
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace zorv::testing
