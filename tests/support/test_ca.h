// Certificates made by a test: a CA of its own and leaf certificates signed
// by it, written as PEM files that a client trusts through a test setting.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

namespace zorv::testing {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for name, signed by issuer (itself when null), with the
// subject alternative names san ("IP:127.0.0.1,DNS:localhost") unless it is
// a CA. Valid from an hour ago for an hour.
inline CertPtr newCert(EVP_PKEY* key, const std::string& name, EVP_PKEY* issuer_key, X509* issuer, bool ca,
                       const std::string& san) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, san.c_str());
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A CA and one server certificate for localhost and 127.0.0.1, written into
// dir as ca.pem (to trust) and server.pem (certificate and key).
struct LocalhostCertificates {
  std::string ca_file;
  std::string server_file;
  explicit LocalhostCertificates(const std::string& dir)
      : ca_file(dir + "/ca.pem"), server_file(dir + "/server.pem") {
    KeyPtr ca_key = newKey();
    CertPtr ca = newCert(ca_key.get(), "zorv test CA", nullptr, nullptr, true, "");
    KeyPtr leaf_key = newKey();
    CertPtr leaf = newCert(leaf_key.get(), "localhost", ca_key.get(), ca.get(), false, "DNS:localhost,IP:127.0.0.1");
    writePem(ca_file, ca.get(), nullptr);
    writePem(server_file, leaf.get(), leaf_key.get());
  }
};

}  // namespace zorv::testing
