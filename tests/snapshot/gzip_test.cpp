#include "snapshot/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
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

std::string compress(const std::string& input, unsigned workers, size_t piece,
                     const DeflateEffort& effort = kSnapshotDeflate, size_t block = kGzipBlockSize) {
  std::string out;
  ParallelGzipWriter w([&](const char* p, size_t n) { out.append(p, n); }, effort, workers, block);
  for (size_t at = 0; at < input.size(); at += piece) w.write(input.data() + at, std::min(piece, input.size() - at));
  return w.finish() + out;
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
std::string singleGzip(const std::string& input) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Reads gz through the reader in pieces of the given size, as a source
// handing over `feed` bytes at a time would.
std::string readBack(const std::string& gz, unsigned workers, size_t feed, bool* parallel = nullptr) {
  size_t at = 0;
  ParallelGzipReader r(
      [&](char* buf, size_t n) {
        size_t k = std::min({n, feed, gz.size() - at});
        std::memcpy(buf, gz.data() + at, k);
        at += k;
        return k;
      },
      workers);
  std::string out;
  char buf[70000];
  for (size_t n; (n = r.read(buf, sizeof buf)) > 0;) out.append(buf, n);
  if (parallel) *parallel = r.parallel();
  return out;
}

TEST(ParallelGzipTest, RoundTripsAndSameBytesForAnyWorkerCount) {
  for (size_t block : {kGzipBlockSize, kGzipSmallBlockSize}) {
    const std::vector<size_t> sizes = {0, 1, 32 * 1024 + 3, block - 1, block, block + 1, 3 * block, 7 * block + 12345};
    for (size_t size : sizes) {
      SCOPED_TRACE("blocks of " + std::to_string(block) + ", size " + std::to_string(size));
      std::string input = sample(size);
      std::string one = compress(input, 1, 1 << 20, kSnapshotDeflate, block);
      EXPECT_EQ(gunzip(one), input);
      // The index names the block size, which our reader follows.
      EXPECT_EQ(readBack(one, 4, 5000), input);
      // mtime 0 and the Unix OS byte: the bytes depend on the content alone;
      // the extra field lists the blocks.
      EXPECT_EQ(one.substr(0, 10), std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03", 10));
      EXPECT_EQ(one.substr(12, 2), "ZB");
      // Worker counts and write sizes that cut the input differently.
      for (auto [workers, piece] : std::vector<std::pair<unsigned, size_t>>{{2, 1000}, {3, block}, {8, 4097}}) {
        SCOPED_TRACE("workers " + std::to_string(workers) + ", writes of " + std::to_string(piece));
        EXPECT_EQ(compress(input, workers, piece, kSnapshotDeflate, block), one);
      }
      if (size >= 3 * block && block == kGzipBlockSize) {
        EXPECT_LE(one.size(), singleGzip(input).size() * 105 / 100);
        // The shorter search holds in every block, not only until a reset.
        EXPECT_NE(one, compress(input, 1, 1 << 20, DeflateEffort{})) << "the snapshot's search was not applied";
      }
    }
  }
}

TEST(ParallelGzipTest, ReaderTakesOurMembersOnAllWorkersAndOthersInSequence) {
  for (size_t size : {size_t{0}, size_t{1}, kGzipBlockSize, 5 * kGzipBlockSize + 777}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string input = sample(size);
    std::string ours = compress(input, 4, 1 << 16);
    for (auto [workers, feed] : std::vector<std::pair<unsigned, size_t>>{{1, 1 << 20}, {8, 3}, {3, 100000}}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", fed " + std::to_string(feed));
      bool parallel = false;
      EXPECT_EQ(readBack(ours, workers, feed, &parallel), input);
      EXPECT_TRUE(parallel);
      std::string zlib_made = singleGzip(input);
      EXPECT_EQ(readBack(zlib_made, workers, feed, &parallel), input);
      EXPECT_FALSE(parallel);
    }
  }
}

TEST(ParallelGzipTest, ReaderRefusesDamagedMembers) {
  const std::string input = sample(3 * kGzipBlockSize + 100);
  const std::string good = compress(input, 2, 1 << 20);
  const size_t header = 10 + 2 + 4 + 5 + 4 * 4;  // fixed part, XLEN, subfield head, format and block size, 4 sizes
  ASSERT_GT(good.size(), header + 100);
  auto flipped = [&](size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    return bad;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"cut in the header", good.substr(0, 7), "unexpected EOF"},
      {"cut in the index", good.substr(0, 20), "unexpected EOF"},
      {"cut in a block", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"not gzip", "plain text, not an archive", "invalid gzip header"},
      {"damaged block", flipped(header + 200), "invalid compressed data"},
      {"damaged checksum", flipped(good.size() - 6), "gzip checksum does not match"},
      {"damaged size", flipped(good.size() - 2), "gzip checksum does not match"},
      // The first block said to be one byte longer takes the second's first byte.
      {"index off by one", [&] {
         std::string bad = good;
         bad[header - 16] = static_cast<char>(bad[header - 16] + 1);
         return bad;
       }(), "invalid compressed data"},
      {"block size zero", [&] {
         std::string bad = good;
         bad.replace(17, 4, std::string(4, '\0'));
         return bad;
       }(), "invalid gzip block index"},
  };
  for (const auto& c : cases) {
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(c.name + ", workers " + std::to_string(workers));
      std::string failure;
      try {
        readBack(c.bytes, workers, 4096);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, c.message);
    }
  }
  // A source that fails ends the read with its failure.
  ParallelGzipReader r([](char*, size_t) -> size_t { throw std::runtime_error("connection reset"); }, 4);
  char buf[16];
  EXPECT_THROW(r.read(buf, sizeof buf), std::runtime_error);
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
        kSnapshotDeflate, workers);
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
