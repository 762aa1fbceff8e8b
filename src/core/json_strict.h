// Strict JSON decoding for documents where an ignored key would change what
// happens: the text after the first value, and refusal of members a record
// does not define.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorv {

// Parses the first JSON value, as parse_first_json does, and sets rest to the
// text after it. Throws Error "invalid JSON: ..." on a syntax error.
Json parseLeadingJson(std::string_view text, std::string& rest);

// Throws Error "unknown field %q" for the first member of an object that is
// not among members; anything but an object passes.
void checkKnownMembers(const Json& j, std::initializer_list<std::string_view> members);

}  // namespace zorv
