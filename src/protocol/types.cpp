#include "protocol/types.h"

#include <array>

namespace zorv::protocol {

namespace {

constexpr unsigned kCl = kRoleCommandLine;
constexpr unsigned kPd = kRoleParentDaemon;
constexpr unsigned kCa = kRoleClientAgent;
constexpr unsigned kRl = kRoleRelay;

constexpr TypeInfo msg(std::string_view type, std::string_view payload, unsigned from, unsigned to) {
  return TypeInfo{type, payload, from, to, TypeKind::kMessage, {}, false};
}
constexpr TypeInfo req(std::string_view type, std::string_view payload, unsigned from, unsigned to,
                       std::string_view terminal) {
  return TypeInfo{type, payload, from, to, TypeKind::kRequest, terminal, false};
}
constexpr TypeInfo rep(std::string_view type, std::string_view payload, unsigned from, unsigned to, bool ends) {
  return TypeInfo{type, payload, from, to, TypeKind::kReply, {}, ends};
}

constexpr std::array kTypes = {
    // Connection, errors and cancellation.
    msg(kTypeHello, "protocol.Hello", kCa | kPd, kRl),
    rep(kTypeError, "protocol.Error", kCa | kPd, kCl | kPd, true),
    msg(kTypeCancel, "protocol.Cancel", kPd, kCa),
    // Commands and retained outcomes.
    req(kTypeExecStart, "protocol.ExecStart", kCl, kCa, kTypeExecResult),
    msg(kTypeExecStdin, "protocol.ExecStdin", kRoleNone, kCa),
    rep(kTypeExecReady, "protocol.ExecReady", kCa, kCl, false),
    rep(kTypeExecOutput, "protocol.ExecOutput", kCa, kCl, false),
    rep(kTypeExecResult, "protocol.ExecResult", kCa, kCl, true),
    msg(kTypeExecReceipt, "protocol.ExecResult", kCa, kRl),
    msg(kTypeExecResultAck, "", kRl, kCa),
    // Retained jobs.
    req(kTypeJobStart, "protocol.JobStart", kCl, kCa, kTypeJobRecord),
    req(kTypeJobStop, "protocol.JobRequest", kCl, kCa, kTypeJobRecord),
    req(kTypeJobInspect, "protocol.JobRequest", kCl, kCa, kTypeJobRecord),
    rep(kTypeJobRecord, "protocol.JobRecord", kCa, kCl, true),
    msg(kTypeJobUpdate, "protocol.JobUpdate", kCa, kRl),
    req(kTypeJobLogs, "protocol.JobLogs", kCl, kCa, kTypeJobLogsDone),
    rep(kTypeJobLog, "protocol.JobLog", kCa, kCl, false),
    rep(kTypeJobLogsDone, "protocol.JobLogsDone", kCa, kCl, true),
    // Files, pushes and npm.
    req(kTypeFileRead, "protocol.FileRead", kCl, kCa, kTypeFileResult),
    rep(kTypeFileMeta, "protocol.FileMeta", kCa, kCl, false),
    rep(kTypeFileChunk, "protocol.FileChunk", kCa, kCl, false),
    rep(kTypeFileResult, "protocol.FileResult", kCa, kCl, true),
    req(kTypePushStart, "protocol.PushStart", kCl, kCa, kTypePushResult),
    rep(kTypePushResult, "protocol.PushResult", kCa, kCl, true),
    req(kTypeNPMProbe, "protocol.NPMProbe", kCl, kCa, kTypeNPMProbeResult),
    rep(kTypeNPMProbeResult, "protocol.NPMProbeResult", kCa, kCl, true),
    // Repository sync and transfers.
    req(kTypeSyncStart, "protocol.SyncStart", kPd, kCa, kTypeSyncResult),
    rep(kTypeSyncProgress, "protocol.SyncProgress", kCa | kPd, kPd | kCl, false),
    rep(kTypeSyncResult, "protocol.SyncResult", kCa | kPd, kPd | kCl, true),
    rep(kTypeTransferProgress, "fleetapi.TransferProgress", kCa | kPd, kCl, false),
    // Desktop control.
    req(kTypeControlSessionStart, "protocol.ControlSessionStart", kCl, kCa, kTypeControlSessionRecord),
    req(kTypeControlSessionStop, "protocol.ControlSessionRequest", kCl, kCa, kTypeControlSessionRecord),
    req(kTypeControlSessionInspect, "protocol.ControlSessionRequest", kCl, kCa, kTypeControlSessionRecord),
    rep(kTypeControlSessionRecord, "protocol.ControlSessionRecord", kCa, kCl, true),
    req(kTypeScreenInfo, "protocol.ScreenInfo", kCl, kCa, kTypeScreenInfoResult),
    rep(kTypeScreenInfoResult, "protocol.ScreenInfoResult", kCa, kCl, true),
    req(kTypeScreenCapture, "protocol.ScreenCapture", kCl, kCa, kTypeScreenResult),
    rep(kTypeScreenResult, "protocol.ScreenCaptureResult", kCa, kCl, true),
    req(kTypeInputPerform, "protocol.InputPerform", kCl, kCa, kTypeInputResult),
    rep(kTypeInputResult, "protocol.InputResult", kCa, kCl, true),
    req(kTypeUIRequest, "protocol.UIRequest", kCl, kCa, kTypeUIResult),
    rep(kTypeUIResult, "protocol.UIResult", kCa, kCl, true),
    req(kTypeClipboard, "protocol.ClipboardRequest", kCl, kCa, kTypeClipboardResult),
    rep(kTypeClipboardResult, "protocol.ClipboardResult", kCa, kCl, true),
    // Port forwards.
    req(kTypeForwardOpen, "protocol.ForwardOpen", kPd, kCa, kTypeForwardClose),
    rep(kTypeForwardOpened, "protocol.ForwardOpened", kCa, kPd, false),
    rep(kTypeForwardData, "protocol.ForwardData", kPd | kCa, kPd | kCa, false),
    rep(kTypeForwardClose, "protocol.ForwardClose", kPd | kCa, kPd | kCa, true),
    rep(kTypeForwardListening, "protocol.ForwardListening", kPd, kCl, false),
    // Claim cleanup and the relay's dashboard.
    msg(kTypeSessionCleanup, "protocol.SessionCleanup", kRl, kCa),
    msg(kTypeSessionCleanupResult, "protocol.CleanupResult", kCa, kRl),
    req(kTypeDashboardOperation, "protocol.DashboardOperation", kRl, kPd, {}),
    msg(kTypeDashboardEvent, "protocol.Envelope", kPd, kRl),
};

}  // namespace

std::span<const TypeInfo> envelopeTypes() { return kTypes; }

const TypeInfo* lookupType(std::string_view type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

bool isKnownType(std::string_view type) { return lookupType(type) != nullptr; }

bool isRequestType(std::string_view type) {
  const TypeInfo* t = lookupType(type);
  return t && t->kind == TypeKind::kRequest;
}

std::vector<std::string_view> terminalTypes(std::string_view request_type) {
  std::vector<std::string_view> out;
  const TypeInfo* t = lookupType(request_type);
  if (t && t->kind == TypeKind::kRequest && !t->terminal.empty()) out.push_back(t->terminal);
  out.push_back(kTypeError);
  return out;
}

bool isTerminal(std::string_view request_type, std::string_view reply_type) {
  for (auto t : terminalTypes(request_type)) {
    if (t == reply_type) return true;
  }
  return false;
}

}  // namespace zorv::protocol
