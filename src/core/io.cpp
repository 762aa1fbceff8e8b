#include "core/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crypto.h"
#include "core/fs.h"

namespace zorv {

void readFull(Reader& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = in.read(buf + got, n - got);
    if (k == 0) {
      if (got == 0) throw EndOfFile();
      throw UnexpectedEndOfFile();
    }
    got += k;
  }
}

std::string readAll(Reader& in) {
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t k = in.read(buf, sizeof buf);
    if (k == 0) return out;
    out.append(buf, k);
  }
}

StreamDigest sha256(Reader& in) {
  Sha256 h;
  StreamDigest d;
  std::string buf(1 << 16, '\0');
  for (;;) {
    std::size_t n = in.read(buf.data(), buf.size());
    if (n == 0) break;
    h.update(buf.data(), n);
    d.size += static_cast<std::int64_t>(n);
  }
  d.sha256 = h.finishHex();
  return d;
}

std::size_t StringReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

FileReader::FileReader(const std::string& path, int extra_flags) : path_(path) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd_) throw errnoError("open", path);
}

FileReader::~FileReader() = default;

std::size_t FileReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_.get(), buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) throw errnoError("read", path_);
  }
}

void FileReader::rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throw errnoError("seek", path_);
}

}  // namespace zorv
