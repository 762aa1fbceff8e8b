// Unicode case mappings (ICU) for names and paths compared without regard to
// letter case. Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Per code point simple lower-case mapping.
std::string lowerSimple(std::string_view s);
// Per code point simple upper-case mapping.
std::string upperSimple(std::string_view s);
// Full lower-case mapping (one code point may become several).
std::string lowerFull(std::string_view s);
// Per code point simple case folding.
std::string foldSimple(std::string_view s);
// Whether a and b are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zorv
