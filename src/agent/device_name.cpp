#include "agent/device_name.h"

#include <unicode/utf8.h>

#include "core/build.h"
#include "core/error.h"
#include "core/text.h"
#include "protocol/envelope.h"
#include "state/state.h"

namespace zorv::agent {
namespace {

constexpr std::size_t kMaxDeviceNameChars = 64;

bool validDeviceName(std::string_view name) {
  try {
    state::validateDeviceName(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string defaultDeviceNameFor(std::string_view host_name) {
  std::string_view trimmed = trimSpace(host_name);
  if (validDeviceName(trimmed)) return std::string(trimmed);

  // One output character per code point; each invalid UTF-8 byte counts as one.
  std::string out;
  std::size_t chars = 0;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto length = static_cast<int32_t>(trimmed.size());
  while (i < length && chars < kMaxDeviceNameChars) {
    int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) i = begin + 1;
    if (c >= 0 && c < 0x80 && allowed(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    ++chars;
  }
  std::size_t lead = out.find_first_not_of("._-");
  out = lead == std::string::npos ? "" : out.substr(lead);
  if (validDeviceName(out)) return out;
  return "zorv-" + std::string(kBuildOS);
}

std::string defaultDeviceName() { return defaultDeviceNameFor(protocol::computerName()); }

}  // namespace zorv::agent
