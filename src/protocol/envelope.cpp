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

Envelope envelopeHead(const Envelope& e) {
  Envelope head;
  head.version = e.version;
  head.type = e.type;
  head.fleet_id = e.fleet_id;
  head.parent_id = e.parent_id;
  head.client_id = e.client_id;
  head.session_id = e.session_id;
  head.request_id = e.request_id;
  return head;
}

std::string encodeEnvelope(const Envelope& e) {
  if (!e.payload) return dumpJson(toJsonValue(e));
  // The same text as dumping the whole record, whose last member is the
  // payload, without first copying a payload of forwarded bytes into it.
  std::string text = dumpJson(toJsonValue(envelopeHead(e)));
  text.pop_back();
  text += ",\"payload\":";
  appendJson(text, *e.payload);
  text += '}';
  return text;
}

Envelope decodeEnvelope(std::string_view text) {
  Json j = parseJson(text);
  // Moved out rather than copied: it may hold megabytes.
  std::optional<Json> payload;
  if (j.is_object()) {
    if (auto it = j.find("payload"); it != j.end()) {
      payload = std::move(*it);
      j.erase(it);
    }
  }
  Envelope e;
  from_json(j, e);
  e.payload = std::move(payload);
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
