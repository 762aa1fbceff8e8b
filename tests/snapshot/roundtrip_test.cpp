#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "snapshot/apply_fixture.h"
#include "snapshot/apply.h"
#include "snapshot/build.h"
#include "support/testrepo.h"

namespace zorv::snapshot {
namespace {

using namespace zorv::snapshot::testing;

TreeImage workTree(const std::string& root) {
  TreeImage image = captureTree(root);
  std::erase_if(image, [](const auto& kv) { return kv.first == ".git" || kv.first.rfind(".git/", 0) == 0; });
  return image;
}

ApplyResult applyFile(const std::string& archive, const std::string& dest, const std::string& state) {
  std::ifstream in(archive, std::ios::binary);
  return snapshot::apply(in, ApplyOptions{dest, state, ""});
}

TEST(SnapshotRoundTripTest, FullDeltaDriftAndFullAgain) {
  TestRepo repo;
  repo.write("README.md", "hello\n");
  repo.write("src/main.c", "int main(void) { return 0; }\n");
  repo.write("src/util/helper.c", "void helper(void) {}\n");
  repo.write("bin/run.sh", "#!/bin/sh\necho run\n", 0755);
  repo.write("docs/\xc3\x9cnicode.txt", "unicode\n");
  repo.write("deep/" + std::string(120, 'd') + "/" + std::string(150, 'f'), "long path\n");
  repo.symlink("latest", "src/main.c");
  repo.git("add -A");
  repo.commit();
  repo.write("notes.txt", "untracked\n");

  TempDir out, client;
  const std::string dest = client / "workspaces/repo";
  const std::string state = client / "state/repo.json";

  BuildResult full = buildWithOptions(repo.root(), out / "1", {});
  ApplyResult r = applyFile(full.path, dest, state);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.snapshot_id, full.snapshot_id);
  EXPECT_EQ(r.total_files, static_cast<int>(full.manifest.entries.size()));
  EXPECT_EQ(workTree(dest), workTree(repo.root()));

  // Delta: one file edited, one removed (its directory goes too), one added.
  repo.write("src/main.c", "int main(void) { return 1; }\n");
  std::filesystem::remove_all(repo.path("src/util"));
  repo.write("src/new.c", "new\n");
  repo.git("add -A");
  repo.commit();
  BuildResult delta = buildDeltaWithOptions(repo.root(), out / "2", full.manifest, {});
  r = applyFile(delta.path, dest, state);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(workTree(dest), workTree(repo.root()));

  // Drift on the child: the next delta is refused and asks for a full one.
  snapshot::testing::writeFile(dest + "/README.md", "edited on the child\n");
  repo.write("src/new.c", "newer\n");
  repo.git("add -A");
  repo.commit();
  BuildResult next = buildDeltaWithOptions(repo.root(), out / "3", delta.manifest, {});
  try {
    applyFile(next.path, dest, state);
    FAIL() << "delta applied over drift";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is<ErrFullSnapshotRequired>(e)) << e.what();
    EXPECT_EQ(std::string(e.what()),
              "delta cannot be applied safely; full snapshot required: managed path \"README.md\" drifted on the "
              "child");
  }

  BuildResult again = buildWithOptions(repo.root(), out / "4", {});
  r = applyFile(again.path, dest, state);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(workTree(dest), workTree(repo.root()));
}

}  // namespace
}  // namespace zorv::snapshot
