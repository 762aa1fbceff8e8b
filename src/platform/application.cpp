#include "platform/application.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/fs.h"
#include "core/reaper.h"

namespace zorv::platform {

namespace {

// Owner permissions as stored; group and others may read and run, never write.
constexpr mode_t kUnpackedPermMask = 0755;

std::string readLink(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw errnoError("readlink", path);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// What the system appends to the path of a running program whose file was
// removed or replaced.
constexpr std::string_view kDeletedMark = " (deleted)";

bool executableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string runningExecutable() { return readLink("/proc/self/exe"); }

std::string startableProgram(const std::string& fallback) {
  std::string path = runningExecutable();
  struct stat running {};
  struct stat named {};
  // A file whose own name ends with the mark is still the running one.
  if (::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
      running.st_dev == named.st_dev && running.st_ino == named.st_ino) {
    return path;
  }
  std::string_view original = path;
  if (original.ends_with(kDeletedMark)) original.remove_suffix(kDeletedMark.size());
  if (executableFile(std::string(original))) return std::string(original);
  if (executableFile(fallback)) return fallback;
  throw Error("the zorv program " + std::string(original) + " was removed while it ran");
}

std::string processPath(pid_t pid) {
  try {
    return readLink("/proc/" + std::to_string(pid) + "/exe");
  } catch (...) {
    auto err = std::current_exception();
    if (::kill(pid, 0) != 0 && errno == ESRCH) throw ProcessGone(pid);
    throw wrap("read identity of process " + std::to_string(pid), err);
  }
}

std::vector<ProcessEntry> listProcesses() {
  auto close_dir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir("/proc"), close_dir);
  if (!dir) throw errnoError("open", "/proc");
  std::vector<ProcessEntry> out;
  while (struct dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    try {
      out.push_back({static_cast<pid_t>(pid), processPath(static_cast<pid_t>(pid))});
    } catch (const std::exception&) {
      // Gone since the listing, or not ours to read.
    }
  }
  return out;
}

void unpackZip(const std::string& archive, const std::string& dir) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  auto fail = [&](struct archive* a) {
    const char* msg = a ? archive_error_string(a) : nullptr;
    return Error("unpack " + archive + ": " + (msg ? msg : "out of memory"));
  };
  if (!in || !out) throw fail(nullptr);
  archive_read_support_format_zip_seekable(in.get());
  // Names are written below dir (which makes them absolute); ".." and
  // writing through links are refused.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) throw fail(in.get());
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw fail(in.get());
    const char* name = archive_entry_pathname(entry);
    archive_entry_set_pathname(entry, (dir + "/" + (name ? name : "")).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kUnpackedPermMask);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) throw fail(out.get());
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) throw fail(out.get());
      }
      if (rc != ARCHIVE_EOF) throw fail(in.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) throw fail(out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) throw fail(out.get());
}

void openApplication(const std::string& executable) {
  SpawnOptions opts;
  opts.argv = {executable};
  opts.dir = std::string("/");  // not the literal: GCC 12 reports a false -Wrestrict for it
  opts.new_session = true;
  // Reaped at its end, so that it does not linger as a zombie of ours.
  spawnDetached(opts);
}

}  // namespace zorv::platform
