// The relay's REST client: base-URL rules, the one JSON request every call
// goes through, relay errors, and the fleet, claim and artifact calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json.h"
#include "fleetapi/transfer.h"
#include "net/http_client.h"
#include "protocol/inventory.h"

namespace zorv {
class Sha256;
}

namespace zorv::fleetapi {

using net::TransportError;

inline constexpr auto kRequestTimeout = std::chrono::seconds(30);  // whole JSON request
inline constexpr std::size_t kMaxResponseBytes = 8388608;          // JSON replies
inline constexpr std::size_t kMaxErrorBodyBytes = 1048576;         // error replies

// A relay reply outside 200..299. The message is
// "relay request failed (<status as received>): <reason>".
class HTTPStatusError : public Error {
 public:
  HTTPStatusError(int status_code, const std::string& message, std::string reason = "")
      : Error(message), status_code_(status_code), reason_(std::move(reason)) {}
  int statusCode() const { return status_code_; }
  std::string message() const { return what(); }
  // What the relay gave as the reason: its JSON "error", else the body, else
  // the status text.
  const std::string& reason() const { return reason_; }

 private:
  int status_code_;
  std::string reason_;
};

// The origin (scheme "://" host[:port]) of a relay URL. Throws Error
// "ZORV URL must be an absolute origin without credentials, path, query, or
// fragment" or "ZORV URL must use HTTPS; HTTP is allowed only for an
// explicit loopback development override".
std::string normalizeUrl(std::string_view raw, bool allow_loopback_http);

// The WebSocket URL of a role ("parent" or "client") at a base URL. Throws
// "invalid ZORV machine role <quoted name>" or the errors of NormalizeURL.
std::string webSocketUrl(std::string_view base_url, std::string_view role);

// Whether url is an absolute https URL, or an http URL on a loopback host.
bool isHttpsOrLoopbackUrl(std::string_view url);

struct EnrollmentApproval;  // fleetapi/enrollment.h

// Decodes a JSON reply into a destination; errors become "decode relay response: <cause>".
using ReplyDecoder = std::function<void(const Json&)>;
template <typename T>
ReplyDecoder into(T& dest) {
  return [&dest](const Json& j) { fromJsonValue(j, dest, "relay response"); };
}

// Reply of the claim and release calls.
struct ClaimResult {
  std::string status;  // "claimed" or "queued" for a granted claim
  protocol::Claim session;
  std::int64_t position = 0;  // omitted when 0
  std::string error;          // omitted when empty
};
void to_json(Json& j, const ClaimResult& r);
void from_json(const Json& j, ClaimResult& r);

// Reply of the release-status call.
struct ReleaseStatus {
  std::string status;
  protocol::Claim session;
  bool termination_verified = false;
};
void to_json(Json& j, const ReleaseStatus& r);
void from_json(const Json& j, ReleaseStatus& r);

// A claim the relay answered with a status other than "claimed" or
// "queued"; the message is the relay's error or "relay did not grant or
// queue the claim".
class ClaimRefused : public Error {
 public:
  ClaimRefused(const std::string& message, ClaimResult result) : Error(message), result_(std::move(result)) {}
  const ClaimResult& result() const { return result_; }

 private:
  ClaimResult result_;
};

class Client {
 public:
  // An unusable client; make one with New.
  Client() = default;

  // The relay origin; an owner may append a path prefix before sharing the client.
  std::string base_url;
  // Bearer credential; empty for enrollment start and poll.
  std::string credential;
  // Called with transfer progress (downloads call it from their own thread).
  std::function<void(const TransferProgress&)> progress;
  std::chrono::milliseconds timeout{kRequestTimeout};
  std::chrono::milliseconds chunk_timeout{kChunkRequestTimeout};
  // Wait between transfer attempts; empty means real time.
  WaitFunc retry_wait;

  // Sends one JSON request: body (may be null) as compact JSON, the reply
  // decoded by reply (may be empty: the body is then not read, nor on 204).
  // Throws HTTPStatusError for a reply outside 2xx, "decode relay response:
  // <cause>", TransportError, or the context's error.
  void json(const Context& ctx, std::string_view method, std::string_view path, const Json* body = nullptr,
            const ReplyDecoder& reply = {}) const;

  // GET /v12/fleet. Throws like JSON.
  protocol::FleetSnapshot discover(const Context& ctx) const;
  // POST /v12/sessions/claim with the wait in whole milliseconds. Throws like
  // JSON, or ClaimRefused.
  ClaimResult claim(const Context& ctx, const std::string& client_id, std::chrono::nanoseconds wait) const;
  // POST /v12/sessions/release. Throws like JSON.
  ClaimResult release(const Context& ctx, const std::string& target, bool force) const;
  // GET /v12/sessions/release-status. Throws like JSON.
  fleetapi::ReleaseStatus releaseStatus(const Context& ctx, const std::string& session_id) const;
  // The caller's own machine record: GET /v12/machines/self, or the fleet
  // list when the relay answers 404 or 405. Throws "own-machine status
  // identity mismatch", "enrolled machine is absent from fleet", or like JSON.
  protocol::Machine ownMachine(const Context& ctx, const std::string& device_id) const;
  // POST /v12/enrollment/approve with the user code as given. Throws like JSON.
  EnrollmentApproval approveEnrollment(const Context& ctx, const std::string& user_code) const;
  // POST /v12/machines/forget. Throws like JSON.
  void revokeSelf(const Context& ctx) const;
  // POST <path>?ack=1 with {}. Throws "artifact path is not a bound v12
  // artifact" before sending anything for a path outside /v12/artifacts/ or
  // with a query; otherwise like JSON.
  void acknowledgeArtifact(const Context& ctx, std::string_view path) const;

  // Uploads size bytes of source in chunks, resuming what the relay already
  // holds; returns the artifact id. Throws "artifact must be between 0 and 16
  // GiB", "relay does not support chunked transfers; upgrade relay and ZORV
  // apps together", "transfer %s interrupted at chunk %d; retry to resume: <cause>",
  // "source changed during transfer: archive SHA-256 mismatch", the source's
  // failure, or the allocation's/completion's last failure.
  std::string uploadArtifact(const Context& ctx, const std::string& session_id, const std::string& request_id,
                             const std::string& client_id, const std::string& kind, Reader& source,
                             std::int64_t size, const std::string& sha256) const;

  // Starts a verified download of an artifact path; the body streams it.
  // Throws "invalid bound artifact path", "invalid chunk manifest; upgrade
  // relay and ZORV apps together" or the manifest request's last failure;
  // later failures reach the reader through the body.
  ArtifactDownload downloadArtifact(const Context& ctx, std::string_view path) const;


  // One chunk request: the reply body (at most 8 MiB). Throws
  // transferHTTPError, "artifact response exceeds chunk limit", TransportError
  // or the context's error.
  std::string transferRequest(const Context& ctx, std::string_view method, std::string_view path,
                              std::string_view body, std::string_view chunk_sha256) const;
  // The same with a body of length bytes read from body as it is sent.
  std::string transferRequest(const Context& ctx, std::string_view method, std::string_view path, Reader& body,
                              std::size_t length, std::string_view chunk_sha256) const;

 private:
  // A chunk request's body: bytes held, or a reader of length bytes.
  struct ChunkBody {
    std::string_view bytes;
    Reader* source = nullptr;
    std::size_t length = 0;
  };
  // transferRequest with the reply read into room (kept at its size for the
  // next chunk) and, when given, into digest as it arrives; returns the
  // reply's length. Throws as transferRequest.
  std::size_t transferExchange(const Context& ctx, std::string_view method, std::string_view path,
                               const ChunkBody& body, std::string_view chunk_sha256, std::string& room,
                               Sha256* digest) const;
  friend Client New(std::string_view base_url, std::string credential);
  friend struct DownloadTask;
  void wait(const Context& ctx, std::chrono::milliseconds d) const;
  void report(const TransferProgress& p) const {
    if (progress) progress(p);
  }
  std::shared_ptr<net::HttpClient> http_;
};

// A client for a relay base URL. Plain HTTP is allowed only when base_url
// begins exactly with "http://" and names a loopback host. Throws the errors
// of NormalizeURL.
Client New(std::string_view base_url, std::string credential);

}  // namespace zorv::fleetapi
