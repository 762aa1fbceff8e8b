// The envelope types as data: the payload record of each, who sends and who
// handles it, and which replies end a request. The parent daemon ends a
// command's stream with it and the command line knows when to stop reading.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace zorv::protocol {

inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeCancel = "cancel";
inline constexpr std::string_view kTypeExecStart = "exec.start";
inline constexpr std::string_view kTypeExecStdin = "exec.stdin";
inline constexpr std::string_view kTypeExecReady = "exec.ready";
inline constexpr std::string_view kTypeExecOutput = "exec.output";
inline constexpr std::string_view kTypeExecResult = "exec.result";
inline constexpr std::string_view kTypeExecReceipt = "exec.receipt";
inline constexpr std::string_view kTypeExecResultAck = "exec.result.ack";
inline constexpr std::string_view kTypeJobStart = "job.start";
inline constexpr std::string_view kTypeJobStop = "job.stop";
inline constexpr std::string_view kTypeJobInspect = "job.inspect";
inline constexpr std::string_view kTypeJobRecord = "job.record";
inline constexpr std::string_view kTypeJobUpdate = "job.update";
inline constexpr std::string_view kTypeJobLogs = "job.logs";
inline constexpr std::string_view kTypeJobLog = "job.log";
inline constexpr std::string_view kTypeJobLogsDone = "job.logs_done";
inline constexpr std::string_view kTypeFileRead = "file.read";
inline constexpr std::string_view kTypeFileMeta = "file.meta";
inline constexpr std::string_view kTypeFileChunk = "file.chunk";
inline constexpr std::string_view kTypeFileResult = "file.result";
inline constexpr std::string_view kTypePushStart = "push.start";
inline constexpr std::string_view kTypePushResult = "push.result";
inline constexpr std::string_view kTypeNPMProbe = "npm.probe";
inline constexpr std::string_view kTypeNPMProbeResult = "npm.probe.result";
inline constexpr std::string_view kTypeSyncStart = "sync.start";
inline constexpr std::string_view kTypeSyncProgress = "sync.progress";
inline constexpr std::string_view kTypeSyncResult = "sync.result";
inline constexpr std::string_view kTypeTransferProgress = "transfer.progress";
inline constexpr std::string_view kTypeControlSessionStart = "control.session.start";
inline constexpr std::string_view kTypeControlSessionStop = "control.session.stop";
inline constexpr std::string_view kTypeControlSessionInspect = "control.session.inspect";
inline constexpr std::string_view kTypeControlSessionRecord = "control.session.record";
inline constexpr std::string_view kTypeScreenInfo = "screen.info";
inline constexpr std::string_view kTypeScreenInfoResult = "screen.info.result";
inline constexpr std::string_view kTypeScreenCapture = "screen.capture";
inline constexpr std::string_view kTypeScreenResult = "screen.result";
inline constexpr std::string_view kTypeInputPerform = "input.perform";
inline constexpr std::string_view kTypeInputResult = "input.result";
inline constexpr std::string_view kTypeUIRequest = "ui.request";
inline constexpr std::string_view kTypeUIResult = "ui.result";
inline constexpr std::string_view kTypeClipboard = "clipboard";
inline constexpr std::string_view kTypeClipboardResult = "clipboard.result";
inline constexpr std::string_view kTypeForwardOpen = "forward.open";
inline constexpr std::string_view kTypeForwardOpened = "forward.opened";
inline constexpr std::string_view kTypeForwardData = "forward.data";
inline constexpr std::string_view kTypeForwardClose = "forward.close";
inline constexpr std::string_view kTypeForwardListening = "forward.listening";
inline constexpr std::string_view kTypeSessionCleanup = "session.cleanup";
inline constexpr std::string_view kTypeSessionCleanupResult = "session.cleanup.result";
inline constexpr std::string_view kTypeDashboardOperation = "dashboard.operation";
inline constexpr std::string_view kTypeDashboardEvent = "dashboard.event";

// The "type" of a dashboard operation that asks the parent for a repository
// sync rather than naming a client envelope type.
inline constexpr std::string_view kDashboardSync = "sync";

// Components that send or handle envelopes, combined as bit flags.
enum Role : unsigned {
  kRoleNone = 0,
  kRoleCommandLine = 1u << 0,
  kRoleParentDaemon = 1u << 1,
  kRoleClientAgent = 1u << 2,
  kRoleRelay = 1u << 3,
};

enum class TypeKind {
  kMessage,  // not a request and never ends one
  kRequest,  // opens a request that ends at one of its terminal types
  kReply,    // part of a request's reply stream
};

struct TypeInfo {
  std::string_view type;
  // Name of the payload record ("protocol.Hello", "fleetapi.TransferProgress");
  // empty for a type without payload.
  std::string_view payload;
  unsigned senders = kRoleNone;
  unsigned handlers = kRoleNone;
  TypeKind kind = TypeKind::kMessage;
  // For a request: its terminal reply type besides "error"; empty for a
  // request whose terminal types travel in its payload ("dashboard.operation").
  std::string_view terminal;
  // For a reply: it ends the request it answers.
  bool ends_request = false;
};

// Every envelope type, in the order of the type tables.
std::span<const TypeInfo> envelopeTypes();

// The entry of a type; nullptr for an unknown type.
const TypeInfo* lookupType(std::string_view type);

bool isKnownType(std::string_view type);
bool isRequestType(std::string_view type);

// The reply types that end a request of the given type, "error" last. A type
// that is not a request (or is unknown) gets only "error"; the same holds for
// a dashboard operation, whose further terminal types are in its payload.
std::vector<std::string_view> terminalTypes(std::string_view request_type);

// Whether a reply of reply_type ends a request of request_type.
bool isTerminal(std::string_view request_type, std::string_view reply_type);

}  // namespace zorv::protocol
