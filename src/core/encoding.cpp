#include "core/encoding.h"

#include <openssl/evp.h>

#include <array>

#include "core/error.h"

namespace zorv {

std::string hexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string hexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) throw Error("invalid hex");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) throw Error("invalid hex");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {
// One look-up a character: forwarded bytes are decoded here megabytes at a time.
constexpr std::array<bool, 256> kB64 = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['+'] = t['/'] = true;
  return t;
}();
bool isB64(char c) { return kB64[static_cast<unsigned char>(c)]; }

// The length of the leading run of alphabet characters. Whole blocks are
// checked without a branch a byte, which the compiler turns into vector
// code; the block with the first other character is walked.
std::size_t b64Run(std::string_view text) {
  constexpr std::size_t kBlock = 64;
  auto other = [](unsigned char c) -> unsigned char {
    return !((static_cast<unsigned char>((c | 0x20) - 'a') < 26) | (static_cast<unsigned char>(c - '0') < 10) |
             (c == '+') | (c == '/'));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    unsigned char bad = 0;
    for (std::size_t k = 0; k < kBlock; ++k) bad |= other(p[i + k]);
    if (bad) break;
  }
  while (i < text.size() && isB64(text[i])) ++i;
  return i;
}
}  // namespace

std::string base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); };
  if (text.size() % 4 != 0) throw illegal(text.size() - text.size() % 4);
  size_t pad = 0;
  size_t i = b64Run(text);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) throw illegal(i);
      ++pad;
    } else if (!isB64(c)) {
      throw illegal(i);
    }
  }
  if (pad > 2) throw illegal(text.size() - pad);
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw illegal(0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64urlEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string base64urlDecode(std::string_view text) {
  std::string std_form(text);
  for (size_t i = 0; i < std_form.size(); ++i) {
    char& c = std_form[i];
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') throw Error("illegal base64 data at input byte " + std::to_string(i));
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  return base64Decode(std_form);
}

}  // namespace zorv
