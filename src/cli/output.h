// The standard streams shared by all commands: the compact JSON writer, the
// text table layout, the bounded input reader and the logger built from the
// global log flags.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/io.h"
#include "core/json.h"
#include "core/log.h"

namespace zorv::cli {

// Table layout: minimum cell width, tab width, padding, padding character.
inline constexpr std::size_t kTableMinWidth = 0;
inline constexpr std::size_t kTableTabWidth = 4;
inline constexpr std::size_t kTablePadding = 2;
inline constexpr char kTablePadChar = ' ';

// Reads the input to its end, but at most limit + 1 bytes, so that a caller
// sees an input over its limit without holding all of it. Throws Error
// "read stdin: input/output error".
std::string readInputBounded(std::istream& in, std::size_t limit);

// Standard input as a Reader. Throws Error "read standard input:
// input/output error".
class IstreamReader : public Reader {
 public:
  explicit IstreamReader(std::istream& in) : in_(in) {}
  std::size_t read(char* buf, std::size_t n) override;

 private:
  std::istream& in_;
};

// Flushes what was written. Throws Error "write output: stream failed" when
// the stream failed.
void flushOutput(std::ostream& out);
// Writes line and a newline, then flushes. Throws as flushOutput.
void writeLine(std::ostream& out, std::string_view line);

// Writes one value as compact JSON ("<", ">" and "&" as they are) and a
// newline. Objects keep their member order: records declare theirs, and
// callers building a map insert its keys in ascending order (std::map does).
// Throws Error "write output: ..." when the stream fails.
void writeJSONValue(std::ostream& out, const Json& value);

// The same with every object's keys in ascending order at every level, for
// values that are passed on as they came (a relay's reply).
void writeSortedJSONValue(std::ostream& out, const Json& value);

// The same with "<", ">" and "&" inside strings written as \u003c, \u003e
// and \u0026, for output that may be pasted into HTML or Markdown tooling.
void writeHTMLSafeJSONValue(std::ostream& out, const Json& value);

// Writes a value two-space indented, object keys sorted at every level and
// "<", ">" and "&" escaped, and a newline. Throws as writeJSONValue.
void writeIndentedSortedJSON(std::ostream& out, const Json& value);

template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Json>)
void writeJSONValue(std::ostream& out, const T& value) {
  writeJSONValue(out, toJsonValue(value));
}

// Aligns tab-separated cells into columns, as an elastic tab stop writer:
// text is collected until flush(); a column block is a run of consecutive
// lines that have a cell in that column, sized to its widest cell plus the
// padding; the last cell of each line is not aligned. Widths count UTF-8
// characters.
class TableWriter {
 public:
  explicit TableWriter(std::ostream& out, std::size_t min_width = kTableMinWidth,
                       std::size_t tab_width = kTableTabWidth, std::size_t padding = kTablePadding,
                       char pad_char = kTablePadChar);

  // Appends text ("\t" ends a cell, "\n" a line).
  TableWriter& write(std::string_view text);
  // Appends one line of cells.
  TableWriter& row(const std::vector<std::string>& cells);
  // Lays out and writes everything collected so far. Throws Error
  // "write output: ..." when the stream fails.
  void flush();

 private:
  std::ostream& out_;
  std::size_t min_width_;
  std::size_t tab_width_;
  std::size_t padding_;
  char pad_char_;
  std::string buffer_;
};

// A logger on `out` from the global log level and format: the level is
// checked first ("invalid log level <quoted name>"), then the format ("invalid log
// format <quoted name>"), both in any letter case.
Logger newLogger(std::ostream& out, const GlobalOptions& global);

}  // namespace zorv::cli
