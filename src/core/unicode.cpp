#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace zorv {

namespace {

void appendUtf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Calls map on every valid code point and copies invalid bytes unchanged.
template <typename Map>
std::string mapRunes(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    map(out, c);
  }
  return out;
}

}  // namespace

std::string lowerSimple(std::string_view s) {
  return mapRunes(s, [](std::string& out, UChar32 c) { appendUtf8(out, u_tolower(c)); });
}

std::string upperSimple(std::string_view s) {
  return mapRunes(s, [](std::string& out, UChar32 c) { appendUtf8(out, u_toupper(c)); });
}

std::string lowerFull(std::string_view s) {
  return mapRunes(s, [](std::string& out, UChar32 c) {
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, c);
    UChar dest[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t m = u_strToLower(dest, 8, src, n, "", &err);
    if (U_FAILURE(err) || m > 8) {
      appendUtf8(out, u_tolower(c));
      return;
    }
    for (int32_t k = 0; k < m;) {
      UChar32 d;
      U16_NEXT(dest, k, m, d);
      appendUtf8(out, d);
    }
  });
}

std::string foldSimple(std::string_view s) {
  return mapRunes(s, [](std::string& out, UChar32 c) { appendUtf8(out, u_foldCase(c, U_FOLD_CASE_DEFAULT)); });
}

bool equalFold(std::string_view a, std::string_view b) { return foldSimple(a) == foldSimple(b); }

}  // namespace zorv
