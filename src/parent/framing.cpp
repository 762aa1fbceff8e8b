#include "parent/framing.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "protocol/envelope.h"

namespace zorv::parent {

namespace {

void readBody(ServerRequest& req, std::string& out, std::size_t limit) {
  char buf[16384];
  while (out.size() < limit) {
    std::size_t n = req.ReadBody(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
}

}  // namespace

Json decodeJSON(ServerRequest& req, std::initializer_list<std::string_view> members) {
  std::string body;
  readBody(req, body, kMaxControlBody);
  Json j = parse_first_json(body);
  if (!j.is_object() && !j.is_null()) throw zorv::Error("request body must be a JSON object");
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool known = false;
      for (auto m : members) known = known || it.key() == m;
      if (!known) throw zorv::Error("unknown field " + quote(it.key()));
    }
  }
  return j;
}

void writeJSON(ResponseWriter& res, int status, const Json& value) {
  std::string body = dump_json(value) + "\n";
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Content-Length", std::to_string(body.size()));
  res.WriteHeader(status);
  res.Write(body);
}

void writeError(ResponseWriter& res, int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  writeJSON(res, status, j);
}

void encodeProtocolError(ResponseWriter& res, const std::string& message) {
  res.Write(protocol::encode_envelope(protocolErrorEnvelope("", message)) + "\n");
}

void stream(ServerRequest& req, ResponseWriter& res, EventQueue& events, const std::vector<std::string>& terminal,
            const std::function<void()>& cancel) {
  res.SetHeader("Content-Type", "application/x-ndjson");
  res.WriteHeader(200);
  res.Flush();
  std::set<std::string, std::less<>> ends(terminal.begin(), terminal.end());
  for (;;) {
    protocol::Envelope e;
    switch (events.Pop(req.context(), e)) {
      case EventQueue::Next::Canceled:
        cancel();
        return;
      case EventQueue::Next::Closed:
        return;
      case EventQueue::Next::Event:
        break;
    }
    res.Write(protocol::encode_envelope(e) + "\n");
    if (ends.count(e.type) || e.type == "error") return;
  }
}

}  // namespace zorv::parent
