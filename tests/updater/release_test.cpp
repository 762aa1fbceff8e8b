// The release feed against a local HTTPS server with a CA made by the test:
// the version order, the vetting of release records, the redirect rule and
// the package names.
#include "updater/release.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_env.h"
#include "support/test_ca.h"

namespace zorv::updater {
namespace {

using testing::HttpsResponse;
using testing::HttpsServer;
using testing::TestRequest;

constexpr const char* kGrammar = "release version must be vMAJOR.MINOR.PATCH";
constexpr const char* kTooLarge = "release version component is too large";

TEST(CompareTest, OrdersVersionsNumericallyAndRefusesOtherForms) {
  struct Case {
    std::string a, b;
    int order;
    std::string error;  // empty: no error
  } cases[] = {
      {"v0.14.12", "v0.14.9", 1, ""},
      {"v0.14.2", "v0.14.12", -1, ""},
      {"v0.14.12", "v0.15.0", -1, ""},
      {"v1.0.0", "v1.0.0", 0, ""},
      {"v0.0.0", "v0.0.1", -1, ""},
      {"v2.0.0", "v10.0.0", -1, ""},
      {"v4294967295.0.0", "v4294967295.0.0", 0, ""},
      {"v4294967296.0.0", "v4294967296.0.0", 0, kTooLarge},
      {"v1.0.4294967296", "v1.0.1", 0, kTooLarge},
      // The comparison stops at the first differing component.
      {"v1.0.0", "v2.99999999999.0", -1, ""},
      {"0.14.12", "v0.14.12", 0, kGrammar},
      {"V0.14.12", "v0.14.12", 0, kGrammar},
      {"v01.2.3", "v1.2.3", 0, kGrammar},
      {"v1.2", "v1.2.0", 0, kGrammar},
      {"v1.2.3.4", "v1.2.3", 0, kGrammar},
      {"v1.2.3-beta", "v1.2.3", 0, kGrammar},
      {" v1.2.3", "v1.2.3", 0, kGrammar},
      {"v1.2.3\n", "v1.2.3", 0, kGrammar},
      {"v1..3", "v1.2.3", 0, kGrammar},
      {"v+1.2.3", "v1.2.3", 0, kGrammar},
      {"", "v1.2.3", 0, kGrammar},
      // b is checked too, and before any component is parsed.
      {"v4294967296.0.0", "word", 0, kGrammar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    if (c.error.empty()) {
      EXPECT_EQ(compare(c.a, c.b), c.order);
      EXPECT_EQ(compare(c.b, c.a), -c.order);
    } else {
      EXPECT_EQ(testing::message([&] { compare(c.a, c.b); }), c.error);
    }
  }
}

TEST(AssetNameTest, NamesThePackageOfEachPlatform) {
  struct Case {
    std::string version, os, arch, name;  // empty name: refused
  } cases[] = {
      {"v0.14.12", "darwin", "arm64", "ZORV-Parent_0.14.12_universal.zip"},
      {"v0.14.12", "darwin", "amd64", "ZORV-Parent_0.14.12_universal.zip"},
      {"v0.13.9", "windows", "amd64", "zorv-client_windows_amd64.exe"},
      {"bogus", "windows", "arm64", "zorv-client_windows_arm64.exe"},
      {"v0.14.0", "windows", "arm64", "zorv-client-admin_0.14.0_windows_arm64.exe"},
      {"v0.14.12", "linux", "amd64", ""},
      {"v0.14.12", "windows", "386", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.os + " " + c.arch);
    if (c.name.empty()) {
      EXPECT_EQ(testing::message([&] { assetName(c.version, c.os, c.arch); }),
                "automatic updates currently support the macOS Parent app and Windows tray client");
    } else {
      EXPECT_EQ(assetName(c.version, c.os, c.arch), c.name);
    }
  }
}

// A feed served over HTTPS by the test's own CA; documents by path.
class FeedTest : public ::testing::Test {
 protected:
  FeedTest()
      : certs_(dir_.path()), server_(certs_.server_file, [this](const TestRequest& r) { return serve(r); }) {}

  HttpsResponse serve(const TestRequest& r) {
    std::lock_guard lock(mu_);
    auto it = documents_.find(r.path());
    if (it == documents_.end()) return {.status = 404, .body = "not found"};
    return it->second;
  }
  void put(const std::string& path, HttpsResponse res) {
    std::lock_guard lock(mu_);
    documents_[path] = std::move(res);
  }
  void putRelease(const std::string& document, const std::string& tag, bool draft = false, bool prerelease = false) {
    Json j = {{"tag_name", tag},
              {"html_url", "https://example.invalid/r/" + tag},
              {"draft", draft},
              {"prerelease", prerelease},
              {"assets", Json::array({{{"name", "a.zip"}, {"size", 3}}})}};
    put("/updates/" + document + ".json", {.body = dumpJson(j)});
  }
  ReleaseHTTP http() const { return ReleaseHTTP({server_.origin(), "localhost", certs_.ca_file}); }

  testing::TempDir dir_;
  testing::LocalhostCertificates certs_;
  std::mutex mu_;
  std::map<std::string, HttpsResponse> documents_;
  HttpsServer server_;
};

TEST_F(FeedTest, PublishedAcceptsOnlyTheRequestedStableRelease) {
  putRelease("latest", "v0.15.0");
  putRelease("v0.14.12", "v0.14.12");
  putRelease("v0.14.13", "v0.14.12");
  putRelease("v0.16.0", "v0.16.0", true);
  putRelease("v0.17.0", "v0.17.0", false, true);
  putRelease("v0.18.0", "v0.18");
  constexpr const char* kNotStable = "release is not the requested stable publication";
  struct Case {
    std::string version;
    std::string tag;    // accepted with this tag
    std::string error;  // or refused
  } cases[] = {
      {"", "v0.15.0", ""},
      {"v0.14.12", "v0.14.12", ""},
      {"v0.14.13", "", kNotStable},
      {"v0.16.0", "", kNotStable},
      {"v0.17.0", "", kNotStable},
      {"v0.18.0", "", kGrammar},
      {"v0.19.0", "", "release lookup returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    if (c.error.empty()) {
      Release r = published(Context(), c.version, http());
      EXPECT_EQ(r.tag_name, c.tag);
      EXPECT_EQ(r.html_url, "https://example.invalid/r/" + c.tag);
      ASSERT_EQ(r.assets.size(), 1u);
      EXPECT_EQ(r.assets[0].name, "a.zip");
    } else {
      EXPECT_EQ(testing::message([&] { published(Context(), c.version, http()); }), c.error);
    }
  }
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/updates/latest.json");
  EXPECT_EQ(requests[0].header("user-agent"), "ZORV-updater");
  EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");

  // A malformed requested version is refused before any request.
  std::size_t before = server_.requestCount();
  EXPECT_EQ(testing::message([&] { published(Context(), "v1.2", http()); }), kGrammar);
  EXPECT_EQ(server_.requestCount(), before);
}

TEST_F(FeedTest, DocumentsAreReadUpToTwoMebibytes) {
  // One JSON value padded with blanks to an exact length.
  auto padded = [](std::size_t total) {
    std::string head = R"({"tag_name":"v1.0.0","html_url":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  put("/updates/v1.0.0.json", {.body = padded(kMaxFeedBytes)});
  EXPECT_EQ(published(Context(), "v1.0.0", http()).tag_name, "v1.0.0");
  put("/updates/v1.0.0.json", {.body = padded(kMaxFeedBytes + 1)});
  EXPECT_NE(testing::message([&] { published(Context(), "v1.0.0", http()); }).find("invalid JSON"),
            std::string::npos);
  // Whatever follows the first value is ignored.
  put("/updates/v1.0.0.json", {.body = R"({"tag_name":"v1.0.0"} trailing)"});
  EXPECT_EQ(published(Context(), "v1.0.0", http()).tag_name, "v1.0.0");
}

TEST_F(FeedTest, RedirectsStayOnTheDownloadHostOverHttps) {
  HttpsServer other_port(certs_.server_file, [](const TestRequest&) {
    return HttpsResponse{.body = R"({"tag_name":"v2.0.0"})"};
  });
  std::string local = ":" + std::to_string(server_.port());
  put("/updates/v2.0.0.json", {.status = 302, .headers = {{"Location", other_port.origin() + "/moved"}}});
  put("/updates/v3.0.0.json", {.status = 301, .headers = {{"Location", "http://localhost" + local + "/x"}}});
  put("/updates/v4.0.0.json", {.status = 307, .headers = {{"Location", "https://127.0.0.1" + local + "/x"}}});
  // A chain: /r2 -> /r3 -> ... -> /r6; the fifth redirect is refused, four are followed.
  for (int i = 2; i <= 5; ++i) {
    put("/r" + std::to_string(i), {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  put("/r6", {.body = R"({"tag_name":"v5.0.0"})"});
  put("/updates/v5.0.0.json", {.status = 302, .headers = {{"Location", "/r3"}}});  // four redirects in all
  put("/updates/v6.0.0.json", {.status = 302, .headers = {{"Location", "/r2"}}});  // five

  EXPECT_EQ(published(Context(), "v2.0.0", http()).tag_name, "v2.0.0");
  EXPECT_EQ(other_port.requests().at(0).target, "/moved");
  EXPECT_EQ(published(Context(), "v5.0.0", http()).tag_name, "v5.0.0");
  struct Case {
    std::string version, suffix;
  } refused[] = {
      {"v3.0.0", "unsafe release redirect"},
      {"v4.0.0", "release redirect left ZORV's download host"},
      {"v6.0.0", "unsafe release redirect"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.version);
    std::size_t before = server_.requestCount();
    try {
      published(Context(), c.version, http());
      ADD_FAILURE() << "no failure";
    } catch (const net::TransportError& e) {
      std::string what = e.what();
      EXPECT_TRUE(what.ends_with(": " + c.suffix)) << what;
      EXPECT_FALSE(e.network());
    }
    // The refused location is never asked for.
    EXPECT_EQ(server_.requestCount() - before, c.version == "v6.0.0" ? 5u : 1u);
  }
}

TEST_F(FeedTest, CheckComparesTheNewestReleaseWithTheGivenVersion) {
  putRelease("latest", "v0.14.12");
  CheckResult same = check(Context(), "v0.14.12", http());
  EXPECT_FALSE(same.available);
  EXPECT_EQ(same.latest, "v0.14.12");
  EXPECT_EQ(same.url, "https://example.invalid/r/v0.14.12");
  EXPECT_TRUE(check(Context(), "v0.14.2", http()).available);
  for (std::string current : {"", "word"}) {
    try {
      check(Context(), current, http());
      ADD_FAILURE() << "no failure";
    } catch (const CheckError& e) {
      EXPECT_EQ(std::string(e.what()), kGrammar);
      EXPECT_EQ(e.result().current, current);
      EXPECT_EQ(e.result().latest, "v0.14.12");
      EXPECT_FALSE(e.result().available);
    }
  }
  // A fetch failure gives no result.
  putRelease("latest", "v0.15.0", true);
  EXPECT_THROW(check(Context(), "v0.14.12", http()), Error);
  try {
    check(Context(), "v0.14.12", http());
  } catch (const CheckError&) {
    ADD_FAILURE() << "a fetch failure carries a result";
  } catch (const Error&) {
  }
}

TEST_F(FeedTest, TheFeedIsTrustedOnlyThroughItsCA) {
  putRelease("latest", "v0.14.12");
  ReleaseHTTP system_trust({server_.origin(), "localhost", ""});
  EXPECT_NE(testing::message([&] { published(Context(), "", system_trust); }).find("failed to verify certificate"),
            std::string::npos);
}

TEST(ReleaseSourceTest, TestSettingsReplaceThePublishersHost) {
  {
    testing::ScopedEnv origin(kOriginEnv, std::nullopt);
    testing::ScopedEnv ca(kCAFileEnv, std::nullopt);
    ReleaseSource s = releaseSource();
    EXPECT_EQ(s.origin, "https://" + std::string(kDownloadHost));
    EXPECT_EQ(s.host, kDownloadHost);
    EXPECT_EQ(s.ca_file, "");
  }
  testing::ScopedEnv origin(kOriginEnv, "https://localhost:8443");
  testing::ScopedEnv ca(kCAFileEnv, "/tmp/ca.pem");
  ReleaseSource s = releaseSource();
  EXPECT_EQ(s.origin, "https://localhost:8443");
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
}

}  // namespace
}  // namespace zorv::updater
