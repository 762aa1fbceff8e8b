#include "npmbridge/npmbridge.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/url/parse.hpp>

#include "core/encoding.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/process.h"
#include "core/text.h"
#include "remoteexec/command.h"
#include "remoteexec/process.h"

namespace zorv::npmbridge {

namespace {

std::mutex& npmMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& npmProgram() {
  static auto* program = new std::string("npm");
  return *program;
}

struct Integrity {
  std::string algorithm;  // "sha512" or "sha256"
  std::string digest;     // raw bytes
};

Integrity parseIntegrity(const std::string& text) {
  const Error unsupported("private package requires SHA-512 or SHA-256 lockfile integrity");
  auto dash = text.find('-');
  if (dash == std::string::npos) throw unsupported;
  Integrity in;
  in.algorithm = text.substr(0, dash);
  size_t want = in.algorithm == "sha512" ? 64 : in.algorithm == "sha256" ? 32 : 0;
  if (want == 0) throw unsupported;
  try {
    in.digest = base64Decode(text.substr(dash + 1));
  } catch (const std::exception&) {
    throw Error("invalid package integrity");
  }
  if (in.digest.size() != want) throw unsupported;
  return in;
}

std::string cacheEntryPath(const std::string& cache_dir, const Integrity& in) {
  std::string hex = hexEncode(in.digest);
  return cache_dir + "/_cacache/content-v2/" + in.algorithm + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" +
         hex.substr(4);
}

// Whether an os or cpu list admits the target name.
bool matches(const std::vector<std::string>& list, const std::string& target) {
  bool has_positive = false, positive_match = false;
  for (const auto& item : list) {
    if (item == "!" + target) return false;
    if (startsWith(item, "!")) continue;
    has_positive = true;
    if (item == target || item == "any") positive_match = true;
  }
  return !has_positive || positive_match;
}

// The parts of a resolved URL that the plan looks at.
struct Resolution {
  bool has_scheme = false;
  std::string scheme;    // lower case
  std::string hostname;  // without port, as written
  std::string host;      // with its port when it has one, as written
  bool userinfo = false;
  bool query = false;
  bool fragment = false;
};

// Relative references ("../x.tgz") and opaque forms ("github:u/r",
// "file:../x") have no host; only URLs with an authority go to the URL parser.
Resolution parseResolution(const std::string& text) {
  Resolution r;
  size_t colon = text.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
  for (size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw Error("invalid package resolution");
  }
  if (!scheme_ok) return r;
  r.has_scheme = true;
  r.scheme = toLowerAscii(text.substr(0, colon));
  if (text.compare(colon + 1, 2, "//") != 0) {
    auto rest = text.substr(colon + 1);
    r.query = rest.find('?') != std::string::npos && rest.find('?') + 1 < rest.size();
    return r;
  }
  auto u = boost::urls::parse_uri(text);
  if (!u) throw Error("invalid package resolution");
  // The parser takes any digits (and some letters) as a port; a registry
  // port must fit in 16 bits.
  if (u->has_port() && !u->port().empty()) {
    auto port = std::string(u->port());
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      throw Error("invalid package resolution");
    }
  }
  r.hostname = std::string(u->encoded_host());
  r.host = u->has_port() && !u->port().empty() ? r.hostname + ":" + std::string(u->port()) : r.hostname;
  r.userinfo = u->has_userinfo();
  r.query = u->has_query() && !u->encoded_query().empty();
  r.fragment = u->has_fragment() && !u->encoded_fragment().empty();
  return r;
}

}  // namespace

void to_json(Json& j, const Package& p) {
  j = Json::object();
  put(j, "name", p.name);
  put(j, "version", p.version);
  put(j, "resolved", p.resolved);
  put(j, "integrity", p.integrity);
  putOmitempty(j, "os", p.os);
  putOmitempty(j, "cpu", p.cpu);
  putOmitempty(j, "link", p.link);
}

void from_json(const Json& j, Package& p) {
  JsonReader(j, "package")
      .get("name", p.name)
      .get("version", p.version)
      .get("resolved", p.resolved)
      .get("integrity", p.integrity)
      .get("os", p.os)
      .get("cpu", p.cpu)
      .get("link", p.link);
}

std::vector<Package> plan(const std::string& lockfile, const std::string& os, const std::string& cpu,
                          const std::vector<std::string>& registry_hosts) {
  std::set<std::string> authorised;
  for (const auto& h : registry_hosts) authorised.insert(toLowerAscii(h));

  FileReader in(UniqueFd(openRegular(lockfile)), lockfile);
  std::string data = readUpTo(in, kMaxLockfileBytes);

  std::int64_t version = 0;
  std::map<std::string, Package> packages;
  try {
    Json doc = parseFirstJson(data);
    JsonReader(doc, "lockfile").get("lockfileVersion", version).get("packages", packages);
  } catch (const std::exception&) {
    throw Error("invalid npm lockfile");
  }
  if (version != 2 && version != 3) throw Error("npm bridge requires package-lock.json v2 or v3");

  std::vector<Package> plan;
  std::set<std::string> taken;
  for (auto& [path, pkg] : packages) {
    if (pkg.link || pkg.resolved.empty()) continue;
    if (!matches(pkg.os, os) || !matches(pkg.cpu, cpu)) continue;
    Resolution url = parseResolution(pkg.resolved);
    if (url.hostname == kPublicRegistryHost) continue;
    if (url.scheme == "http") throw Error("private dependencies must use HTTPS");
    if (url.scheme != "https") continue;
    if (authorised.count(toLowerAscii(url.host)) == 0) {
      throw Error("private registry host " + quote(url.host) + " requires explicit --registry-host authorization");
    }
    if (url.userinfo || url.query || url.fragment) {
      throw Error("credential-bearing or signed package URLs cannot be bridged");
    }
    if (pkg.name.empty()) {
      auto pos = path.rfind("node_modules/");
      if (pos != std::string::npos) pkg.name = path.substr(pos + 13);
    }
    if (pkg.name.empty() || pkg.version.empty()) throw Error("private package lacks identity");
    if (hasControlCharacters(pkg.name) || hasControlCharacters(pkg.version)) {
      throw Error("private package name or version holds control characters");
    }
    parseIntegrity(pkg.integrity);
    if (!taken.insert(pkg.resolved + "\n" + pkg.integrity).second) continue;
    plan.push_back(pkg);
  }
  std::stable_sort(plan.begin(), plan.end(),
                   [](const Package& a, const Package& b) { return a.name + a.version < b.name + b.version; });
  return plan;
}

void verify(const std::string& path, const std::string& integrity) {
  Integrity want = parseIntegrity(integrity);
  FileReader in(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), want.algorithm == "sha512" ? EVP_sha512() : EVP_sha256(), nullptr) != 1) {
    throw Error("hash " + path + ": digest unavailable");
  }
  char buf[65536];
  for (;;) {
    std::size_t n = in.read(buf, sizeof buf);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  if (hexEncode(std::string(reinterpret_cast<char*>(out), len)) != hexEncode(want.digest)) {
    throw Error("package does not match lockfile integrity");
  }
}

std::string defaultNpmProgram() {
  std::lock_guard lock(npmMu());
  return npmProgram();
}

void setDefaultNpmProgram(const std::string& program) {
  std::lock_guard lock(npmMu());
  npmProgram() = program;
}

std::vector<std::string> args(const std::string& npm, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  try {
    argv.push_back(lookPath(npm.empty() ? defaultNpmProgram() : npm));
  } catch (const std::exception&) {
    throw Error("npm not found; install npm or specify --remote-npm");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string fetch(const Context& ctx, const std::string& workdir, const std::string& dest, const Package& pkg) {
  auto argv = args(defaultNpmProgram(), {"pack", pkg.resolved, "--ignore-scripts", "--json", "--loglevel=error",
                                         "--logs-max=0", "--pack-destination", dest});
  // npm's output is neither shown nor kept: it may reveal registry credentials.
  remoteexec::Result r = remoteexec::run(
      ctx, remoteexec::Options{.argv = argv, .workspace = workdir, .timeout = kPackTimeout}, nullptr);
  if (r.err || r.exit_code != 0) {
    throw Error(
        "authorized parent npm download failed; check parent registry access (npm output suppressed to protect "
        "credentials)");
  }
  std::optional<std::string> archive;
  std::error_code ec;
  std::filesystem::directory_iterator it(dest, ec);
  if (ec) throw PathError("open", dest, ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tgz") != 0) continue;
    if (archive) throw Error("npm produced multiple archives");
    archive = dest + "/" + name;
  }
  if (ec) throw PathError("readdirent", dest, ec);
  if (!archive) throw Error("npm did not produce a package archive");
  verify(*archive, pkg.integrity);
  return *archive;
}

std::vector<std::string> missingCache(const Context& ctx, const std::string& workdir, const std::string& npm,
                                      const std::vector<std::string>& integrities, const std::vector<std::string>& env) {
  if (integrities.size() > kMaxProbeIntegrities) {
    throw Error("at most 1024 private dependencies may be prepared at once");
  }
  auto argv = args(npm, {"config", "get", "cache", "--json", "--loglevel=error", "--logs-max=0"});
  std::mutex mu;
  std::string output;
  remoteexec::Result r = remoteexec::run(
      ctx, remoteexec::Options{.argv = argv, .workspace = workdir, .timeout = kCacheConfigTimeout, .env = env},
      [&](std::string_view stream, std::string chunk) {
        if (stream != "stdout") return;
        std::lock_guard lock(mu);
        if (output.size() + chunk.size() < kMaxProbeOutput) output += chunk;
      });
  if (r.cancelled) {
    if (!r.termination_verified) throw CleanupError(r.remaining_pids);
    throw Error("npm cache inspection cancelled");
  }
  if (r.err || r.exit_code != 0) throw Error("cannot inspect client npm cache configuration");

  std::string trimmed(trimSpace(output));
  std::string cache;
  try {
    Json j = parseJson(trimmed);
    if (j.is_null()) {
      cache = "";
    } else if (j.is_string()) {
      cache = j.get<std::string>();
    } else {
      cache = trimmed;
    }
  } catch (const std::exception&) {
    cache = trimmed;
  }
  if (!startsWith(cache, "/") || cache.find_first_of("\r\n") != std::string::npos) {
    throw Error("npm returned an invalid cache directory");
  }

  std::vector<std::string> missing;
  for (const auto& integrity : integrities) {
    ctx.throwIfDone();
    std::string path = cacheEntryPath(cache, parseIntegrity(integrity));
    try {
      verify(path, integrity);
    } catch (const std::exception&) {
      missing.push_back(integrity);
    }
  }
  return missing;
}

}  // namespace zorv::npmbridge
