#include "net/json_api.h"

#include <algorithm>

#include "core/io.h"
#include "core/json_strict.h"

namespace zorv::net {

BoundedBody readBodyUpTo(ServerRequest& req, std::size_t limit) {
  RequestBody in(req);
  BoundedBody body;
  // One byte past the limit tells a body that goes on from one that ends there.
  body.bytes = readUpTo(in, limit + 1);
  body.over = body.bytes.size() > limit;
  if (body.over) body.bytes.resize(limit);
  return body;
}

Json readJsonBody(ServerRequest& req, std::size_t limit) {
  BoundedBody body = readBodyUpTo(req, limit);
  try {
    return parseFirstJson(body.bytes);
  } catch (...) {
    if (body.over) throw BodyTooLarge();
    throw;
  }
}

Json decodeJSON(ServerRequest& req, std::initializer_list<std::string_view> members, std::size_t limit) {
  Json j = readJsonBody(req, limit);
  if (!j.is_object() && !j.is_null()) throw zorv::Error("request body must be a JSON object");
  checkKnownMembers(j, members);
  return j;
}

void writeJSON(ResponseWriter& res, int status, const Json& value) {
  std::string body = dumpJson(value) + "\n";
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Length", std::to_string(body.size()));
  res.writeHeader(status);
  res.write(body);
}

void writeError(ResponseWriter& res, int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  writeJSON(res, status, j);
}

void writeDecodeError(ResponseWriter& res, const std::exception_ptr& err) {
  writeError(res, is<BodyTooLarge>(err) ? 413 : 400, messageOf(err));
}

void writePlain(ResponseWriter& res, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Length", std::to_string(body.size()));
  res.writeHeader(status);
  res.write(body);
}

}  // namespace zorv::net
