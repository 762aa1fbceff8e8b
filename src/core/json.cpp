#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

#include "core/encoding.h"
#include "core/text.h"

namespace zorv {

namespace {

std::string clean(std::string_view text) {
  return isValidUtf8(text) ? std::string(text) : toValidUtf8(text);
}

// Printable ASCII other than the quote and the backslash: what the
// serializer writes unchanged, and what the parser reads unchanged.
// Checked in blocks without a branch a byte, which the compiler turns into
// vector code: forwarded bytes pass here in tens of kilobytes at a time.
bool needsNoEscape(std::string_view s) {
  constexpr std::size_t kBlock = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto escaped = [](unsigned char c) -> unsigned char {
    return (static_cast<unsigned char>(c - 0x20) > 0x5e) | (c == '"') | (c == '\\');
  };
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned char bad = 0;
    for (std::size_t k = 0; k < kBlock; ++k) bad |= escaped(p[i + k]);
    if (bad) return false;
  }
  unsigned char bad = 0;
  for (; i < n; ++i) bad |= escaped(p[i]);
  return !bad;
}

// Shorter string values are cheap enough to lex.
constexpr std::size_t kLongStringBytes = 256;

// A string value that the parse takes from the text: the index of its token
// among all string tokens (keys included) and its characters.
struct Piece {
  std::size_t index;
  std::string_view text;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text with every long plain string value emptied, and those values in
// pieces; empty when there is none. Outside strings a quote can only open a
// string, so wherever the parser gets to, it sees the same tokens here,
// with the same values once the pieces are put back.
std::string shortenLongStrings(std::string_view text, std::vector<Piece>& pieces) {
  std::string out;
  std::size_t copied = 0, index = 0, at = 0;
  const char* base = text.data();
  const std::size_t size = text.size();
  while (at < size) {
    const void* open_at = std::memchr(base + at, '"', size - at);
    if (!open_at) break;
    const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(open_at) - base);
    const void* close_at = std::memchr(base + open + 1, '"', size - open - 1);
    if (!close_at) break;  // unterminated: the parser fails on its own
    std::size_t close = static_cast<std::size_t>(static_cast<const char*>(close_at) - base);
    std::string_view body = text.substr(open + 1, close - open - 1);
    const bool escaped = body.find('\\') != std::string_view::npos;
    if (escaped) {
      // The quote found may be escaped: walk this string.
      close = open + 1;
      while (close < size && base[close] != '"') close += base[close] == '\\' ? 2 : 1;
      if (close >= size) break;
    }
    std::size_t next = close + 1;
    while (next < size && isJsonSpace(base[next])) ++next;
    const bool is_key = next < size && base[next] == ':';
    if (!escaped && !is_key && body.size() >= kLongStringBytes && needsNoEscape(body)) {
      out.append(base + copied, open + 1 - copied);
      copied = close;
      pieces.push_back({index, body});
    }
    ++index;
    at = close + 1;
  }
  if (pieces.empty()) return {};
  out.append(base + copied, size - copied);
  return out;
}

// Passes the parser's events on, with each emptied string value given back
// its characters.
class Restore final : public nlohmann::json_sax<Json> {
 public:
  Restore(nlohmann::json_sax<Json>& sax, const std::vector<Piece>& pieces) : sax_(sax), pieces_(pieces) {}

  bool null() override { return sax_.null(); }
  bool boolean(bool v) override { return sax_.boolean(v); }
  bool number_integer(number_integer_t v) override { return sax_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return sax_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return sax_.number_float(v, s); }
  bool string(string_t& v) override {
    if (next_ < pieces_.size() && pieces_[next_].index == strings_) v.assign(pieces_[next_++].text);
    ++strings_;
    return sax_.string(v);
  }
  bool binary(binary_t& v) override { return sax_.binary(v); }
  bool start_object(std::size_t n) override { return sax_.start_object(n); }
  bool key(string_t& k) override {
    ++strings_;
    return sax_.key(k);
  }
  bool end_object() override { return sax_.end_object(); }
  bool start_array(std::size_t n) override { return sax_.start_array(n); }
  bool end_array() override { return sax_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override {
    return sax_.parse_error(at, token, e);
  }

 private:
  nlohmann::json_sax<Json>& sax_;
  const std::vector<Piece>& pieces_;
  std::size_t next_ = 0;     // the next piece to give back
  std::size_t strings_ = 0;  // string tokens seen
};

// The library's tree builder behind the event interface; errors are noted.
class Build final : public nlohmann::json_sax<Json> {
 public:
  explicit Build(Json& out) : dom_(out, false) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return dom_.start_object(n); }
  bool key(string_t& k) override { return dom_.key(k); }
  bool end_object() override { return dom_.end_object(); }
  bool start_array(std::size_t n) override { return dom_.start_array(n); }
  bool end_array() override { return dom_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override {
    return dom_.parse_error(at, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

// Valid UTF-8 only. A failure is met again the library's own way, which
// throws its error with the positions in the text as it is.
Json parseValid(std::string_view text) {
  Json out;
  Build build(out);
  if (saxParse(text, build)) return out;
  return Json::parse(text.begin(), text.end());
}

}  // namespace

bool saxParse(std::string_view text, nlohmann::json_sax<Json>& sax) {
  std::vector<Piece> pieces;
  std::string shortened = shortenLongStrings(text, pieces);
  if (pieces.empty()) return Json::sax_parse(text.begin(), text.end(), &sax);
  Restore restore(sax, pieces);
  return Json::sax_parse(shortened.begin(), shortened.end(), &restore);
}

// Parse errors quote the token being read, which may be most of the input:
// they are cut to an excerpt.
Json parseJson(std::string_view text) {
  try {
    // Valid text, the usual case, is parsed where it lies, without a copy.
    if (isValidUtf8(text)) return parseValid(text);
    return parseValid(toValidUtf8(text));
  } catch (const nlohmann::json::parse_error& e) {
    throw Error("invalid JSON: " + excerpt(e.what()));
  }
}

Json parseFirstJson(std::string_view text) {
  // The stream form stops after the first complete value.
  std::istringstream in(clean(text));
  try {
    Json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::parse_error& e) {
    throw Error("invalid JSON: " + excerpt(e.what()));
  }
}

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

void appendPlainOr(std::string& out, std::string_view s) {
  if (!needsNoEscape(s)) {
    out += dumpJson(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

void appendJson(std::string& out, const Json& j) {
  if (j.is_string()) {
    appendPlainOr(out, j.get_ref<const std::string&>());
    return;
  }
  if (!j.is_object()) {
    out += dumpJson(j);
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ',';
    first = false;
    appendPlainOr(out, it.key());
    out += ':';
    appendJson(out, it.value());
  }
  out += '}';
}

std::string dumpJsonIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

JsonTextWriter::JsonTextWriter(std::string& out, bool indented, int depth)
    : out_(out), indented_(indented), base_(static_cast<size_t>(std::max(depth, 0))) {}

void JsonTextWriter::newline(size_t level) {
  out_ += '\n';
  out_.append(2 * level, ' ');
}

void JsonTextWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (indented_) newline(base_ + counts_.size());
}

JsonTextWriter& JsonTextWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  counts_.push_back(0);
  return *this;
}

JsonTextWriter& JsonTextWriter::close(char bracket) {
  if (counts_.back() > 0 && indented_) newline(base_ + counts_.size() - 1);
  counts_.pop_back();
  out_ += bracket;
  return *this;
}

JsonTextWriter& JsonTextWriter::beginObject() { return open('{'); }
JsonTextWriter& JsonTextWriter::endObject() { return close('}'); }
JsonTextWriter& JsonTextWriter::beginArray() { return open('['); }
JsonTextWriter& JsonTextWriter::endArray() { return close(']'); }

JsonTextWriter& JsonTextWriter::key(std::string_view k) {
  beforeValue();
  quoted(k);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonTextWriter& JsonTextWriter::string(std::string_view s) {
  beforeValue();
  quoted(s);
  return *this;
}

// Nearly every path and digest stands as it is.
void JsonTextWriter::quoted(std::string_view s) { appendPlainOr(out_, s); }

template <typename T>
JsonTextWriter& JsonTextWriter::number(T v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

JsonTextWriter& JsonTextWriter::integer(std::int64_t v) { return number(v); }
JsonTextWriter& JsonTextWriter::unsignedInteger(std::uint64_t v) { return number(v); }

JsonTextWriter& JsonTextWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonTextWriter& JsonTextWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Json toJsonValue(const Bytes& b) { return base64Encode(b.data); }

void throwDecodeError(std::string_view what, std::string_view detail) {
  throw Error(std::string(what) + ": " + std::string(detail));
}

namespace {
const char* kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}
}  // namespace

void fromJsonValue(const Json& j, std::string& out, std::string_view what) {
  if (!j.is_string()) throwDecodeError(what, std::string("expected a string, got ") + kind(j));
  out = j.get<std::string>();
}

void fromJsonValue(const Json& j, bool& out, std::string_view what) {
  if (!j.is_boolean()) throwDecodeError(what, std::string("expected a boolean, got ") + kind(j));
  out = j.get<bool>();
}

void fromJsonValue(const Json& j, Json& out, std::string_view) { out = j; }

void fromJsonValue(const Json& j, Time& out, std::string_view what) {
  if (!j.is_string()) throwDecodeError(what, std::string("expected a time string, got ") + kind(j));
  try {
    out = Time::parseRfc3339(j.get_ref<const std::string&>());
  } catch (const Error& e) {
    throwDecodeError(what, e.what());
  }
}

void fromJsonValue(const Json& j, Bytes& out, std::string_view what) {
  if (!j.is_string()) throwDecodeError(what, std::string("expected a base64 string, got ") + kind(j));
  try {
    out.data = base64Decode(j.get_ref<const std::string&>());
  } catch (const Error& e) {
    throwDecodeError(what, e.what());
  }
}

void fromJsonValue(const Json& j, double& out, std::string_view what) {
  if (!j.is_number()) throwDecodeError(what, std::string("expected a number, got ") + kind(j));
  out = j.get<double>();
}

void fromJsonInteger(const Json& j, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view what) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    std::int64_t v = j.get<std::int64_t>();
    if (v < lo || v > hi) throwDecodeError(what, "number out of range");
    out = v;
    return;
  }
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) throwDecodeError(what, "number out of range");
    out = static_cast<std::int64_t>(v);
    return;
  }
  if (j.is_number_float()) throwDecodeError(what, "expected an integer, got " + j.dump());
  throwDecodeError(what, std::string("expected an integer, got ") + kind(j));
}

void fromJsonUnsigned(const Json& j, std::uint64_t& out, std::uint64_t hi, std::string_view what) {
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > hi) throwDecodeError(what, "number out of range");
    out = v;
    return;
  }
  if (j.is_number_integer()) throwDecodeError(what, "number out of range");
  if (j.is_number_float()) throwDecodeError(what, "expected an integer, got " + j.dump());
  throwDecodeError(what, std::string("expected an integer, got ") + kind(j));
}

JsonReader::JsonReader(const Json& j, std::string_view record) : record_(record) {
  if (j.is_null()) return;
  if (!j.is_object()) throwDecodeError(record, std::string("expected an object, got ") + kind(j));
  obj_ = &j;
}

}  // namespace zorv
