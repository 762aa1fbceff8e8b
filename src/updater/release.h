// The publisher's release feed: the version grammar and its one order, one
// vetted release record, the newer-release check, the package name of each
// platform, and the HTTPS client that the feed and the downloads share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/version.h"
#include "net/http_client.h"

namespace zorv::updater {

using namespace std::chrono_literals;

// Tests point the updater at a local HTTPS server and trust its CA through
// these; nothing else changes where releases come from.
inline constexpr const char* kOriginEnv = "ZORV_UPDATE_ORIGIN";
inline constexpr const char* kCAFileEnv = "ZORV_UPDATE_CA_FILE";

inline constexpr auto kReleaseRequestTimeout = 300s;   // whole request, body included
inline constexpr std::size_t kMaxFeedBytes = 2097152;  // one release document
inline constexpr int kMaxReleaseRequests = 5;          // the first one and four redirects

struct Asset {
  std::string name;
  std::string browser_download_url;
  std::int64_t size = 0;
  std::string digest;  // "sha256:" and 64 hexadecimal digits
  bool operator==(const Asset&) const = default;
};
void to_json(Json& j, const Asset& v);
void from_json(const Json& j, Asset& v);

struct Release {
  std::string tag_name;
  std::string html_url;
  bool draft = false;
  bool prerelease = false;
  std::vector<Asset> assets;
};
void from_json(const Json& j, Release& v);

struct CheckResult {
  std::string current;
  std::string latest;
  bool available = false;
  std::string url;
};

// Where releases come from: the download host's origin ("https://host[:port]")
// and its host name alone, and the CA file trusted instead of the system's.
struct ReleaseSource {
  std::string origin;
  std::string host;
  std::string ca_file;
};
// The publisher's host, or the test settings when the environment has them.
ReleaseSource releaseSource();

// -1, 0 or +1. Throws "release version must be vMAJOR.MINOR.PATCH" or
// "release version component is too large".
int compare(std::string_view a, std::string_view b);

// The HTTPS client of the feed and of the package downloads: 300 s per
// request with its redirects and body, redirects only over HTTPS to the
// download host and at most four of them.
class ReleaseHTTP {
 public:
  explicit ReleaseHTTP(ReleaseSource source);
  const ReleaseSource& source() const { return source_; }
  // Sends req with the time limit and redirect rule set. Throws as
  // net::HttpClient::open; a refused redirect is a net::TransportError whose
  // message ends in "unsafe release redirect" or "release redirect left
  // ZORV's download host".
  std::unique_ptr<net::HttpResponse> open(const Context& ctx, net::HttpRequest req) const;

 private:
  ReleaseSource source_;
  net::HttpClient client_;
};

// The record of version (the newest stable release when empty). Throws the
// version's grammar failure before any request, the transport failure,
// "release lookup returned HTTP %d", a JSON decoding failure, or "release is
// not the requested stable publication".
Release published(const Context& ctx, const std::string& version, const ReleaseHTTP& http);
Release published(const Context& ctx, const std::string& version);

// Thrown by check when the newest release was fetched but the versions do
// not compare; the filled result comes with it.
class CheckError : public Error {
 public:
  CheckError(CheckResult result, std::exception_ptr cause)
      : Error(messageOf(cause), cause), result_(std::move(result)) {}
  const CheckResult& result() const { return result_; }

 private:
  CheckResult result_;
};

// Compares the newest stable release with current. Throws published's
// failure, or CheckError carrying the filled result.
CheckResult check(const Context& ctx, const std::string& current, const ReleaseHTTP& http);
CheckResult check(const Context& ctx, const std::string& current);

// The package file of a release for an operating system and architecture.
// Throws "automatic updates currently support the macOS Parent app and
// Windows tray client".
std::string assetName(const std::string& version, std::string_view os, std::string_view arch);

}  // namespace zorv::updater
