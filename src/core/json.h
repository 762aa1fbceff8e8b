// JSON conventions shared by every record: members in declared order,
// explicit omission of empty optional members, unknown members ignored on
// decode, invalid UTF-8 replaced rather than refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"

namespace zorv {

using Json = nlohmann::ordered_json;

// Raw bytes carried as standard padded base64 in JSON.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

// Parses one JSON text; invalid UTF-8 inside it is replaced with U+FFFD.
// Throws Error "invalid JSON: ..." on a syntax error or trailing data.
Json parseJson(std::string_view text);
// Parses the first JSON value and ignores whatever follows it.
Json parseFirstJson(std::string_view text);

// Runs sax over text as Json::sax_parse does (strict, no comments): the same
// events in the same order with the same values, and the same outcome. A
// long string value of printable ASCII without escapes (the base64 of
// forwarded bytes) is taken from the text in one piece rather than lexed a
// byte at a time. On a syntax error the positions that sax's parse_error is
// given may differ from the library's: a caller that reports them parses the
// text again the library's way.
bool saxParse(std::string_view text, nlohmann::json_sax<Json>& sax);

// Compact, "<>&" unescaped, invalid UTF-8 replaced.
std::string dumpJson(const Json& j);
// Appends what dumpJson(j) gives to out. Strings that need no escaping (the
// base64 of forwarded bytes) are copied as they are rather than run through
// the serializer a byte at a time.
void appendJson(std::string& out, const Json& j);
// Two-space indented without a trailing newline.
std::string dumpJsonIndented(const Json& j);

// Writes JSON text exactly as dumpJson (compact) or dumpJsonIndented would
// write the same values in the same order, without building a Json value
// first: for records of many thousand members, where building costs more
// than the text. Nesting is the caller's to keep balanced.
class JsonTextWriter {
 public:
  // Appends to out; depth is the nesting level the first value stands at
  // (its closing bracket is indented by that many levels).
  JsonTextWriter(std::string& out, bool indented, int depth = 0);

  JsonTextWriter& beginObject();
  JsonTextWriter& endObject();
  JsonTextWriter& beginArray();
  JsonTextWriter& endArray();
  // An object member's key; its value comes next.
  JsonTextWriter& key(std::string_view k);
  JsonTextWriter& string(std::string_view s);
  JsonTextWriter& integer(std::int64_t v);
  JsonTextWriter& unsignedInteger(std::uint64_t v);
  JsonTextWriter& boolean(bool v);
  JsonTextWriter& null();

 private:
  JsonTextWriter& open(char bracket);
  JsonTextWriter& close(char bracket);
  template <typename T>
  JsonTextWriter& number(T v);
  void beforeValue();
  void quoted(std::string_view s);
  void newline(size_t level);

  std::string& out_;
  bool indented_;
  size_t base_;
  // Per open object or array, the number of values written in it so far.
  std::vector<size_t> counts_;
  bool after_key_ = false;
};

// --- encoding helpers -------------------------------------------------------

inline Json toJsonValue(const std::string& v) { return v; }
inline Json toJsonValue(bool v) { return v; }
inline Json toJsonValue(const Json& v) { return v; }
inline Json toJsonValue(std::nullptr_t) { return nullptr; }
inline Json toJsonValue(const Time& t) { return t.rfc3339(); }
Json toJsonValue(const Bytes& b);
template <typename T>
  requires std::is_arithmetic_v<T>
Json toJsonValue(T v) {
  return v;
}
template <typename T>
Json toJsonValue(const std::vector<T>& v);
template <typename T>
Json toJsonValue(const std::optional<T>& v);
template <typename T>
Json toJsonValue(const std::map<std::string, T>& v);
// Records: found by ADL as `void to_json(Json&, const Record&)`.
template <typename T>
  requires(!std::is_arithmetic_v<T>)
Json toJsonValue(const T& v) {
  Json j;
  to_json(j, v);
  return j;
}

template <typename T>
Json toJsonValue(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(toJsonValue(x));
  return a;
}
template <typename T>
Json toJsonValue(const std::optional<T>& v) {
  return v ? toJsonValue(*v) : Json(nullptr);
}
template <typename T>
Json toJsonValue(const std::map<std::string, T>& v) {
  Json o = Json::object();
  for (const auto& [k, x] : v) o[k] = toJsonValue(x);
  return o;
}

// Whether a value counts as empty for members left out when empty.
inline bool isEmptyValue(const std::string& v) { return v.empty(); }
inline bool isEmptyValue(bool v) { return !v; }
inline bool isEmptyValue(const Bytes& v) { return v.empty(); }
inline bool isEmptyValue(const Json& v) { return v.is_null(); }
template <typename T>
  requires std::is_arithmetic_v<T>
bool isEmptyValue(T v) {
  return v == T{};
}
template <typename T>
bool isEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <typename K, typename T>
bool isEmptyValue(const std::map<K, T>& v) {
  return v.empty();
}
template <typename T>
bool isEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}

// Adds a member.
template <typename T>
void put(Json& j, const char* key, const T& v) {
  j[key] = toJsonValue(v);
}
// Adds a member unless it is empty.
template <typename T>
void putOmitempty(Json& j, const char* key, const T& v) {
  if (!isEmptyValue(v)) j[key] = toJsonValue(v);
}

// --- decoding helpers -------------------------------------------------------

// Throws Error "<what>: <detail>".
[[noreturn]] void throwDecodeError(std::string_view what, std::string_view detail);

void fromJsonValue(const Json& j, std::string& out, std::string_view what);
void fromJsonValue(const Json& j, bool& out, std::string_view what);
void fromJsonValue(const Json& j, Json& out, std::string_view what);
void fromJsonValue(const Json& j, Time& out, std::string_view what);
void fromJsonValue(const Json& j, Bytes& out, std::string_view what);
void fromJsonValue(const Json& j, double& out, std::string_view what);
void fromJsonInteger(const Json& j, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view what);
void fromJsonUnsigned(const Json& j, std::uint64_t& out, std::uint64_t hi, std::string_view what);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void fromJsonValue(const Json& j, T& out, std::string_view what) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    fromJsonInteger(j, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what);
    out = static_cast<T>(v);
  } else {
    std::uint64_t v = 0;
    fromJsonUnsigned(j, v, std::numeric_limits<T>::max(), what);
    out = static_cast<T>(v);
  }
}

template <typename T>
void fromJsonValue(const Json& j, std::vector<T>& out, std::string_view what);
template <typename T>
void fromJsonValue(const Json& j, std::optional<T>& out, std::string_view what);
template <typename T>
void fromJsonValue(const Json& j, std::map<std::string, T>& out, std::string_view what);

// Records: found by ADL as `void from_json(const Json&, Record&)`, which
// should use JsonReader so that errors name the member.
template <typename T>
  requires(!std::is_arithmetic_v<T>)
void fromJsonValue(const Json& j, T& out, std::string_view what) {
  try {
    from_json(j, out);
  } catch (const nlohmann::json::exception& e) {
    throwDecodeError(what, e.what());
  }
}

template <typename T>
void fromJsonValue(const Json& j, std::vector<T>& out, std::string_view what) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) throwDecodeError(what, "expected an array");
  std::vector<T> result;
  result.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    fromJsonValue(j[i], item, std::string(what) + "[" + std::to_string(i) + "]");
    result.push_back(std::move(item));
  }
  out = std::move(result);
}

template <typename T>
void fromJsonValue(const Json& j, std::optional<T>& out, std::string_view what) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  fromJsonValue(j, v, what);
  out = std::move(v);
}

template <typename T>
void fromJsonValue(const Json& j, std::map<std::string, T>& out, std::string_view what) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) throwDecodeError(what, "expected an object");
  std::map<std::string, T> result;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    fromJsonValue(it.value(), v, std::string(what) + "." + it.key());
    result[it.key()] = std::move(v);
  }
  out = std::move(result);
}

// Reads the members of one JSON object into a record. A missing member or a
// null leaves the destination as it is; unknown members are ignored; a member
// of the wrong type throws Error "<record>.<member>: expected ...".
class JsonReader {
 public:
  // Throws when j is neither an object nor null (null reads as empty).
  JsonReader(const Json& j, std::string_view record);

  template <typename T>
  JsonReader& get(const char* key, T& out) {
    if (!obj_) return *this;
    auto it = obj_->find(key);
    if (it == obj_->end()) return *this;
    if (it->is_null()) {
      if constexpr (requires { out.reset(); }) out.reset();
      return *this;
    }
    fromJsonValue(*it, out, record_ + "." + key);
    return *this;
  }

  bool has(const char* key) const { return obj_ && obj_->contains(key); }

 private:
  const Json* obj_ = nullptr;
  std::string record_;
};

// Decodes text into a record: parse_json then from_json_value.
template <typename T>
T decodeJson(std::string_view text, std::string_view what) {
  T out{};
  fromJsonValue(parseJson(text), out, what);
  return out;
}

}  // namespace zorv
