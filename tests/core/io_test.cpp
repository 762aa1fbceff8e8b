#include "core/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/crypto.h"
#include "core/error.h"
#include "support/temp_env.h"

namespace zorv {
namespace {

// Hands out at most piece bytes per read, and fails once fail_at bytes
// were read when fail_at is not negative.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, std::size_t piece, long long fail_at = -1)
      : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (fail_at_ >= 0 && at_ >= static_cast<std::size_t>(fail_at_)) throw Error("disk went away");
    std::size_t k = std::min({n, piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_;
  long long fail_at_;
  std::size_t at_ = 0;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  return s;
}

// The digest covers every byte once and in order, whatever the stream's
// pieces and however they meet the blocks read ahead, up to the limit.
TEST(StreamDigestTest, HashesEveryByteInOrderUpToTheLimit) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string data = pattern(9 * kMiB + 7);
  struct Case {
    std::size_t size;
    std::size_t piece;
    long long limit;
  } cases[] = {
      {0, 1, -1},
      {1, 1, -1},
      {4 * kMiB - 1, 3 * kMiB + 1, -1},
      {4 * kMiB, 4 * kMiB, -1},
      {4 * kMiB + 1, 65536, -1},
      {9 * kMiB + 7, 1000003, -1},
      {9 * kMiB + 7, 9 * kMiB + 7, 0},
      {9 * kMiB + 7, 777, 5},
      {9 * kMiB + 7, 3 * kMiB, 8 * kMiB + 1},
      {9 * kMiB + 7, 3 * kMiB, 9 * kMiB + 6},
      {9 * kMiB + 7, 3 * kMiB, 9 * kMiB + 8},
  };
  for (const auto& c : cases) {
    PieceReader in(data.substr(0, c.size), c.piece);
    StreamDigest got = sha256(in, c.limit);
    const std::size_t want = c.limit < 0 ? c.size : std::min(c.size, static_cast<std::size_t>(c.limit));
    EXPECT_EQ(got.size, static_cast<std::int64_t>(want)) << c.size << " limit " << c.limit;
    EXPECT_EQ(got.sha256, sha256Hex(std::string_view(data).substr(0, want))) << c.size << " limit " << c.limit;
  }
}

// A failure of the stream, also one met while reading ahead, is the
// digest's failure.
TEST(StreamDigestTest, StreamFailureIsThrown) {
  for (long long fail_at : {0LL, 100LL, 6LL << 20}) {
    PieceReader in(pattern(9 << 20), 1 << 20, fail_at);
    EXPECT_EQ(testing::message([&] { sha256(in); }), "disk went away") << fail_at;
  }
}

// Every byte up to the limit, in order, however the pieces and the
// announced length meet the limit; a stream that ends early ends the read.
TEST(ReadUpToTest, ReadsToTheEndOrTheLimit) {
  const std::string data = pattern(300000);
  struct Case {
    std::size_t size, piece, limit, expect;
  } cases[] = {
      {0, 1, 10, kReadUpToStart},         {5, 1, 0, kReadUpToStart},          {5, 2, 10, kReadUpToStart},
      {300000, 7001, 300001, 0},          {300000, 65536, 300000, 300000},    {300000, 300000, 200000, 300000},
      {300000, 4096, 299999, 100},        {300000, 1 << 20, 1 << 20, 1 << 30}, {100, 3, 50, 49},
  };
  for (const auto& c : cases) {
    PieceReader in(data.substr(0, c.size), c.piece);
    EXPECT_EQ(readUpTo(in, c.limit, c.expect), data.substr(0, std::min(c.size, c.limit)))
        << c.size << " limit " << c.limit << " expect " << c.expect;
  }
  PieceReader failing(pattern(1000), 100, 300);
  EXPECT_EQ(testing::message([&] { readUpTo(failing, 1000); }), "disk went away");
}

}  // namespace
}  // namespace zorv
