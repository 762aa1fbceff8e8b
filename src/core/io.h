// Byte streams read in pieces, so large files and transfers never have to be
// held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace zorv {

// The normal end of a stream met where data was required ("EOF").
class EndOfFile : public Error {
 public:
  EndOfFile() : Error("EOF") {}
};
// A stream that ended part-way through a piece of known length.
class UnexpectedEndOfFile : public Error {
 public:
  UnexpectedEndOfFile() : Error("unexpected EOF") {}
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf and returns how many; returns 0 only at the
  // end of the stream. Throws the stream's failure.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// Fills buf with exactly n bytes. Throws EndOfFile when the stream ended
// before the first byte, UnexpectedEndOfFile when it ended later, or the
// stream's own failure.
void readFull(Reader& in, char* buf, std::size_t n);

// Reads a stream to its end.
std::string readAll(Reader& in);

// Room of the first read of readUpTo when no length is announced.
inline constexpr std::size_t kReadUpToStart = 64 * 1024;
// Reads until the stream ends or limit bytes have come, whichever is first;
// callers that must tell a longer stream apart ask for one byte more. The
// buffer starts with room for expect (an announced length) and the read
// that finds the end, and grows as bytes come. Throws the stream's failure.
std::string readUpTo(Reader& in, std::size_t limit, std::size_t expect = kReadUpToStart);

struct StreamDigest {
  std::string sha256;  // lower-case hex
  std::int64_t size = 0;
};
// Hashes a stream to its end, or its first limit bytes when limit is not
// negative; throws the stream's failure. The next block is read while one
// is hashed.
StreamDigest sha256(Reader& in, std::int64_t limit = -1);

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A file open for reading, owned; read failures are PathError
// ("read <path>: ...").
class FileReader : public Reader {
 public:
  FileReader() = default;
  // Opens path with O_RDONLY | O_CLOEXEC plus extra_flags (O_NOFOLLOW,
  // O_NONBLOCK). Throws PathError "open <path>: <reason>".
  explicit FileReader(const std::string& path, int extra_flags = 0);
  // Reads a descriptor opened elsewhere; path names it in errors.
  FileReader(UniqueFd fd, std::string path) : path_(std::move(path)), fd_(std::move(fd)) {}
  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;
  ~FileReader() override;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  std::size_t read(char* buf, std::size_t n) override;
  // Back to the first byte. Throws PathError "seek <path>: <reason>".
  void rewind();

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace zorv
