// How commands reach the per-user supervisor: one JSON call to its loopback
// API, finding the running supervisor or starting one, and the bulk stop of
// background tunnels.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "tunnel/records.h"

namespace zorv::tunnel {

using namespace std::chrono_literals;

// The whole exchange of one call, reply body included.
inline constexpr std::chrono::milliseconds kLocalCallTimeout = 250s;
inline constexpr std::size_t kLocalReplyLimit = 8388608;
inline constexpr std::size_t kLocalErrorLimit = 1048576;
// A health probe is answered within this or the supervisor counts as absent.
inline constexpr std::chrono::nanoseconds kProbeTimeout = 1s;
// How long a started supervisor has to answer, and how often it is asked.
inline constexpr std::chrono::nanoseconds kSupervisorStartTimeout = 10s;
inline constexpr std::chrono::nanoseconds kSupervisorStartPoll = 100ms;
// Largest record message an attachment reads.
inline constexpr std::size_t kAttachMessageLimit = 32768;

// Names the program of a call to the supervisor, whose own file an update
// may have replaced or removed.
inline constexpr std::string_view kProgramHeader = "X-ZORV-Program";

// Sends one request to the supervisor: GET without a body, else POST with
// body as JSON, naming this program in kProgramHeader when it can be found;
// a 2xx reply is decoded into out when given. Throws "invalid
// tunnel supervisor runtime" before sending anything to another address,
// the transport's failure, the reply's "error" text (or "tunnel supervisor
// HTTP %d") for a status of 300 or above, or the decoder's failure.
void localCall(const Context& ctx, const Runtime& rt, std::string_view path, const Json* body, Json* out);

// The supervisor's records (GET "/list"). Throws as localCall, or the
// decoder's failure.
std::vector<Record> localList(const Context& ctx, const Runtime& rt);

// The runtime of the running supervisor: the runtime file's, when its
// process lives and its /health gives the supervisor's own answer.
// Returns false when there is none.
bool probeSupervisor(Runtime& rt);

struct EnsureOptions {
  // The program started as the supervisor; empty means this program.
  std::string exe;
  std::chrono::nanoseconds start_timeout = kSupervisorStartTimeout;
  std::chrono::nanoseconds poll = kSupervisorStartPoll;
};

// Finds the running supervisor or starts one, detached in a session of its
// own with its output appended to supervisor.log, and waits for it. Throws
// the directory, executable, log-file or start failure, "tunnel supervisor
// did not start; inspect public-tunnels-v12/supervisor.log", or ctx's error.
Runtime ensureSupervisor(const Context& ctx, const EnsureOptions& options = {});

// Starts exe "--log-format json tunnel supervise" in a new session with
// both output streams on log_fd and the null device as input; a task reaps
// it should it end while this program runs. Throws the start failure.
void startDetachedSupervisor(const std::string& exe, int log_fd);

// Follows one foreground tunnel over the supervisor's attachment WebSocket,
// handing each record received to on_record, the final "stopped" one
// included. Returns when a "stopped" record without error arrives, or when
// ctx ends. Throws the stopped record's error, the dial failure ("failed to
// WebSocket dial: ..."), a read failure or the decoder's.
void attach(const Context& ctx, const Runtime& rt, const std::string& attachment,
            const std::function<void(const Record&)>& on_record);

// Asks the running supervisor to stop every background tunnel. Without a
// runtime file there is nothing to stop. Throws the runtime file's other
// failures or localCall's.
void stopBackground(const Context& ctx, bool preserve_autostart);

}  // namespace zorv::tunnel
