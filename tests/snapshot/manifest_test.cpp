#include "snapshot/manifest.h"

#include <gtest/gtest.h>

namespace zorv::snapshot {
namespace {

TEST(ManifestTest, EncodesKeysInOrderWithOmissions) {
  Manifest m;
  m.Version = 2;
  m.SnapshotID = "AAAAAAAAAAAAAAAAAAAAAAAA";
  m.Full = true;
  m.CreatedAt = Time::from_unix(1700000000, 120000000);
  EXPECT_EQ(EncodeManifest(m),
            R"({"version":2,"snapshot_id":"AAAAAAAAAAAAAAAAAAAAAAAA","full":true,"tracked_files":0,)"
            R"("untracked_files":0,"explicit_files":0,"created_at":"2023-11-14T22:13:20.12Z","entries":[],)"
            R"("changes":null})");

  Entry file{"bin/run", "file", 3, std::string(64, 'a'), true, ""};
  Entry link{"cur", "symlink", 7, std::string(64, 'b'), false, "bin/run"};
  m.BaseSnapshotID = "base";
  m.Full = false;
  m.TrackedOnly = true;
  m.TrackedFiles = 1;
  m.ExplicitFiles = 1;
  m.CreatedAt = Time::from_unix(1700000000, 1);
  m.Entries = {file, link};
  m.Changes = {link};
  m.Removals = {"gone"};
  const std::string a64(64, 'a'), b64(64, 'b');
  EXPECT_EQ(EncodeManifest(m),
            R"({"version":2,"snapshot_id":"AAAAAAAAAAAAAAAAAAAAAAAA","base_snapshot_id":"base","full":false,)"
            R"("tracked_only":true,"tracked_files":1,"untracked_files":0,"explicit_files":1,)"
            R"("created_at":"2023-11-14T22:13:20.000000001Z","entries":[)"
            R"({"path":"bin/run","type":"file","size":3,"sha256":")" + a64 + R"(","executable":true},)"
            R"({"path":"cur","type":"symlink","size":7,"sha256":")" + b64 + R"(","link_target":"bin/run"}],)"
            R"("changes":[{"path":"cur","type":"symlink","size":7,"sha256":")" + b64 +
            R"(","link_target":"bin/run"}],"removals":["gone"]})");

  EXPECT_EQ(DecodeManifest(EncodeManifest(m)), m);
}

TEST(ManifestTest, DecodesLeniently) {
  auto m = DecodeManifest(
      R"({"version":2,"snapshot_id":"x","full":true,"future":{"a":1},"created_at":"2024-01-02T03:04:05Z",)"
      R"("entries":[{"path":"a","type":"file","size":1,"sha256":"s","extra":1}],"changes":null} trailing)");
  EXPECT_EQ(m.SnapshotID, "x");
  ASSERT_EQ(m.Entries.size(), 1u);
  EXPECT_EQ(m.Entries[0].Path, "a");
  EXPECT_TRUE(m.Changes.empty());
  EXPECT_EQ(m.CreatedAt, Time::from_unix(1704164645));

  EXPECT_THROW(DecodeManifest(R"({"version":"2"})"), Error);
  EXPECT_THROW(DecodeManifest(R"({"entries":[{"size":-1.5}]})"), Error);
  EXPECT_THROW(DecodeManifest("not json"), Error);
}

}  // namespace
}  // namespace zorv::snapshot
