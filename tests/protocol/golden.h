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
void expectGolden(const T& record, std::string_view golden) {
  EXPECT_EQ(dumpJson(toJsonValue(record)), golden);
  T back = decodeJson<T>(golden, "payload");
  EXPECT_TRUE(back == record) << "decode of " << golden << " differs; re-encoded as "
                              << dumpJson(toJsonValue(back));
}

// Decodes text as the payload of a version-12 envelope of the given type.
template <typename T>
T decodeAs(std::string_view type, std::string_view payload) {
  Envelope e;
  e.version = kVersion;
  e.type = type;
  e.payload = parseJson(payload);
  return decodePayload<T>(e);
}

// The message of the error DecodePayload throws, or "" when it succeeds.
template <typename T>
std::string decodeError(std::string_view type, std::string_view payload) {
  try {
    decodeAs<T>(type, payload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zorv::protocol::testing
