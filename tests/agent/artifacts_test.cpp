#include "agent/artifacts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/files.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "screencap/screencap.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::agent {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempDir;
using zorv::testing::writeFile;

// meta.json as the store writes it, with a chosen id, name and expiry.
void placeArtifact(const std::string& store, const std::string& dir, const std::string& id, const std::string& name,
                   const std::string& expires) {
  writeFile(store + "/" + dir + "/screenshot.png", "png");
  Json meta = {{"id", id}, {"name", name}, {"size", 3}, {"sha256", sha256Hex("png")},
               {"created_at", "2026-01-01T00:00:00Z"}};
  if (!expires.empty()) meta["expires_at"] = expires;
  writeFile(store + "/" + dir + "/meta.json", meta.dump());
}

TEST(ArtifactStore, OpeningPrunesExpiredBrokenPushAndDownloadLeftovers) {
  TempDir dir;
  const std::string store = dir / "artifacts";
  const std::string live = "artifact_AAAAAAAAAAAAAAAA", old = "artifact_BBBBBBBBBBBBBBBB",
                    forever = "artifact_CCCCCCCCCCCCCCCC";
  placeArtifact(store, live, live, "screenshot.png", "2999-01-01T00:00:00Z");
  placeArtifact(store, old, old, "screenshot.png", "2001-01-01T00:00:00Z");
  placeArtifact(store, forever, forever, "screenshot.png", "");
  writeFile(store + "/broken/meta.json", "{not json");
  writeFile(store + "/no-meta/data", "x");
  writeFile(store + "/push-abc123/file.txt", "pushed");
  writeFile(store + "/plain-file", "x");
  writeFile(store + "/zorv-download-1a2b.tar.gz", "partial");
  writeFile(store + "/zorv-download-1a2b.tar.gz.keep", "x");

  auto s = ArtifactStore::newArtifactStoreAt(store, Logger::discard());
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(store + "/" + live));
  EXPECT_FALSE(fs::exists(store + "/" + old));
  EXPECT_TRUE(fs::exists(store + "/" + forever)) << "no expiry: never pruned";
  EXPECT_FALSE(fs::exists(store + "/broken"));
  EXPECT_TRUE(fs::exists(store + "/no-meta"));
  EXPECT_FALSE(fs::exists(store + "/push-abc123"));
  EXPECT_TRUE(fs::exists(store + "/plain-file"));
  EXPECT_FALSE(fs::exists(store + "/zorv-download-1a2b.tar.gz")) << "a killed run's partial download";
  EXPECT_TRUE(fs::exists(store + "/zorv-download-1a2b.tar.gz.keep"));

  auto opened = s->open(forever);
  EXPECT_EQ(opened.meta.name, "screenshot.png");
  EXPECT_TRUE(opened.meta.expires_at.isZero());
}

TEST(ArtifactStore, OpenTakesOnlyExactIdsAndNamesInsideTheArtifact) {
  TempDir dir;
  const std::string store = dir / "artifacts";
  auto s = ArtifactStore::newArtifactStoreAt(store, Logger::discard());
  const std::string other = "artifact_OOOOOOOOOOOOOOOO";
  placeArtifact(store, other, "artifact_XXXXXXXXXXXXXXXX", "screenshot.png", "");
  const std::string dots = "artifact_DDDDDDDDDDDDDDDD";
  placeArtifact(store, dots, dots, "..", "");
  const std::string nested = "artifact_NNNNNNNNNNNNNNNN";
  placeArtifact(store, nested, nested, "../" + other + "/screenshot.png", "");
  const std::string empty = "artifact_EEEEEEEEEEEEEEEE";
  placeArtifact(store, empty, empty, "", "");
  const std::string expired = "artifact_PPPPPPPPPPPPPPPP";
  placeArtifact(store, expired, expired, "screenshot.png", "2001-01-01T00:00:00Z");
  // meta.json at the store's own top: "." must never reach it (or remove it all).
  writeFile(store + "/meta.json", R"({"id":".","name":"x","expires_at":"2001-01-01T00:00:00Z"})");

  const std::string exact = "temporary artifact ID must be an exact ID";
  const std::string invalid = "temporary artifact metadata is invalid";
  struct Case {
    std::string id, error;
  };
  const Case cases[] = {
      {"", exact},
      {"   ", exact},
      {".", exact},
      {"..", exact},
      {"a/b", exact},
      {"a\\b", exact},
      {"artifact_short", exact},
      {"artifact_AAAAAAAAAAAAAAAA/", exact},
      {"artifact_AAAAAAAAAAAAAA.A", exact},
      {"artifact_MMMMMMMMMMMMMMMM", "temporary artifact \"artifact_MMMMMMMMMMMMMMMM\" was not found"},
      {other, invalid},
      {dots, invalid},
      {nested, invalid},
      {empty, invalid},
      {expired, "temporary artifact \"" + expired + "\" has expired"},
      {expired, "temporary artifact \"" + expired + "\" was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(zorv::testing::message([&] { s->open(c.id); }), c.error);
  }
  EXPECT_TRUE(fs::exists(store + "/meta.json"));
  EXPECT_TRUE(fs::exists(store + "/" + other + "/screenshot.png"));
  EXPECT_TRUE(fs::exists(store + "/" + dots)) << "invalid metadata stays until the next start";
}

TEST(ArtifactStore, DescribesUpToTheRetrievalLimitAndRewinds) {
  TempDir dir;
  const std::string path = dir / "big";
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), kRetrievalLimit), 0);
  auto meta = describeFile(path);
  EXPECT_EQ(meta.name, "big");
  EXPECT_EQ(meta.size, kRetrievalLimit);
  ASSERT_EQ(::truncate(path.c_str(), kRetrievalLimit + 1), 0);
  EXPECT_EQ(zorv::testing::message([&] { describeFile(path); }), "file exceeds the 268435456 byte retrieval limit");

  writeFile(dir / "small", "abc");
  FileReader file(dir / "small");
  auto small = describeOpenFile(file, "small");
  EXPECT_EQ(small.sha256, sha256Hex("abc"));
  char buf[8];
  EXPECT_EQ(file.read(buf, sizeof buf), 3u) << "read again from the first byte";
}

TEST(ArtifactStore, CaptureLeavesAnArtifactOrNothing) {
  TempDir dir;
  auto s = ArtifactStore::newArtifactStoreAt(dir / "artifacts", Logger::discard());
  std::string fake = zorv::testing::writeScript(dir / "screencapture", "printf 'image' > \"$2\"");
  screencap::setBackend(screencap::macOsBackend(fake));
  auto meta = s->captureScreen(0, "");
  EXPECT_TRUE(isArtifactID(meta.id)) << meta.id;
  EXPECT_EQ(meta.name, "screenshot.png");
  EXPECT_EQ(meta.size, 5);
  EXPECT_EQ(meta.expires_at - meta.created_at, kArtifactLifetime);
  Json written = parseJson(zorv::readFile(dir / ("artifacts/" + meta.id + "/meta.json")));
  EXPECT_FALSE(written.contains("path"));
  auto opened = s->open(meta.id);
  EXPECT_EQ(opened.meta, meta);

  EXPECT_EQ(zorv::testing::message([&] { s->captureScreen(1, ""); }),
            "selecting a non-default display is currently supported only on Windows");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "artifacts")) ++entries;
  EXPECT_EQ(entries, 1u) << "a failed capture leaves no directory";
  screencap::setBackend(nullptr);
}

TEST(ExactFiles, MachineAndWorkspacePaths) {
  TempDir dir;
  const std::string home = dir / "home", ws = dir / "ws";
  writeFile(home + "/notes.txt", "notes");
  writeFile(ws + "/inside.txt", "inside");
  writeFile(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", ws + "/escape.txt");
  fs::create_symlink(ws + "/inside.txt", ws + "/alias.txt");

  EXPECT_EQ(secureMachineFile(home, " notes.txt ").meta.name, "notes.txt");
  EXPECT_EQ(secureMachineFile(home, dir / "home/../outside.txt").meta.size, 7) << "absolute paths reach the machine";
  EXPECT_EQ(secureWorkspaceFile(ws, "alias.txt").meta.name, "inside.txt");
  EXPECT_EQ(zorv::testing::message([&] { secureWorkspaceFile(ws, "escape.txt"); }),
            "requested file escapes the workspace");
  EXPECT_EQ(zorv::testing::message([&] {
              secureWorkspaceFile(ws, dir / "outside.txt");
            }).rfind("invalid exact file path: ", 0),
            0u);
  EXPECT_EQ(zorv::testing::message([&] { secureWorkspaceFile(ws, "a:b.txt"); }).rfind("invalid exact file path: ", 0),
            0u);
  ASSERT_EQ(::mkfifo((home + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(zorv::testing::message([&] { secureMachineFile(home, "pipe"); }),
            "requested path must be one regular file; directories are not allowed");
}

}  // namespace
}  // namespace zorv::agent
