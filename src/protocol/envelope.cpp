#include "protocol/envelope.h"

#include <unistd.h>

#include "core/text.h"
#include "protocol/inventory.h"

namespace zorv::protocol {

void to_json(Json& j, const Envelope& e) {
  j = Json::object();
  put(j, "version", e.version);
  put(j, "type", e.type);
  putOmitempty(j, "fleet_id", e.fleet_id);
  putOmitempty(j, "parent_id", e.parent_id);
  putOmitempty(j, "client_id", e.client_id);
  putOmitempty(j, "session_id", e.session_id);
  putOmitempty(j, "request_id", e.request_id);
  if (e.payload) j["payload"] = *e.payload;
}

void from_json(const Json& j, Envelope& e) {
  JsonReader r(j, "envelope");
  r.get("version", e.version)
      .get("type", e.type)
      .get("fleet_id", e.fleet_id)
      .get("parent_id", e.parent_id)
      .get("client_id", e.client_id)
      .get("session_id", e.session_id)
      .get("request_id", e.request_id);
  if (j.is_object()) {
    auto it = j.find("payload");
    if (it != j.end()) e.payload = *it;
  }
}

std::string encodeEnvelope(const Envelope& e) { return dumpJson(toJsonValue(e)); }

Envelope decodeEnvelope(std::string_view text) {
  Envelope e;
  from_json(parseJson(text), e);
  return e;
}

std::string computerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return computerNameFrom(nullptr);
  return computerNameFrom(buf);
}

std::string computerNameFrom(const char* host_name) {
  if (host_name == nullptr) return "";
  return std::string(trimSpace(host_name));
}

std::string errorMessageOf(const Envelope& e) {
  try {
    return decodePayload<Error>(e).message;
  } catch (...) {
    return "";
  }
}

}  // namespace zorv::protocol
