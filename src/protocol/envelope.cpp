#include "protocol/envelope.h"

#include <unistd.h>

#include "core/text.h"

namespace zorv::protocol {

void to_json(Json& j, const Envelope& e) {
  j = Json::object();
  put(j, "version", e.version);
  put(j, "type", e.type);
  put_omitempty(j, "fleet_id", e.fleet_id);
  put_omitempty(j, "parent_id", e.parent_id);
  put_omitempty(j, "client_id", e.client_id);
  put_omitempty(j, "session_id", e.session_id);
  put_omitempty(j, "request_id", e.request_id);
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

std::string encode_envelope(const Envelope& e) { return dump_json(to_json_value(e)); }

Envelope decode_envelope(std::string_view text) {
  Envelope e;
  from_json(parse_json(text), e);
  return e;
}

std::string ComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return ComputerNameFrom(nullptr);
  return ComputerNameFrom(buf);
}

std::string ComputerNameFrom(const char* host_name) {
  if (host_name == nullptr) return "";
  return std::string(trim_space(host_name));
}

}  // namespace zorv::protocol
