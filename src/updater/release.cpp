#include "updater/release.h"

#include <charconv>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "core/io.h"
#include "core/text.h"

namespace zorv::updater {

namespace {

const RE2& versionPattern() {
  static const RE2 kPattern(R"(v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))");
  return kPattern;
}

struct Parts {
  std::string_view component[3];
};

Parts split(std::string_view v) {
  if (!RE2::FullMatch(v, versionPattern())) throw Error("release version must be vMAJOR.MINOR.PATCH");
  Parts p;
  v.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    p.component[i] = v.substr(0, dot);
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return p;
}

std::uint32_t component(std::string_view s) {
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) throw Error("release version component is too large");
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void to_json(Json& j, const Asset& v) {
  j = Json::object();
  put(j, "name", v.name);
  put(j, "browser_download_url", v.browser_download_url);
  put(j, "size", v.size);
  put(j, "digest", v.digest);
}

void from_json(const Json& j, Asset& v) {
  JsonReader(j, "Asset")
      .get("name", v.name)
      .get("browser_download_url", v.browser_download_url)
      .get("size", v.size)
      .get("digest", v.digest);
}

void from_json(const Json& j, Release& v) {
  JsonReader(j, "Release")
      .get("tag_name", v.tag_name)
      .get("html_url", v.html_url)
      .get("draft", v.draft)
      .get("prerelease", v.prerelease)
      .get("assets", v.assets);
}

ReleaseSource releaseSource() {
  ReleaseSource s;
  s.origin = env(kOriginEnv);
  if (s.origin.empty()) s.origin = "https://" + std::string(kDownloadHost);
  auto u = boost::urls::parse_uri(s.origin);
  if (u) s.host = std::string(u->host_address());
  s.ca_file = env(kCAFileEnv);
  return s;
}

int compare(std::string_view a, std::string_view b) {
  Parts pa = split(a);
  Parts pb = split(b);
  for (int i = 0; i < 3; ++i) {
    std::uint32_t x = component(pa.component[i]);
    std::uint32_t y = component(pb.component[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

net::HttpClientOptions trusting(const std::string& ca_file) {
  net::HttpClientOptions options;
  options.ca_file = ca_file;
  return options;
}

}  // namespace

ReleaseHTTP::ReleaseHTTP(ReleaseSource source) : source_(std::move(source)), client_(trusting(source_.ca_file)) {}

std::unique_ptr<net::HttpResponse> ReleaseHTTP::open(const Context& ctx, net::HttpRequest req) const {
  req.timeout = kReleaseRequestTimeout;
  req.redirect_rule = [host = source_.host](const std::string& url, int requests_made) {
    if (requests_made >= kMaxReleaseRequests) throw Error("unsafe release redirect");
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme() != "https") throw Error("unsafe release redirect");
    if (u->host_address() != host) throw Error("release redirect left ZORV's download host");
  };
  return client_.open(ctx, req);
}

Release published(const Context& ctx, const std::string& version, const ReleaseHTTP& http) {
  std::string document = "latest";
  if (!version.empty()) {
    compare(version, version);
    document = version;
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = http.source().origin + "/updates/" + document + ".json";
  req.headers = {{"User-Agent", "ZORV-updater"}, {"Accept", "application/vnd.github+json"}};
  auto res = http.open(ctx, std::move(req));
  if (res->status() != 200) throw errorf("release lookup returned HTTP {}", res->status());
  std::string body = readUpTo(*res, kMaxFeedBytes);
  Release release;
  fromJsonValue(parseFirstJson(body), release, "release");
  compare(release.tag_name, release.tag_name);
  if (release.draft || release.prerelease || (!version.empty() && release.tag_name != version)) {
    throw Error("release is not the requested stable publication");
  }
  return release;
}

Release published(const Context& ctx, const std::string& version) {
  return published(ctx, version, ReleaseHTTP(releaseSource()));
}

CheckResult check(const Context& ctx, const std::string& current, const ReleaseHTTP& http) {
  Release latest = published(ctx, "", http);
  CheckResult result{.current = current, .latest = latest.tag_name, .available = false, .url = latest.html_url};
  try {
    result.available = compare(latest.tag_name, current) == 1;
  } catch (const std::exception&) {
    throw CheckError(result, std::current_exception());
  }
  return result;
}

CheckResult check(const Context& ctx, const std::string& current) {
  return check(ctx, current, ReleaseHTTP(releaseSource()));
}

std::string assetName(const std::string& version, std::string_view os, std::string_view arch) {
  std::string bare = startsWith(version, "v") ? version.substr(1) : version;
  if (os == "darwin") return "ZORV-Parent_" + bare + "_universal.zip";
  if (os == "windows" && (arch == "amd64" || arch == "arm64")) {
    bool old = true;
    try {
      old = compare(version, "v0.14.0") < 0;
    } catch (const std::exception&) {
    }
    if (old) return "zorv-client_windows_" + std::string(arch) + ".exe";
    return "zorv-client-admin_" + bare + "_windows_" + std::string(arch) + ".exe";
  }
  throw Error("automatic updates currently support the macOS Parent app and Windows tray client");
}

}  // namespace zorv::updater
