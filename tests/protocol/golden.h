// Golden checks for wire records: the exact compact encoding, and a decode of
// that text giving the record back.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"
#include "protocol/envelope.h"

namespace zorv::protocol::testing {

template <typename T>
void ExpectGolden(const T& record, std::string_view golden) {
  EXPECT_EQ(dump_json(to_json_value(record)), golden);
  T back = decode_json<T>(golden, "payload");
  EXPECT_TRUE(back == record) << "decode of " << golden << " differs; re-encoded as "
                              << dump_json(to_json_value(back));
}

// Decodes text as the payload of a version-12 envelope of the given type.
template <typename T>
T DecodeAs(std::string_view type, std::string_view payload) {
  Envelope e;
  e.version = kVersion;
  e.type = type;
  e.payload = parse_json(payload);
  return DecodePayload<T>(e);
}

// The message of the error DecodePayload throws, or "" when it succeeds.
template <typename T>
std::string DecodeError(std::string_view type, std::string_view payload) {
  try {
    DecodeAs<T>(type, payload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zorv::protocol::testing
