// Desktop control from the command line: the acknowledged control-session
// operations, a desktop operation bounded in time inside a given or a
// temporary control session, and the pieces the screen, input, clipboard and
// UI commands (and control plans) share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/daemon_client.h"
#include "core/context.h"
#include "core/json.h"
#include "protocol/desktop.h"

namespace zorv::cli {

using namespace std::chrono_literals;

// Wait for one control-session acknowledgement.
inline constexpr std::chrono::nanoseconds kControlAckTimeout = 30s;
// A temporary session outlives the operation's deadline by this much.
inline constexpr std::chrono::nanoseconds kTemporarySessionGrace = 5s;
inline constexpr std::chrono::nanoseconds kMinControlTTL = 5s;
inline constexpr std::chrono::nanoseconds kMaxControlTTL = 1h;
// Budget of the stop of a temporary session, on a context of its own.
inline constexpr std::chrono::nanoseconds kTemporarySessionStopTimeout = 10s;
// Tests shorten that budget through this ("stop=300ms"); nothing else
// changes it.
inline constexpr const char* kDesktopTestTimingsEnv = "ZORV_DESKTOP_TEST_TIMINGS";
inline constexpr std::chrono::nanoseconds kDefaultControlTTL = 15min;
// Text read from standard input for input and UI operations.
inline constexpr std::size_t kMaxControlText = 1048576;
// Bound of screen, input and clipboard operations.
inline constexpr std::chrono::nanoseconds kDesktopOperationBound = 60s;
inline constexpr std::chrono::nanoseconds kDefaultScreenTimeout = 30s;
inline constexpr std::chrono::nanoseconds kMaxScreenTimeout = 1min;
inline constexpr std::int64_t kMaxScreenshotBytes = 268435456;
inline constexpr std::chrono::nanoseconds kDefaultUITimeout = 30s;
inline constexpr std::chrono::nanoseconds kMaxUITimeout = 10min;

// Sends one control-session operation ("control.session.start" with a
// ControlSessionStart, "control.session.inspect" or "control.session.stop"
// with a ControlSessionRequest) within kControlAckTimeout and checks that
// the record confirms it. Throws the client's "error" message, the request
// and stream failures, "desktop control acknowledgement is incomplete or
// contradictory; ...", "desktop control acknowledgement belongs to another
// session; ..." or, on a deadline, "desktop control acknowledgement timed
// out; outcome unknown; re-discover and inspect before retrying: context
// deadline exceeded".
protocol::ControlSessionRecord v12ControlSessionRecord(const Context& ctx, const std::string& client,
                                                       const std::string& type, const Json& payload);

// Runs operation with the session to use, with c.ctx bounded by `bound` for
// its duration: the given session, or a temporary one granting capabilities
// that is started first and always stopped afterwards on its own budget.
// Throws the start's failure unchanged, the operation's, "stop temporary
// desktop control session: <cause>" (after the operation's message when both
// failed), "invalid desktop test timings <quoted value>" before anything is
// sent, and wraps any deadline expiry in "desktop operation timed out;
// outcome unknown; inspect before repeating input: <cause>".
void withV12ControlSessionWithin(CommandContext& c, const std::string& client, const std::string& session,
                                 const std::vector<std::string>& capabilities,
                                 const std::function<void(const std::string& session_id)>& operation,
                                 std::chrono::nanoseconds bound);

// Reads all of in, at most kMaxControlText bytes, unchanged. Throws "text
// exceeds the 1 MiB limit" or the read failure.
std::string readControlText(std::istream& in);

// Replaces c.ctx with a child ending after `timeout` until it goes, then puts
// the previous context back.
class ScopedCommandDeadline {
 public:
  ScopedCommandDeadline(CommandContext& c, std::chrono::nanoseconds timeout);
  ~ScopedCommandDeadline();
  ScopedCommandDeadline(const ScopedCommandDeadline&) = delete;
  ScopedCommandDeadline& operator=(const ScopedCommandDeadline&) = delete;

 private:
  CommandContext& c_;
  Context previous_;
};

// Throws "screen --timeout must be positive and at most 1m" unless timeout
// lies in (0, 1m].
void checkScreenTimeout(std::chrono::nanoseconds timeout);

// Accepts a path that does not exist or is a directory. Throws "screenshot
// destination <quoted name> already exists; choose a new path", or the stat failure.
void validateCaptureDestination(const std::string& path);

// The stream handler that prints a desktop operation's one result: with
// --json every envelope line as received; without, the terminal payload as
// indented JSON with sorted keys. Throws an "error" envelope's message.
EventHandler printV12Single(CommandContext& c, const std::string& terminal_type);

// The empty workspace reference every desktop request carries.
protocol::WorkspaceRef emptyWorkspace();

// Sends one desktop request in the session and prints its result with
// printV12Single.
void runV12Single(CommandContext& c, const std::string& client, const std::string& type, const Json& payload,
                  const std::string& terminal_type);

// The payloads of the input, clipboard and UI commands from the parsed
// flags (and standard input where a flag asks for it), session_id still
// empty. Throw the local refusals before anything is sent.
protocol::InputPerform inputPayload(CommandContext& c, const std::string& kind);
protocol::ClipboardRequest clipboardPayload(CommandContext& c, const std::string& operation);
protocol::UIRequest uiPayload(CommandContext& c, const std::string& operation);
// The capabilities a temporary session of a UI operation asks for.
std::vector<std::string> uiCapabilities(const std::string& operation);

}  // namespace zorv::cli
