#include "core/json_strict.h"

#include <algorithm>
#include <sstream>

#include "core/encoding.h"
#include "core/text.h"

namespace zorv {

Json parseLeadingJson(std::string_view text, std::string& rest) {
  // The stream form stops right after the first complete value.
  std::istringstream in(isValidUtf8(text) ? std::string(text) : toValidUtf8(text));
  Json j;
  try {
    in >> j;
  } catch (const nlohmann::json::parse_error& e) {
    throw Error("invalid JSON: " + excerpt(e.what()));
  }
  in.clear();
  const auto at = in.tellg();
  rest = at < 0 ? std::string() : in.str().substr(static_cast<std::size_t>(at));
  return j;
}

void checkKnownMembers(const Json& j, std::initializer_list<std::string_view> members) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(members.begin(), members.end(), it.key()) == members.end()) {
      throw Error("unknown field " + quote(excerpt(it.key())));
    }
  }
}

}  // namespace zorv
