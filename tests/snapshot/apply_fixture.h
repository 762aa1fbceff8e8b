// Helpers for the apply tests and the fuzz target: snapshot archives made
// with libarchive from a described tree (including members no builder would
// write), and whole-tree captures for before/after comparisons.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/path.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest.h"
#include "support/temp_env.h"

namespace zorv::snapshot::testing {

using zorv::testing::TempDir;

// One tar member as a test wants it, hostile or not.
struct Member {
  std::string name;
  char type = '0';  // tar type byte: '0' file, '1' hard link, '2' symlink, '3'/'4' devices, '5' dir, '6' FIFO
  std::string data = {};
  std::string link = {};  // symlink or hard-link target
  int mode = 0644;
  // A regular file of this many zero bytes instead of data, stored as a
  // hole: a few hundred bytes of archive however large it expands.
  int64_t zeros = 0;
};

// A pax-restricted tar stream, and the same gzip-compressed.
std::string makeTar(const std::vector<Member>& members);
std::string makeArchive(const std::vector<Member>& members);
// Gzip of the given bytes.
std::string gzip(const std::string& bytes);
// A bare ustar header block claiming size bytes of content (none follows).
std::string ustarHeader(const std::string& name, char type, int64_t size);

// A node of a work tree: a file, or a link whose target is content.
struct Node {
  std::string path;
  std::string content;
  bool executable = false;
  bool symlink = false;
};

Entry entryOf(const Node& node);

struct Snapshot {
  Manifest manifest;
  std::vector<Member> members;  // "files/" members, then the manifest
  std::string archive;
};

// A full snapshot of tree (base null) or a delta against base, laid out as
// the builder lays it out.
Snapshot makeSnapshot(std::vector<Node> tree, const Manifest* base = nullptr);
// The manifest member for m.
Member manifestMember(const Manifest& m);

// What a tree holds, for exact comparisons: relative path -> "d 0755",
// "f 0644 <content>" or "l <target>".
using TreeImage = std::map<std::string, std::string>;
TreeImage captureTree(const std::string& root);

void writeTreeFile(const std::string& path, const std::string& content, int mode = 0644);

// The real file system in a process that ends with SIGKILL at a chosen
// move: before the first one with 0, else right after the n-th.
class DyingFileOps : public LocalFileOps {
 public:
  explicit DyingFileOps(int moves) : moves_(moves) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    if (moves_ == 0) die();
    LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (++done_ == moves_) die();
  }
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  static void die() { ::kill(::getpid(), SIGKILL); }
  int moves_;
  int done_ = 0;
};

// The real file system, except that one chosen step fails with EIO.
class FailingFileOps : public FileOps {
 public:
  // Fails the k-th changing operation (1-based); 0 never.
  explicit FailingFileOps(int fail_at) : fail_at_(fail_at) {}
  // Fails the rename that moves something to to_root/to_rel.
  FailingFileOps(std::string to_root, std::string to_rel) : to_root_(std::move(to_root)), to_rel_(std::move(to_rel)) {}

  int steps() const { return steps_; }
  int renames() const { return renames_; }
  bool failed() const { return failed_; }

  NodeInfo lstat(const std::string& root, const std::string& rel) override { return real_.lstat(root, rel); }
  void mkdirAll(const std::string& root, const std::string& rel, uint32_t mode) override {
    step("mkdir", root, rel);
    real_.mkdirAll(root, rel, mode);
  }
  void setDirectoryMode(const std::string& root, const std::string& rel, uint32_t mode) override {
    step("chmod", root, rel);
    real_.setDirectoryMode(root, rel, mode);
  }
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    if (!to_rel_.empty() && to_root == to_root_ && to_rel == to_rel_ && !failed_) {
      failed_ = true;
      throw PathError("rename", to_rel, std::error_code(EIO, std::generic_category()));
    }
    step("rename", from_root, from_rel);
    real_.rename(from_root, from_rel, to_root, to_rel);
    ++renames_;
  }
  void renameNoReplace(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
                       const std::string& to_rel) override {
    step("rename", from_root, from_rel);
    real_.renameNoReplace(from_root, from_rel, to_root, to_rel);
    ++renames_;
  }
  void unlink(const std::string& root, const std::string& rel) override {
    step("remove", root, rel);
    real_.unlink(root, rel);
  }
  void rmdir(const std::string& root, const std::string& rel) override {
    step("remove", root, rel);
    real_.rmdir(root, rel);
  }
  std::vector<std::string> list(const std::string& root, const std::string& rel) override {
    return real_.list(root, rel);
  }
  int create(const std::string& root, const std::string& rel, uint32_t mode) override {
    step("open", root, rel);
    return real_.create(root, rel, mode);
  }
  int openRead(const std::string& root, const std::string& rel) override { return real_.openRead(root, rel); }
  void symlink(const std::string& target, const std::string& root, const std::string& rel) override {
    step("symlink", root, rel);
    real_.symlink(target, root, rel);
  }
  std::string readlink(const std::string& root, const std::string& rel) override { return real_.readlink(root, rel); }
  uint64_t freeBytes(const std::string& root) override { return real_.freeBytes(root); }
  int64_t changeStampNow(const std::string& root) override { return real_.changeStampNow(root); }
  // Reading threads fail nothing.
  std::unique_ptr<FileOps> forThread() override { return std::make_unique<LocalFileOps>(); }

 private:
  void step(const char* op, const std::string& root, const std::string& rel) {
    if (++steps_ == fail_at_) {
      failed_ = true;
      throw PathError(op, joinPath(root, rel), std::error_code(EIO, std::generic_category()));
    }
  }

  LocalFileOps real_;
  int fail_at_ = 0;
  std::string to_root_, to_rel_;
  int steps_ = 0;
  int renames_ = 0;
  bool failed_ = false;
};

}  // namespace zorv::snapshot::testing
