// Tiny Git repositories in temporary folders, and a raw reader of snapshot
// archives that shows every header field as written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace zorv::snapshot::testing {

using zorv::testing::TempDir;

// Points HOME at a private folder and pins Git's identity and configuration,
// so the machine's own Git settings cannot change what a test sees.
void pinGitEnvironment();

// Runs a shell command in dir; fails the test on a non-zero status. Returns
// standard output.
std::string sh(const std::string& dir, const std::string& command);

// A fresh repository (git init) in its own temporary directory.
class TestRepo {
 public:
  TestRepo();
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return dir_ / rel; }
  // Writes a file (creating parent directories) with the given mode.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  void symlink(const std::string& rel, const std::string& target) const;
  std::string git(const std::string& args) const { return sh(root(), "git " + args); }
  void commit() const;

 private:
  TempDir dir_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// One tar member as stored.
struct RawMember {
  std::string name;  // after PAX records are applied
  char type = 0;
  std::uint32_t mode = 0;
  std::uint64_t uid = 0, gid = 0, size = 0, mtime = 0;
  std::string linkname, uname, gname, magic, version;
  std::string content;
  std::map<std::string, std::string> pax;  // the PAX records that preceded it
};

struct RawArchive {
  std::string gzip_header;  // the first 10 bytes of the file
  std::string tar;          // the whole decompressed tar stream
  std::vector<RawMember> members;
  int zero_blocks_at_end = 0;
  bool only_zeros_after_members = true;
};

// Decompresses a .tar.gz and parses its headers byte by byte.
RawArchive readRawArchive(const std::string& path);

std::vector<std::string> filesIn(const std::string& dir);

}  // namespace zorv::snapshot::testing
