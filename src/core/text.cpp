#include "core/text.h"

#include <cstdint>
#include <cstring>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "core/error.h"

namespace zorv {

namespace {

// Decodes one code point at s[i]; returns -1 for an invalid byte and sets
// len to the bytes consumed (1 for an invalid byte).
int32_t nextRune(std::string_view s, size_t i, size_t& len) {
  int32_t pos = static_cast<int32_t>(i);
  int32_t length = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, length, c);
  if (c < 0) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(pos) - i;
  return c;
}

bool isPrint(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Appends s with control, non-printable and invalid bytes escaped. Quoting
// also escapes '"' and '\\'; display keeps line feeds and tabs.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t c = nextRune(s, i, len);
    if (c < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c) || (!quoting && (c == '\n' || c == '\t'))) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += fmt::format("\\U{:08x}", c);
          }
      }
    }
    i += len;
  }
}

// Moves a cut point back to the start of the UTF-8 sequence it falls in.
size_t runeStart(std::string_view s, size_t at) {
  size_t back = 0;
  while (at > 0 && back < 3 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) {
    --at;
    ++back;
  }
  return at;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string escapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

bool hasControlCharacters(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

std::string excerpt(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  const size_t half = max / 2;
  const size_t head = runeStart(s, half);
  const size_t tail = runeStart(s, s.size() - half);
  return fmt::format("{}... ({} bytes omitted) ...{}", s.substr(0, head), tail - head, s.substr(tail));
}

std::string formatIntList(const std::vector<std::int64_t>& values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}
std::string formatIntList(const std::vector<int>& values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string frac(std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string head = std::to_string(v);
  if (!digits.empty()) head += "." + digits;
  return head;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "\u00b5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = frac(secs_ns, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatWholeDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d >= seconds(1) || d <= -seconds(1)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

std::chrono::nanoseconds parseDuration(std::string_view orig) {
  auto invalid = [&]() { return Error("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    std::uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) throw invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
      any = true;
    }
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        fraction += scale * (s[i] - '0');
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) throw invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else if (unit.empty()) throw Error("time: missing unit in duration " + quote(orig));
    else throw Error("time: unknown unit " + quote(unit) + " in duration " + quote(orig));
    total += (static_cast<long double>(whole) + fraction) * scale;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) throw invalid();
  auto n = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -n : n);
}

std::string statusReason(int code) {
  if (code < 100 || code > 999) return "";
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  if (reason == "<unknown-status>") return "";
  return std::string(reason);
}

void parseDurationSettings(std::string_view s, const std::map<std::string, std::chrono::nanoseconds*>& fields) {
  for (;;) {
    auto comma = s.find(',');
    std::string item(s.substr(0, comma));
    auto eq = item.find('=');
    auto field = eq == std::string::npos ? fields.end() : fields.find(item.substr(0, eq));
    if (field == fields.end()) throw Error("unknown setting " + quote(item));
    *field->second = parseDuration(item.substr(eq + 1));
    if (comma == std::string_view::npos) return;
    s = s.substr(comma + 1);
  }
}

std::string statusText(int code) {
  std::string reason = statusReason(code);
  if (reason.empty()) return fmt::format("{} status code {}", code, code);
  return fmt::format("{} {}", code, reason);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (nextRune(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string toValidUtf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (nextRune(s, i, len) < 0) {
      if (!in_run) out += replacement;
      in_run = true;
    } else {
      out.append(s.substr(i, len));
      in_run = false;
    }
    i += len;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII a word at a time: whole envelopes pass through here.
    std::uint64_t word;
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (i == s.size()) break;
    size_t len = 0;
    if (nextRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string trimUnicodeSpace(std::string_view s) {
  auto is_space_at_front = [](std::string_view t, size_t& len) {
    static const char* spaces[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                   "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
                                   "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                   "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (!t.empty() && (t[0] == ' ' || (t[0] >= '\t' && t[0] <= '\r'))) {
      len = 1;
      return true;
    }
    for (const char* sp : spaces) {
      std::string_view v(sp);
      if (t.substr(0, v.size()) == v) {
        len = v.size();
        return true;
      }
    }
    return false;
  };
  auto is_space_at_back = [&](std::string_view t, size_t& len) {
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      size_t l = 0;
      if (is_space_at_front(t.substr(t.size() - n), l) && l == n) {
        len = n;
        return true;
      }
    }
    return false;
  };
  size_t len = 0;
  while (is_space_at_front(s, len)) s.remove_prefix(len);
  while (is_space_at_back(s, len)) s.remove_suffix(len);
  return std::string(s);
}


}  // namespace zorv
