#include "support/testrepo.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/fs.h"

namespace zorv::snapshot::testing {

void pinGitEnvironment() {
  static TempDir home_dir;  // removed when the test process exits
  ::setenv("HOME", home_dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_dir.path() + "/.config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "Zorv Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Zorv Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
  ::setenv("GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z", 1);
  ::setenv("GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z", 1);
}

std::string sh(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && " + command;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << full;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << full;
  return out;
}

TestRepo::TestRepo() {
  pinGitEnvironment();
  sh(root(), "git -c init.defaultBranch=main init -q . && git config core.symlinks true");
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

void TestRepo::write(const std::string& rel, const std::string& content, mode_t mode) const {
  writeFile(path(rel), content, mode);
}

void TestRepo::symlink(const std::string& rel, const std::string& target) const {
  std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
  std::filesystem::remove(path(rel));
  std::filesystem::create_symlink(target, path(rel));
}

void TestRepo::commit() const { git("add -A && git commit -q -m snapshot"); }

namespace {

std::uint64_t octal(const char* p, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < n && p[i]; ++i) {
    if (p[i] >= '0' && p[i] <= '7') v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
  }
  return v;
}

std::string field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(p, len);
}

std::map<std::string, std::string> parsePax(const std::string& data) {
  std::map<std::string, std::string> out;
  for (size_t pos = 0; pos < data.size();) {
    size_t space = data.find(' ', pos);
    size_t len = std::stoul(data.substr(pos, space - pos));
    std::string rec = data.substr(space + 1, len - (space + 1 - pos) - 1);
    size_t eq = rec.find('=');
    out[rec.substr(0, eq)] = rec.substr(eq + 1);
    pos += len;
  }
  return out;
}

}  // namespace

RawArchive readRawArchive(const std::string& path) {
  RawArchive ra;
  std::string bytes = readFile(path);
  ra.gzip_header = bytes.substr(0, 10);

  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) ra.tar.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
  }
  archive_read_free(a);

  const std::string& t = ra.tar;
  EXPECT_EQ(t.size() % 512, 0u);
  std::map<std::string, std::string> pax;
  size_t pos = 0;
  while (pos + 512 <= t.size()) {
    const char* h = t.data() + pos;
    if (std::string(h, 512) == std::string(512, '\0')) break;
    RawMember m;
    m.name = field(h, 100);
    m.mode = static_cast<std::uint32_t>(octal(h + 100, 8));
    m.uid = octal(h + 108, 8);
    m.gid = octal(h + 116, 8);
    m.size = octal(h + 124, 12);
    m.mtime = octal(h + 136, 12);
    m.type = h[156];
    m.linkname = field(h + 157, 100);
    m.magic = std::string(h + 257, 6);
    m.version = std::string(h + 263, 2);
    m.uname = field(h + 265, 32);
    m.gname = field(h + 297, 32);
    std::string prefix = field(h + 345, 155);
    if (!prefix.empty()) m.name = prefix + "/" + m.name;
    pos += 512;
    m.content = t.substr(pos, m.size);
    pos += (m.size + 511) / 512 * 512;
    if (m.type == 'x') {
      pax = parsePax(m.content);
      continue;
    }
    m.pax = pax;
    if (pax.count("path")) m.name = pax["path"];
    if (pax.count("linkpath")) m.linkname = pax["linkpath"];
    if (pax.count("size")) m.size = std::stoull(pax["size"]);
    pax.clear();
    ra.members.push_back(std::move(m));
  }
  for (; pos + 512 <= t.size(); pos += 512) {
    if (std::string(t.data() + pos, 512) == std::string(512, '\0')) {
      ++ra.zero_blocks_at_end;
    } else {
      ra.only_zeros_after_members = false;
    }
  }
  return ra;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zorv::snapshot::testing
