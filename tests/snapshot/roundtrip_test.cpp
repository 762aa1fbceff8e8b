#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apply_fixture.h"
#include "snapshot/apply.h"
#include "snapshot/build.h"
#include "testrepo.h"

namespace zorv::snapshot {
namespace {

using namespace zorv::snapshot::testing;

TreeImage work_tree(const std::string& root) {
  TreeImage image = capture_tree(root);
  std::erase_if(image, [](const auto& kv) { return kv.first == ".git" || kv.first.rfind(".git/", 0) == 0; });
  return image;
}

ApplyResult apply_file(const std::string& archive, const std::string& dest, const std::string& state) {
  std::ifstream in(archive, std::ios::binary);
  return Apply(in, ApplyOptions{dest, state, ""});
}

TEST(SnapshotRoundTripTest, FullDeltaDriftAndFullAgain) {
  TestRepo repo;
  repo.Write("README.md", "hello\n");
  repo.Write("src/main.c", "int main(void) { return 0; }\n");
  repo.Write("src/util/helper.c", "void helper(void) {}\n");
  repo.Write("bin/run.sh", "#!/bin/sh\necho run\n", 0755);
  repo.Write("docs/\xc3\x9cnicode.txt", "unicode\n");
  repo.Write("deep/" + std::string(120, 'd') + "/" + std::string(150, 'f'), "long path\n");
  repo.Symlink("latest", "src/main.c");
  repo.Git("add -A");
  repo.Commit();
  repo.Write("notes.txt", "untracked\n");

  TempDir out, client;
  const std::string dest = client / "workspaces/repo";
  const std::string state = client / "state/repo.json";

  BuildResult full = BuildWithOptions(repo.root(), out / "1", {});
  ApplyResult r = apply_file(full.Path, dest, state);
  EXPECT_TRUE(r.Full);
  EXPECT_EQ(r.SnapshotID, full.SnapshotID);
  EXPECT_EQ(r.TotalFiles, static_cast<int>(full.Manifest.Entries.size()));
  EXPECT_EQ(work_tree(dest), work_tree(repo.root()));

  // Delta: one file edited, one removed (its directory goes too), one added.
  repo.Write("src/main.c", "int main(void) { return 1; }\n");
  std::filesystem::remove_all(repo.path("src/util"));
  repo.Write("src/new.c", "new\n");
  repo.Git("add -A");
  repo.Commit();
  BuildResult delta = BuildDeltaWithOptions(repo.root(), out / "2", full.Manifest, {});
  r = apply_file(delta.Path, dest, state);
  EXPECT_FALSE(r.Full);
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Removed, 1);
  EXPECT_EQ(work_tree(dest), work_tree(repo.root()));

  // Drift on the child: the next delta is refused and asks for a full one.
  WriteFile(dest + "/README.md", "edited on the child\n");
  repo.Write("src/new.c", "newer\n");
  repo.Git("add -A");
  repo.Commit();
  BuildResult next = BuildDeltaWithOptions(repo.root(), out / "3", delta.Manifest, {});
  try {
    apply_file(next.Path, dest, state);
    FAIL() << "delta applied over drift";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is<ErrFullSnapshotRequired>(e)) << e.what();
    EXPECT_EQ(std::string(e.what()),
              "delta cannot be applied safely; full snapshot required: managed path \"README.md\" drifted on the "
              "child");
  }

  BuildResult again = BuildWithOptions(repo.root(), out / "4", {});
  r = apply_file(again.Path, dest, state);
  EXPECT_TRUE(r.Full);
  EXPECT_EQ(work_tree(dest), work_tree(repo.root()));
}

}  // namespace
}  // namespace zorv::snapshot
