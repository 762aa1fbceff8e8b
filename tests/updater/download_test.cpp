// The verified, resumable package download against a local HTTPS server:
// what each server behaviour does to the attempt count, the request headers
// and the partial file in the cache.
#include "updater/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "support/https_server.h"
#include "support/temp_env.h"
#include "support/test_ca.h"

namespace zorv::updater {
namespace {

namespace fs = std::filesystem;
using testing::HttpsResponse;
using testing::HttpsServer;
using testing::TestRequest;
using Step = std::function<HttpsResponse(const TestRequest&)>;

constexpr const char* kTag = "v1.2.3";
constexpr const char* kName = "ZORV-Parent_1.2.3_universal.zip";
constexpr const char* kVerification = "release package size or SHA-256 verification failed";
constexpr const char* kInterrupted = "package download interrupted; verified installation was not replaced";

std::string package() {
  std::string p;
  for (int i = 0; i < 100000; ++i) p.push_back(static_cast<char>('a' + i % 26));
  return p;
}

// A download host whose answers follow a script, one step per request, and
// otherwise serve the package honouring Range.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : certs_(dir_.path()),
        server_(certs_.server_file, [this](const TestRequest& r) { return serve(r); }),
        http_({server_.origin(), "localhost", certs_.ca_file}) {
    staging_ = dir_ / "staging";
    cache_ = dir_ / ".zorv-download-cache-parent";
    fs::create_directory(staging_);
    asset_ = {kName, server_.origin() + "/downloads/" + kTag + "/" + kName, static_cast<std::int64_t>(body_.size()),
              "sha256:" + sha256Hex(body_)};
    wait_ = [this](const Context& ctx, std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      ctx.throwIfDone();
      if (on_wait_) on_wait_();
      ctx.throwIfDone();
    };
  }

  HttpsResponse serve(const TestRequest& r) {
    Step step;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    return step ? step(r) : honour(r);
  }
  // The package, or the asked range of it.
  HttpsResponse honour(const TestRequest& r) const {
    std::string range = r.header("range");
    if (range.empty()) return {.body = body_};
    std::size_t from = std::stoul(range.substr(6));
    return {.status = 206,
            .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body_.size() - 1) +
                                              "/" + std::to_string(body_.size())}},
            .body = body_.substr(from)};
  }
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    script_.assign(steps.begin(), steps.end());
  }
  std::string cached(const Context& ctx = Context()) {
    return downloadCachedAsset(ctx, asset_, staging_ + "/" + kName, cache_, http_, wait_);
  }
  std::string part() const { return cache_ + "/package.part"; }
  bool partExists() const { return fs::exists(fs::symlink_status(part())); }
  std::string partBytes() const { return readFile(part()); }
  void writePart(const std::string& bytes) {
    fs::create_directories(cache_);
    std::ofstream(cache_ + "/metadata.json") << dumpJson(toJsonValue(asset_));
    std::ofstream(part()) << bytes;
  }

  testing::TempDir dir_;
  testing::LocalhostCertificates certs_;
  std::mutex mu_;
  std::deque<Step> script_;
  const std::string body_ = package();
  HttpsServer server_;
  ReleaseHTTP http_;
  std::string staging_, cache_;
  Asset asset_;
  std::vector<long> waits_;
  std::function<void()> on_wait_;
  WaitFunction wait_;
};

TEST_F(DownloadTest, ServerBehavioursDecideRetriesAndWhatStaysInTheCache) {
  const std::size_t cut = 30000;
  auto cut_short = [&](const TestRequest&) { return HttpsResponse{.body = body_, .send_only = cut}; };
  auto status = [](int code) { return [code](const TestRequest&) { return HttpsResponse{.status = code}; }; };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string error;        // empty: success
    std::size_t requests;     // made in all
    std::vector<long> waits;  // seconds waited between attempts
    std::optional<std::size_t> part_left;  // bytes of package.part after a failure; nullopt: deleted
  } cases[] = {
      {"whole package at once", {}, "", 1, {}, body_.size()},
      {"cut short, resumed with a range", {cut_short}, "", 2, {1}, body_.size()},
      {"range ignored: restarts from byte 0 in the same attempt",
       {cut_short, [&](const TestRequest&) { return HttpsResponse{.body = body_}; }},
       "",
       2,
       {1},
       body_.size()},
      {"503 three times", {status(503), status(503), status(503)}, kInterrupted, 3, {1, 2}, 0},
      {"cut, then 502 and 504", {cut_short, status(502), status(504)}, kInterrupted, 3, {1, 2}, cut},
      {"404 fails at once", {status(404)}, "package download returned HTTP 404", 1, {}, std::nullopt},
      {"206 without a range asked", {[&](const TestRequest&) { return HttpsResponse{.status = 206, .body = body_}; }},
       "package download returned HTTP 206", 1, {}, std::nullopt},
      {"resume range with an unknown total",
       {cut_short,
        [&](const TestRequest&) {
          return HttpsResponse{.status = 206,
                               .headers = {{"Content-Range", "bytes " + std::to_string(cut) + "-99999/*"}},
                               .body = body_.substr(cut)};
        }},
       "package download returned an invalid resume range", 2, {1}, std::nullopt},
      {"resume range with other first byte",
       {cut_short,
        [&](const TestRequest&) {
          return HttpsResponse{.status = 206, .headers = {{"Content-Range", "bytes 0-99999/100000"}}, .body = body_};
        }},
       "package download returned an invalid resume range", 2, {1}, std::nullopt},
      {"compressed body",
       {[&](const TestRequest&) { return HttpsResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = body_}; }},
       "package download returned an unexpected encoding", 1, {}, std::nullopt},
      {"one byte too many", {[&](const TestRequest&) { return HttpsResponse{.body = body_ + "x"}; }}, kVerification,
       1, {}, std::nullopt},
      {"right size, wrong bytes",
       {[&](const TestRequest&) { return HttpsResponse{.body = std::string(body_.size(), 'z')}; }}, kVerification, 1,
       {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    fs::remove_all(staging_);
    fs::create_directory(staging_);
    waits_.clear();
    script(c.steps);
    std::size_t before = server_.requestCount();
    std::string error = testing::message([&] { cached(); });
    auto requests = server_.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(fs::status(cache_).permissions() & fs::perms::all, fs::perms::owner_all);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, std::string("/downloads/") + kTag + "/" + kName);
      EXPECT_EQ(requests[i].header("accept-encoding"), "identity");
      EXPECT_FALSE(requests[i].hasHeader("user-agent"));
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(readFile(staging_ + "/" + kName), body_);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(fs::exists(staging_ + "/" + kName));
    }
    if (c.part_left) {
      ASSERT_TRUE(partExists());
      EXPECT_EQ(fs::file_size(part()), *c.part_left);
      EXPECT_EQ(partBytes(), body_.substr(0, *c.part_left));
    } else {
      EXPECT_FALSE(partExists());
    }
  }
}

TEST_F(DownloadTest, ResumeAsksForTheRestWithTheDigestAsEntityTag) {
  writePart(body_.substr(0, 12345));
  EXPECT_EQ(cached(), staging_ + "/" + kName);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("range"), "bytes=12345-99999");
  EXPECT_EQ(requests[0].header("if-range"), "\"" + asset_.digest + "\"");
  EXPECT_EQ(readFile(staging_ + "/" + kName), body_);

  // A complete cached package is verified and staged with no request.
  fs::remove(staging_ + "/" + kName);
  EXPECT_EQ(cached(), staging_ + "/" + kName);
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(readFile(cache_ + "/metadata.json"), dumpJson(toJsonValue(asset_)));
}

TEST_F(DownloadTest, ACompleteButCorruptCacheIsDroppedAndDownloadedAgain) {
  writePart(std::string(body_.size(), 'q'));
  EXPECT_EQ(testing::message([&] { cached(); }), kVerification);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_FALSE(partExists());
  EXPECT_EQ(cached(), staging_ + "/" + kName);
  EXPECT_FALSE(server_.requests().at(0).hasHeader("range"));
}

TEST_F(DownloadTest, AChangedReleaseDropsTheOldPartialPackage) {
  Asset old = asset_;
  old.digest = "sha256:" + std::string(64, '0');
  fs::create_directories(cache_);
  std::ofstream(cache_ + "/metadata.json") << dumpJson(toJsonValue(old));
  std::ofstream(part()) << body_.substr(0, 500);
  EXPECT_EQ(cached(), staging_ + "/" + kName);
  EXPECT_FALSE(server_.requests().at(0).hasHeader("range"));
  EXPECT_EQ(readFile(cache_ + "/metadata.json"), dumpJson(toJsonValue(asset_)));
}

TEST_F(DownloadTest, AStalledAttemptEndsAfterTheIdleLimitAndIsRetried) {
  // Headers and then nothing: the first attempt has some bytes, the second
  // none at all; the third resumes.
  script({[&](const TestRequest&) { return HttpsResponse{.body = body_, .send_only = 1000, .stall = true}; },
          [&](const TestRequest& r) {
            HttpsResponse rest = honour(r);
            rest.send_only = 0;
            rest.stall = true;
            return rest;
          }});
  fs::create_directories(cache_);
  auto started = std::chrono::steady_clock::now();
  // Long enough that the third attempt's handshake on a busy machine is no stall.
  EXPECT_EQ(downloadAssetWithIdleTimeout(Context(), asset_, part(), http_, wait_, DownloadStart::kResume, 2s), part());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(waits_, (std::vector<long>{1, 2}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("range"), "bytes=1000-99999");
  EXPECT_EQ(requests[2].header("range"), "bytes=1000-99999");
  EXPECT_EQ(partBytes(), body_);
}

TEST_F(DownloadTest, CancellingDuringTheWaitKeepsThePartialPackage) {
  script({[&](const TestRequest&) { return HttpsResponse{.body = body_, .send_only = 777}; }});
  Context ctx;
  on_wait_ = [&] { ctx.cancel(); };
  EXPECT_EQ(testing::message([&] { cached(ctx); }), "context canceled");
  EXPECT_EQ(partBytes(), body_.substr(0, 777));
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(DownloadTest, TheCacheRefusesLinksOtherEntriesAndASecondHolder) {
  testing::TempDir elsewhere;
  std::string outside = elsewhere / "target";
  std::ofstream(outside) << "keep me";

  fs::create_directory_symlink(elsewhere.path(), cache_);
  EXPECT_EQ(testing::message([&] { cached(); }), "invalid package cache directory");
  fs::remove(cache_);

  fs::create_directory(cache_);
  fs::create_symlink(outside, part());
  EXPECT_EQ(testing::message([&] { cached(); }), "package cache contains a nonregular file");
  EXPECT_EQ(readFile(outside), "keep me");
  fs::remove(part());
  fs::create_directory(cache_ + "/lock");
  EXPECT_EQ(testing::message([&] { cached(); }), "package cache contains a nonregular file");
  fs::remove(cache_ + "/lock");
  std::ofstream(cache_ + "/metadata.json") << std::string(8193, ' ');
  EXPECT_EQ(testing::message([&] { cached(); }), "invalid package cache metadata");
  fs::remove(cache_ + "/metadata.json");
  EXPECT_EQ(server_.requestCount(), 0u);

  // Another preparation holds the lock.
  UniqueFd other(::open((cache_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  std::string busy = testing::message([&] { cached(); });
  EXPECT_TRUE(busy.starts_with("package cache is busy: ")) << busy;
  EXPECT_EQ(server_.requestCount(), 0u);
  other.reset();
  EXPECT_EQ(cached(), staging_ + "/" + kName);
}

TEST_F(DownloadTest, TheDirectModeKeepsNothingOnFailure) {
  std::string dest = staging_ + "/" + kName;
  std::ofstream(dest) << "already here";
  EXPECT_NE(testing::message([&] { downloadVerifiedAsset(Context(), asset_, dest, http_, wait_); }), "<no error>");
  EXPECT_EQ(readFile(dest), "already here");
  EXPECT_EQ(server_.requestCount(), 0u);
  fs::remove(dest);

  script({[&](const TestRequest&) { return HttpsResponse{.body = body_, .send_only = 10}; },
          [](const TestRequest&) { return HttpsResponse{.status = 503}; },
          [](const TestRequest&) { return HttpsResponse{.status = 503}; }});
  EXPECT_EQ(testing::message([&] { downloadVerifiedAsset(Context(), asset_, dest, http_, wait_); }), kInterrupted);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(downloadVerifiedAsset(Context(), asset_, dest, http_, wait_), dest);
  EXPECT_EQ(readFile(dest), body_);
}

TEST_F(DownloadTest, OnlyThePublishedPackageWithItsExactMetadataIsFetched) {
  auto release = [&](const Asset& a) { return Release{.tag_name = kTag, .assets = {a}}; };
  auto with = [&](auto change) {
    Asset a = asset_;
    change(a);
    return a;
  };
  const std::string bad_meta = std::string("published package \"") + kName +
                               "\" has invalid download URL or size metadata; refusing download";
  const std::string no_digest = "published package has no SHA-256 digest";
  struct Case {
    std::string name;
    Asset asset;
    std::string error;
  } cases[] = {
      {"other name", with([](Asset& a) { a.name = "other.zip"; }),
       std::string("update feed is missing package \"") + kName + "\" for " + kTag +
           "; the download service may be out of date"},
      {"plain http", with([](Asset& a) { a.browser_download_url.replace(0, 5, "http"); }), bad_meta},
      {"other host", with([&](Asset& a) {
         a.browser_download_url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/downloads/" + kTag + "/" +
                                  kName;
       }),
       bad_meta},
      {"other tag in the path", with([](Asset& a) { a.browser_download_url.replace(a.browser_download_url.find(kTag), 6, "v9.9.9"); }),
       bad_meta},
      {"empty", with([](Asset& a) { a.size = 0; }), bad_meta},
      {"over 256 MiB", with([](Asset& a) { a.size = kMaxPackageBytes + 1; }), bad_meta},
      {"no digest", with([](Asset& a) { a.digest = ""; }), no_digest},
      {"digest without its prefix", with([](Asset& a) { a.digest = a.digest.substr(7); }), no_digest},
      {"short digest", with([](Asset& a) { a.digest.pop_back(); a.digest.pop_back(); }), no_digest},
      {"not hexadecimal", with([](Asset& a) { a.digest.back() = 'g'; }), no_digest},
      // Upper case passes the form check and never the verification.
      {"upper-case digest", with([](Asset& a) {
         for (std::size_t i = 7; i < a.digest.size(); ++i) a.digest[i] = static_cast<char>(std::toupper(a.digest[i]));
       }),
       kVerification},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_);
    fs::create_directory(staging_);
    EXPECT_EQ(testing::message([&] { downloadNamedCached(Context(), staging_, kName, "", release(c.asset), http_); }),
              c.error);
  }
  EXPECT_EQ(server_.requestCount(), 1u);  // only the upper-case digest was fetched
  fs::remove_all(staging_);
  fs::create_directory(staging_);
  EXPECT_EQ(downloadNamedCached(Context(), staging_, kName, cache_, release(asset_), http_), staging_ + "/" + kName);
  EXPECT_EQ(readFile(staging_ + "/" + kName), body_);
}

}  // namespace
}  // namespace zorv::updater
