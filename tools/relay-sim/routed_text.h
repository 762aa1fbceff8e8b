// An envelope read for routing: the members the relay routes on, taken from
// the parser's events without building a JSON tree of the payload, which
// the relay only passes on. Forwarded bytes are most of what it routes.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"
#include "protocol/envelope.h"

namespace zorv::relaysim {

struct RoutedText {
  // The head; its payload only when whole is set.
  protocol::Envelope envelope;
  // The text was decoded the general way: envelope has its payload.
  bool whole = false;
  // The text has a payload member.
  bool has_payload = false;
  // The payload's members when it is an object of scalars, with a string
  // "data" left out and its decoded size given as "data_bytes" (last), as
  // the message log shows forwarded bytes; only when asked for.
  std::optional<Json> data_summary;
};

// Reads text; whatever the event reader does not expect (another member
// type, a repeated or null member, invalid UTF-8) is decoded the general
// way instead. Throws as protocol::decodeEnvelope does.
RoutedText readRoutedText(std::string_view text, bool summarize = true);

// The size of the bytes that base64 text stands for.
std::size_t base64DecodedSize(std::string_view text);

}  // namespace zorv::relaysim
