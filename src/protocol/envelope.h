// The one wire message between parent daemons, client agents and the relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zorv::protocol {

inline constexpr int kVersion = 12;

struct Envelope {
  int64_t version = 0;
  std::string type;
  std::string fleet_id;
  std::string parent_id;
  std::string client_id;
  std::string session_id;
  std::string request_id;
  // The payload's JSON, undecoded; absent when the envelope carries no bytes.
  std::optional<Json> payload;
};

void to_json(Json& j, const Envelope& e);
void from_json(const Json& j, Envelope& e);

// The envelope's version, type and identifiers, without its payload.
Envelope envelopeHead(const Envelope& e);

// Compact JSON of the envelope (no trailing newline).
std::string encodeEnvelope(const Envelope& e);
// Parses one envelope; throws Error on malformed JSON or wrong member types.
Envelope decodeEnvelope(std::string_view text);

// A plain envelope: version 12, the type, the request id and the payload.
template <typename T>
Envelope newEnvelope(std::string type, std::string request_id, const T& payload);
// The same with the four routing identifiers.
template <typename T>
Envelope newRoutedEnvelope(std::string type, std::string request_id, std::string fleet_id, std::string parent_id,
                           std::string client_id, std::string session_id, const T& payload);

// zorv::Error is written in full throughout this namespace: the payload record
// protocol::Error hides it.
class UnsupportedVersion : public zorv::Error {
 public:
  explicit UnsupportedVersion(int64_t v) : zorv::Error("unsupported protocol version " + std::to_string(v)), version(v) {}
  int64_t version;
};

// Checks the version and decodes the payload into a fresh T. Throws
// UnsupportedVersion or "decode %s payload: <cause>".
template <typename T>
T decodePayload(const Envelope& e);

// The message of an "error" envelope; empty when its payload does not decode.
std::string errorMessageOf(const Envelope& e);

// The host name without surrounding white space; "" when it cannot be read.
std::string computerName();
// The same for a given host name; null stands for one that could not be read.
std::string computerNameFrom(const char* host_name);

// --- implementation ---------------------------------------------------------

template <typename T>
Envelope newEnvelope(std::string type, std::string request_id, const T& payload) {
  Envelope e;
  try {
    e.payload = toJsonValue(payload);
  } catch (...) {
    throw wrap("marshal " + type + " payload", std::current_exception());
  }
  e.version = kVersion;
  e.type = std::move(type);
  e.request_id = std::move(request_id);
  return e;
}

template <typename T>
Envelope newRoutedEnvelope(std::string type, std::string request_id, std::string fleet_id, std::string parent_id,
                           std::string client_id, std::string session_id, const T& payload) {
  Envelope e = newEnvelope(std::move(type), std::move(request_id), payload);
  e.fleet_id = std::move(fleet_id);
  e.parent_id = std::move(parent_id);
  e.client_id = std::move(client_id);
  e.session_id = std::move(session_id);
  return e;
}

template <typename T>
T decodePayload(const Envelope& e) {
  if (e.version != kVersion) throw UnsupportedVersion(e.version);
  try {
    if (!e.payload) throw zorv::Error("unexpected end of JSON input");
    T out{};
    fromJsonValue(*e.payload, out, "payload");
    return out;
  } catch (...) {
    throw wrap("decode " + e.type + " payload", std::current_exception());
  }
}

}  // namespace zorv::protocol
