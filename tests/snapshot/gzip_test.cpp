#include "snapshot/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

namespace zorv::snapshot {
namespace {

// Text that repeats across block boundaries, with some noise, so that
// back-references into the previous block matter.
std::string sample(size_t size) {
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size);
  const std::string words[] = {"alpha ", "beta ", "gamma(", ");\n", "delta_7 ", "  return "};
  while (out.size() < size) {
    if (rng() % 16 == 0) {
      out += static_cast<char>(rng());
    } else {
      out += words[rng() % std::size(words)];
    }
  }
  out.resize(size);
  return out;
}

std::string compress(const std::string& input, unsigned workers, size_t piece) {
  std::string out;
  ParallelGzipWriter w([&](const char* p, size_t n) { out.append(p, n); }, 6, workers);
  for (size_t at = 0; at < input.size(); at += piece) w.write(input.data() + at, std::min(piece, input.size() - at));
  w.finish();
  return out;
}

// zlib's own gzip reader; throws unless exactly one member ends the input.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  size_t left = z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed: " + std::to_string(rc));
  if (left != 0) throw std::runtime_error("bytes after the gzip member");
  return out;
}

// One-shot gzip -6 of the same input, the size to stay close to.
size_t singleGzipSize(const std::string& input) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  return n;
}

TEST(ParallelGzipTest, RoundTripsAndSameBytesForAnyWorkerCount) {
  constexpr size_t kBlock = kGzipBlockSize;
  const std::vector<size_t> sizes = {0, 1, kGzipDictionarySize + 3, kBlock - 1, kBlock, kBlock + 1,
                                     3 * kBlock, 7 * kBlock + 12345};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string input = sample(size);
    std::string one = compress(input, 1, 1 << 20);
    EXPECT_EQ(gunzip(one), input);
    // mtime 0 and the Unix OS byte: the bytes depend on the content alone.
    EXPECT_EQ(one.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    // Worker counts and write sizes that cut the input differently.
    for (auto [workers, piece] : std::vector<std::pair<unsigned, size_t>>{{2, 1000}, {3, kBlock}, {8, 4097}}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", writes of " + std::to_string(piece));
      EXPECT_EQ(compress(input, workers, piece), one);
    }
    if (size >= 3 * kBlock) {
      EXPECT_LE(one.size(), singleGzipSize(input) * 105 / 100);
    }
  }
}

TEST(ParallelGzipTest, SinkFailureReachesTheWriter) {
  std::string input = sample(20 * kGzipBlockSize);
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    size_t calls = 0;
    ParallelGzipWriter w(
        [&](const char*, size_t) {
          if (++calls == 3) throw std::runtime_error("disk full");
        },
        6, workers);
    EXPECT_THROW(
        {
          w.write(input.data(), input.size());
          w.finish();
        },
        std::runtime_error);
  }
}

}  // namespace
}  // namespace zorv::snapshot
