// Unicode case mappings (ICU) for names and paths compared without regard to
// letter case. Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Per code point simple lower-case mapping.
std::string lower_simple(std::string_view s);
// Per code point simple upper-case mapping.
std::string upper_simple(std::string_view s);
// Full lower-case mapping (one code point may become several).
std::string lower_full(std::string_view s);
// Per code point simple case folding.
std::string fold_simple(std::string_view s);
// Whether a and b are equal under simple case folding.
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace zorv
