// `zorv exec`: one command on a client, sent exactly once, with its output
// relayed as it comes and its exit code as the local exit status. When the
// outcome cannot be confirmed the request id is named instead of retrying.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/daemon_client.h"
#include "core/context.h"
#include "protocol/exec.h"

namespace zorv::cli {

using namespace std::chrono_literals;

using protocol::kExecAcknowledgeBound;
// Beyond the command's own timeout the whole call may take this much more.
inline constexpr std::chrono::nanoseconds kExecDeadlineSlack = 30s;
inline constexpr std::chrono::nanoseconds kExecDefaultTimeout = 30min;
// Most standard input `exec --stdin` sends; more is refused before sending.
inline constexpr std::size_t kMaxExecStdin = 32 * 1024 * 1024;
// The request id shown when the daemon never assigned one.
inline constexpr std::string_view kUnavailableRequestID = "unavailable";
inline constexpr std::string_view kExecAckTimeoutMessage =
    "client did not acknowledge exec within the response deadline";

// Sends "exec.start" to client through the daemon and reads its stream with
// handler until "exec.result". Returns normally for exit code 0. Throws
// remoteExitError or the result's error text once a result arrived, the
// handler's failure. When the request provably never reached the client (no
// enrollment, no daemon, a refusal by the daemon, a relay that never admitted
// it) it throws the enrollment loader's failure, kParentDaemonNotRunning or
// "exec did not reach client <quoted name>: <cause>[; next step]". On every other path the
// lost-outcome failure "exec outcome unknown (request_id=%s): <cause>; ..."
// wrapping the acknowledgement timeout, the deadline, the send/read failure
// or "unexpected EOF".
void execAcknowledged(const Context& ctx, const std::string& client, const protocol::ExecStart& payload,
                      std::chrono::nanoseconds ack_bound, const EventHandler& handler);

// The output handlers of `exec`: text relays remote output to the local
// streams and names a command stopped by its time limit (timeout, 0 for
// none); JSON writes every event line as received.
EventHandler execTextHandler(std::ostream& out, std::ostream& err, std::chrono::nanoseconds timeout = {});
EventHandler execJSONHandler(std::ostream& out);

}  // namespace zorv::cli
