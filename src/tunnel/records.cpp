#include "tunnel/records.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <re2/re2.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/time.h"

namespace zorv::tunnel {

void to_json(Json& j, const StartRequest& v) {
  j = Json::object();
  put(j, "port", v.port);
  putOmitempty(j, "hostname", v.hostname);
  putOmitempty(j, "domain", v.domain);
  putOmitempty(j, "host_header", v.host_header);
  put(j, "background", v.background);
  put(j, "autostart", v.autostart);
  put(j, "request_id", v.request_id);
  putOmitempty(j, "role", v.role);
  putOmitempty(j, "resume_activation_id", v.resume_activation_id);
}

void from_json(const Json& j, StartRequest& v) {
  JsonReader(j, "StartRequest")
      .get("port", v.port)
      .get("hostname", v.hostname)
      .get("domain", v.domain)
      .get("host_header", v.host_header)
      .get("background", v.background)
      .get("autostart", v.autostart)
      .get("request_id", v.request_id)
      .get("role", v.role)
      .get("resume_activation_id", v.resume_activation_id);
}

void to_json(Json& j, const Record& v) {
  j = Json::object();
  putOmitempty(j, "stop_source", v.stop_source);
  putOmitempty(j, "stop_reason", v.stop_reason);
  putOmitempty(j, "stop_requested_at", v.stop_requested_at);
  put(j, "id", v.id);
  put(j, "hostname", v.hostname);
  put(j, "url", v.url);
  put(j, "domain_id", v.domain_id);
  put(j, "state", v.state);
  put(j, "activation_id", v.activation_id);
  put(j, "request_id", v.request_id);
  put(j, "machine_id", v.machine_id);
  put(j, "machine_name", v.machine_name);
  put(j, "port", v.port);
  put(j, "host_header", v.host_header);
  put(j, "background", v.background);
  put(j, "autostart", v.autostart);
  put(j, "connector_ready", v.connector_ready);
  put(j, "origin_ready", v.origin_ready);
  put(j, "management_stale", v.management_stale);
  put(j, "cleanup_status", v.cleanup_status);
  putOmitempty(j, "last_contact", v.last_contact);
  putOmitempty(j, "error", v.error);
  putOmitempty(j, "pid", v.pid);
}

void from_json(const Json& j, Record& v) {
  JsonReader(j, "Record")
      .get("stop_source", v.stop_source)
      .get("stop_reason", v.stop_reason)
      .get("stop_requested_at", v.stop_requested_at)
      .get("id", v.id)
      .get("hostname", v.hostname)
      .get("url", v.url)
      .get("domain_id", v.domain_id)
      .get("state", v.state)
      .get("activation_id", v.activation_id)
      .get("request_id", v.request_id)
      .get("machine_id", v.machine_id)
      .get("machine_name", v.machine_name)
      .get("port", v.port)
      .get("host_header", v.host_header)
      .get("background", v.background)
      .get("autostart", v.autostart)
      .get("connector_ready", v.connector_ready)
      .get("origin_ready", v.origin_ready)
      .get("management_stale", v.management_stale)
      .get("cleanup_status", v.cleanup_status)
      .get("last_contact", v.last_contact)
      .get("error", v.error)
      .get("pid", v.pid);
}

void to_json(Json& j, const StartResult& v) {
  j = Json::object();
  put(j, "tunnel", v.tunnel);
  putOmitempty(j, "attachment", v.attachment);
  put(j, "reused", v.reused);
}

void from_json(const Json& j, StartResult& v) {
  JsonReader(j, "StartResult").get("tunnel", v.tunnel).get("attachment", v.attachment).get("reused", v.reused);
}

void to_json(Json& j, const Domain& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "name", v.name);
  put(j, "primary", v.primary);
}

void from_json(const Json& j, Domain& v) {
  JsonReader(j, "Domain").get("id", v.id).get("name", v.name).get("primary", v.primary);
}

void to_json(Json& j, const Runtime& v) {
  j = Json::object();
  put(j, "url", v.url);
  put(j, "token", v.token);
  put(j, "pid", v.pid);
}

void from_json(const Json& j, Runtime& v) {
  JsonReader(j, "Runtime").get("url", v.url).get("token", v.token).get("pid", v.pid);
}

void to_json(Json& j, const Definition& v) {
  j = Json::object();
  put(j, "request", v.request);
  put(j, "record", v.record);
  put(j, "machine_id", v.machine_id);
  put(j, "stop_pending", v.stop_pending);
  put(j, "preserve_autostart", v.preserve_autostart);
  put(j, "allocation_attempted", v.allocation_attempted);
}

void from_json(const Json& j, Definition& v) {
  JsonReader(j, "Definition")
      .get("request", v.request)
      .get("record", v.record)
      .get("machine_id", v.machine_id)
      .get("stop_pending", v.stop_pending)
      .get("preserve_autostart", v.preserve_autostart)
      .get("allocation_attempted", v.allocation_attempted);
}

namespace {

const RE2& hostHeaderPattern() {
  static const RE2 re("^(localhost|[A-Za-z0-9][A-Za-z0-9.-]*)(:[0-9]{1,5})?$");
  return re;
}

const RE2& labelPattern() {
  static const RE2 re("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  return re;
}

}  // namespace

void StartRequest::validate(std::initializer_list<std::int64_t> reserved) const {
  if (port < 1 || port > 65535) throw Error("port must be 1-65535");
  for (auto p : kReservedPorts) {
    if (port == p) throw Error("ZORV management ports cannot be exposed");
  }
  for (auto p : reserved) {
    if (port == p) throw Error("ZORV management ports cannot be exposed");
  }
  if (autostart && !background) throw Error("--autostart requires --background");
  if (!host_header.empty() &&
      (host_header.size() > kMaxHostHeaderBytes || !RE2::FullMatch(host_header, hostHeaderPattern()))) {
    throw Error("invalid --host-header; use a hostname with an optional port");
  }
  if (!role.empty() && role != "parent" && role != "client") throw Error("role must be parent or client");
}

std::string startFailureText(const Record& record) {
  if (!record.error.empty()) return record.error;
  if (record.state == kStateStopped || record.state == kStateStopping || record.state == kStateCleanupFailed) {
    return "Tunnel did not start; inspect local tunnel diagnostics for cleanup status.";
  }
  return "";
}

bool validHostnameLabel(std::string_view label) {
  return RE2::FullMatch(re2::StringPiece(label.data(), label.size()), labelPattern());
}

std::string randomID() { return hexEncode(randomBytes(kRandomIDBytes)); }

std::string escapePathSegment(std::string_view s) {
  static constexpr auto kSegmentChars = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+:=@");
  return boost::urls::encode(s, kSegmentChars);
}

std::string remotePath(std::string_view tunnel_id) { return "/v12/tunnels/" + escapePathSegment(toLowerAscii(tunnel_id)); }

void setStopCause(Record& record, std::string_view source, std::string_view reason) {
  if (!record.stop_source.empty()) return;
  record.stop_source = source;
  record.stop_reason = reason;
  record.stop_requested_at = Time::now().rfc3339();
}

std::string supervisorStopReason(std::string_view cancel_cause) {
  if (cancel_cause == kReasonSignalInterrupt || cancel_cause == kReasonSignalTerm) return std::string(cancel_cause);
  return std::string(kReasonContextCancelled);
}

}  // namespace zorv::tunnel
