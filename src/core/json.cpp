#include "core/json.h"

#include <sstream>

#include "core/encoding.h"
#include "core/text.h"

namespace zorv {

namespace {
std::string clean(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
}
}  // namespace

Json parse_json(std::string_view text) {
  try {
    return Json::parse(clean(text));
  } catch (const nlohmann::json::parse_error& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
  }
}

Json parse_first_json(std::string_view text) {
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

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json_indented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Json to_json_value(const Bytes& b) { return base64_encode(b.data); }

void throw_decode_error(std::string_view what, std::string_view detail) {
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

void from_json_value(const Json& j, std::string& out, std::string_view what) {
  if (!j.is_string()) throw_decode_error(what, std::string("expected a string, got ") + kind(j));
  out = j.get<std::string>();
}

void from_json_value(const Json& j, bool& out, std::string_view what) {
  if (!j.is_boolean()) throw_decode_error(what, std::string("expected a boolean, got ") + kind(j));
  out = j.get<bool>();
}

void from_json_value(const Json& j, Json& out, std::string_view) { out = j; }

void from_json_value(const Json& j, Time& out, std::string_view what) {
  if (!j.is_string()) throw_decode_error(what, std::string("expected a time string, got ") + kind(j));
  try {
    out = Time::parse_rfc3339(j.get_ref<const std::string&>());
  } catch (const Error& e) {
    throw_decode_error(what, e.what());
  }
}

void from_json_value(const Json& j, Bytes& out, std::string_view what) {
  if (!j.is_string()) throw_decode_error(what, std::string("expected a base64 string, got ") + kind(j));
  try {
    out.data = base64_decode(j.get_ref<const std::string&>());
  } catch (const Error& e) {
    throw_decode_error(what, e.what());
  }
}

void from_json_value(const Json& j, double& out, std::string_view what) {
  if (!j.is_number()) throw_decode_error(what, std::string("expected a number, got ") + kind(j));
  out = j.get<double>();
}

void from_json_integer(const Json& j, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view what) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    std::int64_t v = j.get<std::int64_t>();
    if (v < lo || v > hi) throw_decode_error(what, "number out of range");
    out = v;
    return;
  }
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) throw_decode_error(what, "number out of range");
    out = static_cast<std::int64_t>(v);
    return;
  }
  if (j.is_number_float()) throw_decode_error(what, "expected an integer, got " + j.dump());
  throw_decode_error(what, std::string("expected an integer, got ") + kind(j));
}

void from_json_unsigned(const Json& j, std::uint64_t& out, std::uint64_t hi, std::string_view what) {
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > hi) throw_decode_error(what, "number out of range");
    out = v;
    return;
  }
  if (j.is_number_integer()) throw_decode_error(what, "number out of range");
  if (j.is_number_float()) throw_decode_error(what, "expected an integer, got " + j.dump());
  throw_decode_error(what, std::string("expected an integer, got ") + kind(j));
}

JsonReader::JsonReader(const Json& j, std::string_view record) : record_(record) {
  if (j.is_null()) return;
  if (!j.is_object()) throw_decode_error(record, std::string("expected an object, got ") + kind(j));
  obj_ = &j;
}

}  // namespace zorv
