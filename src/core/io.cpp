#include "core/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "core/crypto.h"
#include "core/fs.h"

namespace zorv {

namespace {

// A block of a digest pass: large enough that a reading thread per block
// costs nothing next to the hashing.
constexpr std::size_t kDigestBlockBytes = 4 << 20;

}  // namespace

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

std::string readUpTo(Reader& in, std::size_t limit, std::size_t expect) {
  // Growing a large body copies it into fresh pages: a known length is read
  // into room made once.
  std::string out(expect < limit ? expect + 1 : limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    if (have == out.size()) out.resize(std::min(limit, std::max(have * 2, kReadUpToStart)));
    std::size_t n = in.read(out.data() + have, out.size() - have);
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

StreamDigest sha256(Reader& in, std::int64_t limit) {
  Sha256 h;
  StreamDigest d;
  std::string bufs[2];
  std::int64_t taken = 0;  // fills run one at a time
  auto fill = [&](std::string& buf) {
    std::size_t want = kDigestBlockBytes;
    if (limit >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(limit - taken, kDigestBlockBytes));
    if (buf.size() < want) buf.resize(want);
    std::size_t got = 0;
    while (got < want) {
      std::size_t k = in.read(buf.data() + got, want - got);
      if (k == 0) break;
      got += k;
    }
    taken += static_cast<std::int64_t>(got);
    return got;
  };
  int cur = 0;
  std::size_t n = fill(bufs[cur]);
  while (n > 0) {
    auto next = std::async(std::launch::async, [&, other = 1 - cur] { return fill(bufs[other]); });
    h.update(bufs[cur].data(), n);
    d.size += static_cast<std::int64_t>(n);
    n = next.get();
    cur = 1 - cur;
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
