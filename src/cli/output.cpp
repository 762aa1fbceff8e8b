#include "cli/output.h"

#include <algorithm>

#include "core/error.h"
#include "core/text.h"

namespace zorv::cli {

std::string readInputBounded(std::istream& in, std::size_t limit) {
  IstreamReader reader(in);
  try {
    return readUpTo(reader, limit + 1);
  } catch (const std::exception&) {
    throw Error("read stdin: input/output error");
  }
}

std::size_t IstreamReader::read(char* buf, std::size_t n) {
  in_.read(buf, static_cast<std::streamsize>(n));
  if (in_.bad()) throw Error("read standard input: input/output error");
  return static_cast<std::size_t>(in_.gcount());
}

void flushOutput(std::ostream& out) {
  out.flush();
  if (!out) throw Error("write output: stream failed");
}

void writeLine(std::ostream& out, std::string_view line) {
  out << line << '\n';
  flushOutput(out);
}

void writeJSONValue(std::ostream& out, const Json& value) { writeLine(out, dumpJson(value)); }

namespace {

// These characters occur only inside strings in JSON text, so escaping them
// in the finished text escapes exactly the string contents.
void writeHTMLSafeText(std::ostream& out, const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped += c;
    }
  }
  writeLine(out, escaped);
}

}  // namespace

void writeHTMLSafeJSONValue(std::ostream& out, const Json& value) { writeHTMLSafeText(out, dumpJson(value)); }

void writeSortedJSONValue(std::ostream& out, const Json& value) {
  // The unordered form keeps its members sorted by key.
  writeJSONValue(out, Json::parse(nlohmann::json::parse(dumpJson(value)).dump()));
}

void writeIndentedSortedJSON(std::ostream& out, const Json& value) {
  // The unordered form keeps its members sorted by key.
  nlohmann::json sorted = nlohmann::json::parse(dumpJson(value));
  writeHTMLSafeText(out, sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// --- tables -----------------------------------------------------------------

namespace {

std::size_t charWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Cell {
  std::string text;
  std::size_t width = 0;
};
using Line = std::vector<Cell>;

class Layout {
 public:
  Layout(const std::vector<Line>& lines, std::size_t min_width, std::size_t tab_width, std::size_t padding,
         char pad_char)
      : lines_(lines), min_width_(min_width), tab_width_(tab_width), padding_(padding), pad_char_(pad_char) {}

  std::string run() {
    format(0, lines_.size());
    return out_;
  }

 private:
  // Sizes the column after those in widths_ block by block, recursing into
  // the columns to its right, and writes lines whose cells are all placed.
  void format(std::size_t line0, std::size_t line1) {
    std::size_t column = widths_.size();
    for (std::size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) continue;
      writeLines(line0, i);
      line0 = i;
      std::size_t width = min_width_;
      for (; i < line1; ++i) {
        if (column + 1 >= lines_[i].size()) break;
        width = std::max(width, lines_[i][column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
      if (i == line1) break;
    }
    writeLines(line0, line1);
  }

  void writePadding(std::size_t text_width, std::size_t cell_width) {
    if (pad_char_ == '\t') {
      if (tab_width_ == 0) return;
      cell_width = (cell_width + tab_width_ - 1) / tab_width_ * tab_width_;
      std::size_t n = cell_width > text_width ? cell_width - text_width : 0;
      out_.append((n + tab_width_ - 1) / tab_width_, '\t');
      return;
    }
    if (cell_width > text_width) out_.append(cell_width - text_width, pad_char_);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size()) writePadding(line[j].width, widths_[j]);
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  std::size_t min_width_, tab_width_, padding_;
  char pad_char_;
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

TableWriter::TableWriter(std::ostream& out, std::size_t min_width, std::size_t tab_width, std::size_t padding,
                         char pad_char)
    : out_(out), min_width_(min_width), tab_width_(tab_width), padding_(padding), pad_char_(pad_char) {}

TableWriter& TableWriter::write(std::string_view text) {
  buffer_ += text;
  return *this;
}

TableWriter& TableWriter::row(const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) buffer_ += '\t';
    // Cells hold names and titles that peers chose.
    buffer_ += escapeForTerminal(cells[i]);
  }
  buffer_ += '\n';
  return *this;
}

void TableWriter::flush() {
  std::vector<Line> lines;
  Line current;
  std::string cell;
  for (char c : buffer_) {
    if (c == '\t' || c == '\n') {
      current.push_back({cell, charWidth(cell)});
      cell.clear();
      if (c == '\n') {
        lines.push_back(std::move(current));
        current.clear();
      }
    } else {
      cell += c;
    }
  }
  // The unfinished last line keeps only the cells it has text for.
  if (!cell.empty()) current.push_back({cell, charWidth(cell)});
  lines.push_back(std::move(current));
  buffer_.clear();
  out_ << Layout(lines, min_width_, tab_width_, padding_, pad_char_).run();
  flushOutput(out_);
}

// --- logger -----------------------------------------------------------------

Logger newLogger(std::ostream& out, const GlobalOptions& global) {
  LogLevel level = parseLogLevel(global.log_level);
  LogFormat format = parseLogFormat(global.log_format);
  return Logger(out, level, format);
}

}  // namespace zorv::cli
