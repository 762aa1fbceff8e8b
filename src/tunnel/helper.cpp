#include "tunnel/helper.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "platform/application.h"
#include "state/state.h"
#include "tunnel/files.h"

namespace zorv::tunnel {

extern const std::string_view kHelperLicense;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
// Redirects followed to reach the asset (the release host hands it to storage).
constexpr int kMaxRedirects = 10;

std::string digestFileName(const std::string& program) { return program + ".sha256"; }

// "darwin/amd64" becomes "darwin-amd64".
std::string platformDir(std::string_view platform) {
  std::string out(platform);
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Creates each missing directory of path with mode 0700; existing ones keep theirs.
void makeDirs(const std::string& path) {
  std::string sofar;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    sofar = path.substr(0, pos);
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) throw errnoError("mkdir", sofar);
  }
}

// Whether program has a readable ".sha256" file that names its digest.
bool installedMatches(const std::string& program) {
  try {
    std::string want(trimSpace(readFile(digestFileName(program))));
    return want == fileHash(program);
  } catch (const std::exception&) {
    return false;
  }
}

// The asset's reply with status 200 ... or another status, after the redirects.
std::unique_ptr<net::HttpResponse> openAsset(const Context& ctx, const net::HttpClient& client, std::string url) {
  for (int redirects = 0;; ++redirects) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = kHelperDownloadTimeout;
    std::unique_ptr<net::HttpResponse> res;
    try {
      res = client.open(ctx, req);
    } catch (const std::exception&) {
      throw Error("cloudflared download failed; check network access to GitHub");
    }
    std::string location = res->header("Location");
    if (!isRedirect(res->status()) || location.empty() || redirects == kMaxRedirects) return res;
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return res;
    boost::urls::url next;
    if (boost::urls::resolve(*base, *ref, next).has_error()) return res;
    // Only to an encrypted address: the digest is checked, but a plain hop would leak the request.
    if (next.scheme() != "https" && base->scheme() == "https") {
      throw Error("cloudflared download failed; check network access to GitHub");
    }
    url = std::string(next.buffer());
  }
}

// Copies the first regular entry named "cloudflared" of a gzip-compressed tar.
void extractProgram(int archive_fd, int out_fd, const std::string& out_path) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, kCopyChunk) != ARCHIVE_OK) {
    throw Error(std::string("read cloudflared archive: ") + archive_error_string(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) throw Error("cloudflared archive has no executable");
    if (r < ARCHIVE_WARN) throw Error(std::string("read cloudflared archive: ") + archive_error_string(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr || baseName(name) != kHelperName) continue;
    char buf[kCopyChunk];
    std::uint64_t copied = 0;
    while (copied < kHelperMaxBytes) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, kHelperMaxBytes - copied));
      la_ssize_t n = archive_read_data(a.get(), buf, want);
      if (n < 0) throw Error(std::string("read cloudflared archive: ") + archive_error_string(a.get()));
      if (n == 0) break;
      writeAll(out_fd, std::string_view(buf, static_cast<std::size_t>(n)), out_path);
      copied += static_cast<std::uint64_t>(n);
    }
    return;
  }
}

void copyFile(int in_fd, int out_fd, const std::string& in_path, const std::string& out_path) {
  char buf[kCopyChunk];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errnoError("read", in_path);
    if (n == 0) return;
    writeAll(out_fd, std::string_view(buf, static_cast<std::size_t>(n)), out_path);
  }
}

}  // namespace

const HelperAssets& helperAssets() {
  // The digests of the release files are build settings, empty unless the
  // build pins one; the Windows ARM64 row runs the x64 program.
  static const HelperAssets kAssets = {
      {"darwin/amd64", {"cloudflared-darwin-amd64.tgz", ZORV_CLOUDFLARED_SHA256_DARWIN_AMD64}},
      {"darwin/arm64", {"cloudflared-darwin-arm64.tgz", ZORV_CLOUDFLARED_SHA256_DARWIN_ARM64}},
      {"linux/amd64", {"cloudflared-linux-amd64", ZORV_CLOUDFLARED_SHA256_LINUX_AMD64}},
      {"linux/arm64", {"cloudflared-linux-arm64", ZORV_CLOUDFLARED_SHA256_LINUX_ARM64}},
      {"windows/amd64", {"cloudflared-windows-amd64.exe", ZORV_CLOUDFLARED_SHA256_WINDOWS_AMD64}},
      {"windows/arm64", {"cloudflared-windows-amd64.exe", ZORV_CLOUDFLARED_SHA256_WINDOWS_AMD64}},
  };
  return kAssets;
}

std::string helperPlatform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  return os + "/arm64";
#else
  return os + "/amd64";
#endif
}

std::string fileHash(const std::string& path) {
  FileReader in(path);
  return sha256(in).sha256;
}

std::string ensureHelper(const Context& ctx, const std::string& dir) {
  std::optional<std::string> bundled;
  try {
    bundled = joinPath(dirName(platform::runningExecutable()), kHelperName);
  } catch (const std::exception&) {
    bundled.reset();
  }
  if (bundled) {
    std::optional<std::string> want;
    try {
      want = std::string(trimSpace(readFile(digestFileName(*bundled))));
    } catch (const std::exception&) {
      want.reset();  // nothing shipped: the pinned release is installed
    }
    if (want) {
      std::string got;
      try {
        got = fileHash(*bundled);
      } catch (const std::exception&) {
        got.clear();
      }
      if (got.empty() || *want != got) throw Error("bundled cloudflared checksum failed; reinstall ZORV");
      return *bundled;
    }
  }
  // Without a pinned digest no download could ever be verified.
  const std::string platform = helperPlatform();
  auto pinned = helperAssets().find(platform);
  if (pinned != helperAssets().end() && pinned->second.sha256.empty()) {
    std::string folder = bundled ? dirName(*bundled) : std::string("the folder of zorv");
    throw errorf("no verified cloudflared: this build pins no download digest for {}; put the cloudflared program "
                 "and cloudflared.sha256 (its SHA-256 in hex) in {}",
                 platform, folder);
  }
  net::HttpClient client;
  return installHelper(ctx, dir, platform, client, kHelperDownloadBase);
}

std::string installHelper(const Context& ctx, const std::string& dir, std::string_view platform,
                          const net::HttpClient& client, std::string_view base, const HelperAssets& assets) {
  auto found = assets.find(platform);
  if (found == assets.end()) throw errorf("cloudflared is unsupported on {}", platform);
  const HelperAsset& asset = found->second;
  std::string install_dir = joinPath(joinPath(joinPath(dir, "helpers"), kHelperVersion),
                                            platformDir(platform));
  makeDirs(install_dir);
  state::replaceFileContent(state::currentFileOps(), joinPath(install_dir, kHelperLicenseName), kHelperLicense,
                            0600, ".tmp-", false);

  // One installation at a time; a waiter then finds the first one's program.
  std::string lock_path = joinPath(install_dir, kHelperLockName);
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) throw errnoError("open", lock_path);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!sleepFor(ctx, kHelperLockRetry)) ctx.throwIfDone();
  }

  std::string target = joinPath(install_dir, kHelperName);
  if (platform.rfind("windows/", 0) == 0) target += ".exe";
  if (installedMatches(target)) return target;

  TempFile download(install_dir, "download-");
  std::string url = std::string(base) + std::string(kHelperVersion) + "/" + asset.name;
  auto res = openAsset(ctx, client, url);
  if (res->status() != 200) throw errorf("cloudflared download returned HTTP {}", res->status());
  Sha256 digest;
  std::uint64_t total = 0;
  char buf[kCopyChunk];
  while (total < kHelperMaxBytes) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, kHelperMaxBytes - total));
    std::size_t n = res->read(buf, want);
    if (n == 0) break;
    download.write(std::string_view(buf, n));
    digest.update(buf, n);
    total += n;
  }
  res.reset();
  if (total >= kHelperMaxBytes || digest.finishHex() != asset.sha256) {
    throw Error("cloudflared download failed SHA-256 verification");
  }

  if (::lseek(download.fd(), 0, SEEK_SET) < 0) throw errnoError("seek", download.path());
  std::optional<TempFile> binary;
  binary.emplace(install_dir, "binary-");
  if (asset.name.size() > 4 && asset.name.compare(asset.name.size() - 4, 4, ".tgz") == 0) {
    extractProgram(download.fd(), binary->fd(), binary->path());
  } else {
    copyFile(download.fd(), binary->fd(), download.path(), binary->path());
  }
  if (::fchmod(binary->fd(), 0700) != 0) throw errnoError("chmod", binary->path());
  std::string placed = binary->keep();
  ScopeExit remove_unplaced([&] { ::unlink(placed.c_str()); });
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", target);
  if (::rename(placed.c_str(), target.c_str()) != 0) throw errnoError("rename", target);
  remove_unplaced.dismiss();

  state::replaceFileContent(state::currentFileOps(), digestFileName(target), fileHash(target) + "\n", 0600, ".tmp-", false);
  return target;
}

}  // namespace zorv::tunnel
