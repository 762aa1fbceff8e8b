#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "core/encoding.h"
#include "core/text.h"

namespace zorv {

namespace {
std::string clean(std::string_view text) {
  return isValidUtf8(text) ? std::string(text) : toValidUtf8(text);
}
}  // namespace

Json parseJson(std::string_view text) {
  try {
    // Valid text, the usual case, is parsed where it lies, without a copy.
    if (isValidUtf8(text)) return Json::parse(text.begin(), text.end());
    return Json::parse(toValidUtf8(text));
  } catch (const nlohmann::json::parse_error& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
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
    throw Error(std::string("invalid JSON: ") + e.what());
  }
}

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Printable ASCII other than the quote and the backslash: what the
// serializer writes unchanged.
bool needsNoEscape(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) plain &= c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  return plain;
}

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
