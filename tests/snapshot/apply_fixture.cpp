#include "snapshot/apply_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"

namespace zorv::snapshot::testing {

namespace {

la_ssize_t append(struct archive*, void* data, const void* buf, size_t size) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), size);
  return static_cast<la_ssize_t>(size);
}

void check(struct archive* a, int r) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

mode_t filetype(char type) {
  switch (type) {
    case '2': return AE_IFLNK;
    case '3': return AE_IFCHR;
    case '4': return AE_IFBLK;
    case '5': return AE_IFDIR;
    case '6': return AE_IFIFO;
    default: return AE_IFREG;
  }
}

}  // namespace

std::string makeArchive(const std::vector<Member>& members) { return gzip(makeTar(members)); }

std::string makeTar(const std::vector<Member>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  check(a, archive_write_set_format_pax_restricted(a));
  check(a, archive_write_set_bytes_in_last_block(a, 1));
  check(a, archive_write_open(a, &out, nullptr, append, nullptr));
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, m.name.c_str());
    archive_entry_set_filetype(e, filetype(m.type));
    archive_entry_set_perm(e, m.mode);
    if (m.type == '1') archive_entry_set_hardlink_utf8(e, m.link.c_str());
    if (m.type == '2') archive_entry_set_symlink_utf8(e, m.link.c_str());
    bool has_data = m.type == '0' || m.type == '1';
    if (m.zeros > 0) {
      // One stored zero byte at the end; the reader fills the hole before it.
      archive_entry_set_size(e, m.zeros);
      archive_entry_sparse_add_entry(e, m.zeros - 1, 1);
      check(a, archive_write_header(a, e));
      archive_write_data(a, "", 1);
      archive_entry_free(e);
      continue;
    }
    archive_entry_set_size(e, has_data ? static_cast<la_int64_t>(m.data.size()) : 0);
    check(a, archive_write_header(a, e));
    if (has_data && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

std::string gzip(const std::string& bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  check(a, archive_write_set_format_raw(a));
  check(a, archive_write_add_filter_gzip(a));
  check(a, archive_write_set_bytes_in_last_block(a, 1));
  check(a, archive_write_open(a, &out, nullptr, append, nullptr));
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "raw");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  check(a, archive_write_header(a, e));
  if (!bytes.empty()) archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

std::string ustarHeader(const std::string& name, char type, int64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0600);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

Entry entryOf(const Node& node) {
  Entry e;
  e.path = node.path;
  e.type = node.symlink ? "symlink" : "file";
  e.size = static_cast<int64_t>(node.content.size());
  e.sha256 = sha256Hex(node.content);
  e.executable = !node.symlink && node.executable;
  if (node.symlink) e.link_target = node.content;
  return e;
}

Member manifestMember(const Manifest& m) { return Member{"meta/manifest.json", '0', encodeManifest(m), "", 0600}; }

Snapshot makeSnapshot(std::vector<Node> tree, const Manifest* base) {
  std::sort(tree.begin(), tree.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
  Snapshot s;
  Manifest& m = s.manifest;
  m.version = 2;
  m.snapshot_id = base64urlEncode(randomBytes(18));
  m.full = base == nullptr;
  if (base) m.base_snapshot_id = base->snapshot_id;
  m.tracked_files = static_cast<int64_t>(tree.size());
  m.created_at = Time::now();
  std::map<std::string, Entry> base_entries;
  if (base) {
    for (const auto& e : base->entries) base_entries[e.path] = e;
  }
  for (const auto& node : tree) {
    Entry e = entryOf(node);
    m.entries.push_back(e);
    auto it = base_entries.find(e.path);
    if (!base || it == base_entries.end() || !(it->second == e)) {
      m.changes.push_back(e);
      Member member;
      member.name = "files/" + node.path;
      if (node.symlink) {
        member.type = '2';
        member.link = node.content;
        member.mode = 0777;
      } else {
        member.data = node.content;
        member.mode = node.executable ? 0755 : 0644;
      }
      s.members.push_back(member);
    }
    if (it != base_entries.end()) base_entries.erase(it);
  }
  for (const auto& [path, e] : base_entries) m.removals.push_back(path);
  s.members.push_back(manifestMember(m));
  s.archive = makeArchive(s.members);
  return s;
}

TreeImage captureTree(const std::string& root) {
  TreeImage image;
  namespace fs = std::filesystem;
  if (!fs::exists(fs::symlink_status(root))) return image;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      image[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      image[rel] = std::string("d ") + mode;
    } else if (S_ISREG(st.st_mode)) {
      image[rel] = std::string("f ") + mode + " " + readFile(it->path().string());
    } else {
      image[rel] = std::string("o ") + mode;
    }
  }
  return image;
}

void writeTreeFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace zorv::snapshot::testing
