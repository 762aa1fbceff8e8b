// The publisher's release feed on a local HTTPS server: releases published
// by the test with their package and its detached signature, served as
// /updates/<version>.json and /downloads/<version>/<name>.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "support/https_server.h"
#include "support/release_package.h"
#include "support/test_ca.h"

namespace zorv::testing {

class ReleaseFeed {
 public:
  // Certificates are written into dir.
  explicit ReleaseFeed(const std::string& dir)
      : certs_(dir), server_(certs_.server_file, [this](const TestRequest& r) { return serve(r); }) {}

  std::string origin() const { return server_.origin(); }
  const std::string& caFile() const { return certs_.ca_file; }
  const PackageSigner& signer() const { return signer_; }
  // The environment that points the updater at this feed and its key.
  std::map<std::string, std::string> env() const {
    return {{"ZORV_UPDATE_ORIGIN", origin()},
            {"ZORV_UPDATE_CA_FILE", caFile()},
            {"ZORV_UPDATE_TEST_PUBLIC_KEY", signer_.publicKey()}};
  }

  // Publishes version with the package file at path, signed by signer
  // (the feed's own when null), as the macOS application archive; latest
  // also makes it the newest release.
  void publish(const std::string& version, const std::string& path, const PackageSigner* signer = nullptr,
               bool latest = false) {
    std::string name = "ZORV-Parent_" + version.substr(1) + "_universal.zip";
    std::string body = readFile(path);
    std::string digest = sha256Hex(body);
    std::string sig = (signer ? signer : &signer_)->signText(digest);
    Json assets = Json::array();
    for (const auto& [n, size, hex] : {std::tuple{name, body.size(), digest},
                                       std::tuple{name + ".sig", sig.size(), sha256Hex(sig)}}) {
      assets.push_back(Json{{"name", n},
                            {"browser_download_url", origin() + "/downloads/" + version + "/" + urlName(n)},
                            {"size", size},
                            {"digest", "sha256:" + hex}});
    }
    std::lock_guard lock(mu_);
    files_["/downloads/" + version + "/" + urlName(name)] = std::move(body);
    files_["/downloads/" + version + "/" + urlName(name + ".sig")] = sig;
    std::string doc = dumpJson(Json{{"tag_name", version},
                                     {"html_url", "https://example.invalid/" + version},
                                     {"draft", false},
                                     {"prerelease", false},
                                     {"assets", assets}});
    files_["/updates/" + version + ".json"] = doc;
    if (latest) files_["/updates/latest.json"] = doc;
  }
  // Requests for paths that begin with prefix.
  int requestsFor(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path().rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static std::string urlName(const std::string& name) {
    std::string out;
    for (char c : name) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
  HttpsResponse serve(const TestRequest& r) {
    std::lock_guard lock(mu_);
    auto it = files_.find(r.path());
    if (it == files_.end()) return {.status = 404};
    return {.body = it->second};
  }

  LocalhostCertificates certs_;
  PackageSigner signer_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  HttpsServer server_;
};

}  // namespace zorv::testing
