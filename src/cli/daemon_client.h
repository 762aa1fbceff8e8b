// The command side of the parent daemon's loopback control API: requests
// authenticated with the token of the daemon's runtime file, the NDJSON
// event streams of operations, and the relay client that goes through the
// daemon's pass-through when a runtime file is there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json.h"
#include "fleetapi/client.h"
#include "fleetapi/machine_access.h"
#include "net/http_client.h"
#include "protocol/envelope.h"

namespace zorv::cli {

using namespace std::chrono_literals;

// Error replies of the daemon are read up to this much.
inline constexpr std::size_t kMaxControlErrorBody = 1 << 20;
// A control request that is not a stream (health, shutdown) must not hang a
// command on a wedged daemon.
inline constexpr std::chrono::nanoseconds kControlJSONTimeout = 5s;
// Event stream lines: the first buffer, and the most a line and its newline
// may take.
inline constexpr std::size_t kStreamStartBuffer = 64 * 1024;
inline constexpr std::size_t kMaxStreamLine = 4 * 1024 * 1024;

// An open reply of the daemon; the body streams as it arrives. Destroying it
// ends the request.
using ControlResponse = net::HttpResponse;

// Sends method and path (beginning with "/v12/control/") to the daemon named
// by the runtime file, with its control token and the body as JSON. Returns
// the reply once its header arrived. Throws the runtime file's failure or
// the transport's failure.
std::unique_ptr<ControlResponse> v12ControlRequest(const Context& ctx, std::string_view method, std::string_view path,
                                                   const Json* body);

// A JSON request within kControlJSONTimeout; a 2xx reply is decoded into
// result when given. Throws as v12ControlRequest, localResponseError's
// failure, or the decoder's.
void v12ControlJSON(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                    Json* result);

// POSTs body and returns the open 2xx reply (an NDJSON stream). Throws
// requireParentDaemon's failure when no daemon runs, as v12ControlRequest, or
// localResponseError's failure.
std::unique_ptr<ControlResponse> v12ControlStream(const Context& ctx, std::string_view path, const Json& body);

// Sends an operation to a client through the daemon; the reply's
// "X-ZORV-Request-ID" names it. Throws as v12ControlStream.
std::unique_ptr<ControlResponse> v12Operation(const Context& ctx, const std::string& client, const std::string& type,
                                              const Json& payload, const std::vector<std::string>& terminal_types);

// A failure that came as an answer: the daemon's refusal of a request, or
// an "error" event of a reply stream (from the daemon, the relay or the
// client). The message is theirs.
class ReplyError : public Error {
 public:
  using Error::Error;
};

// The failure a non-2xx reply stands for: its JSON "error" string, else
// "parent control request failed: <status line>".
ReplyError localResponseError(ControlResponse& res);

// A relay client and this parent's identity: through the daemon's
// pass-through when the runtime file can be read, else straight to the relay
// with the saved parent enrollment. Throws as fleetapi::machineAccess.
fleetapi::MachineAccess v12ParentAPI();

// Called for every event with the decoded envelope and the line's bytes;
// returns whether the operation is done. A failure it throws ends the scan.
using EventHandler = std::function<bool(const protocol::Envelope&, const std::string& line)>;

// Reads an NDJSON event stream until the handler is done. Throws "decode
// remote event: <cause>", the handler's failure, the message of an "error" event
// as a ReplyError,
// an "exec.result" error text or remoteExitError, a "sync.result" error
// text, the reader's failure ("token too long" for a line over 4 MiB), or
// "unexpected EOF" (UnexpectedEndOfFile) when the stream ends first.
void scanProtocolStream(Reader& stream, const EventHandler& handler);

// The failure of a stream that the daemon ended before its terminal event.
class DaemonStreamEnded : public Error {
 public:
  using Error::Error;
};

// scanProtocolStream for a stream that only this command or the daemon
// ends (`zorv forward`, `zorv job logs --follow`, `zorv sync`). A stream that
// ends early or breaks while ctx lives, or whose "error" event came from a
// daemon that no longer answers, is thrown as DaemonStreamEnded: "the
// connection to the parent daemon ended (the daemon stopped or restarted);
// run `<again>` again", with "start it with `zorv parent run`, then" before
// the run when no daemon runs now; its cause stays wrapped. Every other
// failure as it came.
void scanDaemonStream(const Context& ctx, Reader& stream, const std::string& again, const EventHandler& handler);

}  // namespace zorv::cli
