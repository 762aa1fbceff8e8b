// Hex and base64 forms of byte strings.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

std::string hexEncode(std::string_view bytes);  // lower case
// Throws Error "invalid hex" on odd length or a non-hex digit.
std::string hexDecode(std::string_view text);

// Standard alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Throws Error "illegal base64 data at input byte N" on bad input.
std::string base64Decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64urlEncode(std::string_view bytes);
std::string base64urlDecode(std::string_view text);

}  // namespace zorv
