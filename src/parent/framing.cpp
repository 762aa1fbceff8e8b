#include "parent/framing.h"

#include <algorithm>
#include <set>

#include "core/json_strict.h"
#include "core/text.h"
#include "protocol/envelope.h"

namespace zorv::parent {

namespace {

void readBody(net::ServerRequest& req, std::string& out, std::size_t limit) {
  char buf[16384];
  while (out.size() < limit) {
    std::size_t n = req.readBody(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
}

}  // namespace

Json decodeJSON(net::ServerRequest& req, std::initializer_list<std::string_view> members) {
  std::string body;
  // One byte past the limit tells a body that goes on from one that ends there.
  readBody(req, body, kMaxControlBody + 1);
  bool over = body.size() > kMaxControlBody;
  if (over) body.resize(kMaxControlBody);
  Json j;
  try {
    j = parseFirstJson(body);
  } catch (...) {
    if (over) throw BodyTooLarge();
    throw;
  }
  if (!j.is_object() && !j.is_null()) throw zorv::Error("request body must be a JSON object");
  checkKnownMembers(j, members);
  return j;
}

void writeJSON(net::ResponseWriter& res, int status, const Json& value) {
  std::string body = dumpJson(value) + "\n";
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Length", std::to_string(body.size()));
  res.writeHeader(status);
  res.write(body);
}

void writeDecodeError(net::ResponseWriter& res, const std::exception_ptr& err) {
  if (is<BodyTooLarge>(err)) {
    writeError(res, 413, messageOf(err));
    return;
  }
  writeError(res, 400, messageOf(err));
}

void writeError(net::ResponseWriter& res, int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  writeJSON(res, status, j);
}

void encodeProtocolError(net::ResponseWriter& res, const std::string& message) {
  res.write(protocol::encodeEnvelope(protocolErrorEnvelope("", message)) + "\n");
}

void stream(net::ServerRequest& req, net::ResponseWriter& res, EventQueue& events, const std::vector<std::string>& terminal,
            const std::function<void()>& cancel) {
  res.setHeader("Content-Type", "application/x-ndjson");
  res.writeHeader(200);
  res.flush();
  std::set<std::string, std::less<>> ends(terminal.begin(), terminal.end());
  for (;;) {
    protocol::Envelope e;
    switch (events.pop(req.context(), e)) {
      case EventQueue::Next::kCanceled:
        cancel();
        return;
      case EventQueue::Next::kClosed:
        return;
      case EventQueue::Next::kEvent:
        break;
    }
    res.write(protocol::encodeEnvelope(e) + "\n");
    if (ends.count(e.type) || e.type == "error") return;
  }
}

}  // namespace zorv::parent
