// Byte streams read in pieces, so large files and transfers never have to be
// held in memory whole.
#pragma once

#include <cstddef>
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
void read_full(Reader& in, char* buf, std::size_t n);

// Reads a stream to its end.
std::string read_all(Reader& in);

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A file opened for reading; read failures are PathError ("read <path>: ...").
class FileReader : public Reader {
 public:
  // Throws PathError when the file cannot be opened.
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  std::size_t read(char* buf, std::size_t n) override;

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace zorv
