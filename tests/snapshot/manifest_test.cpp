#include "snapshot/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::snapshot {
namespace {

TEST(ManifestTest, EncodesKeysInOrderWithOmissions) {
  Manifest m;
  m.version = 2;
  m.snapshot_id = "AAAAAAAAAAAAAAAAAAAAAAAA";
  m.full = true;
  m.created_at = Time::fromUnix(1700000000, 120000000);
  EXPECT_EQ(encodeManifest(m),
            R"({"version":2,"snapshot_id":"AAAAAAAAAAAAAAAAAAAAAAAA","full":true,"tracked_files":0,)"
            R"("untracked_files":0,"explicit_files":0,"created_at":"2023-11-14T22:13:20.12Z","entries":[],)"
            R"("changes":null})");

  Entry file{"bin/run", "file", 3, std::string(64, 'a'), true, ""};
  Entry link{"cur", "symlink", 7, std::string(64, 'b'), false, "bin/run"};
  m.base_snapshot_id = "base";
  m.full = false;
  m.tracked_only = true;
  m.tracked_files = 1;
  m.explicit_files = 1;
  m.created_at = Time::fromUnix(1700000000, 1);
  m.entries = {file, link};
  m.changes = {link};
  m.removals = {"gone"};
  const std::string a64(64, 'a'), b64(64, 'b');
  EXPECT_EQ(encodeManifest(m),
            R"({"version":2,"snapshot_id":"AAAAAAAAAAAAAAAAAAAAAAAA","base_snapshot_id":"base","full":false,)"
            R"("tracked_only":true,"tracked_files":1,"untracked_files":0,"explicit_files":1,)"
            R"("created_at":"2023-11-14T22:13:20.000000001Z","entries":[)"
            R"({"path":"bin/run","type":"file","size":3,"sha256":")" + a64 + R"(","executable":true},)"
            R"({"path":"cur","type":"symlink","size":7,"sha256":")" + b64 + R"(","link_target":"bin/run"}],)"
            R"("changes":[{"path":"cur","type":"symlink","size":7,"sha256":")" + b64 +
            R"(","link_target":"bin/run"}],"removals":["gone"]})");

  EXPECT_EQ(decodeManifest(encodeManifest(m)), m);
}

// A large manifest is encoded on several threads; the text is the same.
TEST(ManifestTest, LargeManifestEncodesAsOneDocument) {
  Manifest m;
  m.version = 2;
  m.snapshot_id = R"(id "entries":[],"changes":null \)";
  m.base_snapshot_id = "base\n";
  m.created_at = Time::fromUnix(1700000000, 5);
  m.tracked_files = 3000;
  for (int i = 0; i < 3000; ++i) {
    bool link = i % 5 == 0;
    m.entries.push_back({fmt::format("d{}/f \"{}\"\u00e9", i % 9, i), link ? "symlink" : "file", i,
                         std::string(64, 'a' + static_cast<char>(i % 6)), i % 3 == 0, link ? "t\n" : ""});
  }
  m.removals = {"gone", "also/gone"};
  struct Case {
    const char* name;
    std::vector<Entry> changes;
  } cases[] = {
      {"no changes", {}},
      {"some changes", {m.entries.begin(), m.entries.begin() + 10}},
      {"every entry", m.entries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.changes = c.changes;
    std::string text = encodeManifest(m);
    EXPECT_TRUE(text == dumpJson(toJsonValue(m)));
    EXPECT_EQ(decodeManifest(text), m);
    for (unsigned workers : {1u, 8u}) {
      std::string joined;
      for (const auto& part : encodeManifestParts(m, workers)) joined += part;
      EXPECT_TRUE(joined == text) << workers << " workers";
    }
  }
  // Trees that fill no piece, part of one, and one more than whole pieces.
  for (size_t n : {0, 1, 129}) {
    Manifest small = m;
    small.entries.resize(n);
    std::string joined;
    for (const auto& part : encodeManifestParts(small, 0)) joined += part;
    EXPECT_TRUE(joined == encodeManifest(small)) << n << " entries";
  }
}

TEST(ManifestTest, DecodesLeniently) {
  auto m = decodeManifest(
      R"({"version":2,"snapshot_id":"x","full":true,"future":{"a":1},"created_at":"2024-01-02T03:04:05Z",)"
      R"("entries":[{"path":"a","type":"file","size":1,"sha256":"s","extra":1}],"changes":null} trailing)");
  EXPECT_EQ(m.snapshot_id, "x");
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].path, "a");
  EXPECT_TRUE(m.changes.empty());
  EXPECT_EQ(m.created_at, Time::fromUnix(1704164645));

  EXPECT_THROW(decodeManifest(R"({"version":"2"})"), Error);
  EXPECT_THROW(decodeManifest(R"({"entries":[{"size":-1.5}]})"), Error);
  EXPECT_THROW(decodeManifest("not json"), Error);
}

// The manifest's own reader decodes what the general decoder does, and fails
// where it fails with the same message, whatever the text holds.
TEST(ManifestTest, DecodesAsTheGeneralDecoder) {
  const std::string e = R"({"path":"a","type":"file","size":1,"sha256":"s"})";
  const std::string cases[] = {
      R"({"version":2,"snapshot_id":"x","full":true,"created_at":"2024-01-02T03:04:05Z","entries":[)" + e + "]}",
      R"({"entries":[)" + e + R"(],"entries":null})",
      R"({"entries":null,"entries":[)" + e + "]}",
      R"({"version":1,"version":2})",
      R"({"entries":[{"path":"a","path":"b"}]})",
      R"({"entries":[null]})",
      R"({"entries":[{"path":null,"size":null,"executable":null}]})",
      R"({"removals":["a",null]})",
      R"({"removals":["a",1]})",
      R"({"removals":null,"changes":null,"base_snapshot_id":null})",
      R"({"future":{"a":[1,{"b":[]}],"c":null},"version":2,"more":[[{}]],"x":1.5})",
      R"({"entries":[{"extra":{"deep":[1,2,{"x":null}]},"path":"p","size":9223372036854775807}]})",
      R"({"entries":[{"size":9223372036854775808}]})",
      R"({"entries":[{"size":-1.5}]})",
      R"({"entries":[{"size":1e2}]})",
      R"({"version":"2"})",
      R"({"full":1})",
      R"({"entries":{}})",
      R"({"entries":["a"]})",
      R"({"entries":[[]]})",
      R"({"removals":[{}]})",
      R"({"snapshot_id":{}})",
      R"({"created_at":"yesterday"})",
      R"({"created_at":"2024-01-02T03:04:05+02:00"})",
      R"({"snapshot_id":"aé
"b"} trailing)",
      "{\"snapshot_id\":\"bad \xff utf-8\"}",
      R"({"version":2)",
      "null",
      "[]",
      "7",
      "",
      "not json",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Manifest general;
    std::string general_err;
    try {
      fromJsonValue(parseFirstJson(text), general, "manifest");
    } catch (const std::exception& err) {
      general_err = err.what();
    }
    Manifest own;
    std::string own_err;
    try {
      own = decodeManifest(text);
    } catch (const std::exception& err) {
      own_err = err.what();
    }
    EXPECT_EQ(own_err, general_err);
    EXPECT_EQ(own, general);
  }
}

}  // namespace
}  // namespace zorv::snapshot
