#include "protocol/types.h"

#include <array>

namespace zorv::protocol {

namespace {

constexpr unsigned CL = kRoleCommandLine;
constexpr unsigned PD = kRoleParentDaemon;
constexpr unsigned CA = kRoleClientAgent;
constexpr unsigned RL = kRoleRelay;

constexpr TypeInfo Msg(std::string_view type, std::string_view payload, unsigned from, unsigned to) {
  return TypeInfo{type, payload, from, to, TypeKind::Message, {}, false};
}
constexpr TypeInfo Req(std::string_view type, std::string_view payload, unsigned from, unsigned to,
                       std::string_view terminal) {
  return TypeInfo{type, payload, from, to, TypeKind::Request, terminal, false};
}
constexpr TypeInfo Rep(std::string_view type, std::string_view payload, unsigned from, unsigned to, bool ends) {
  return TypeInfo{type, payload, from, to, TypeKind::Reply, {}, ends};
}

constexpr std::array kTypes = {
    // Connection, errors and cancellation.
    Msg(kTypeHello, "protocol.Hello", CA | PD, RL),
    Rep(kTypeError, "protocol.Error", CA | PD, CL | PD, true),
    Msg(kTypeCancel, "protocol.Cancel", PD, CA),
    // Commands and retained outcomes.
    Req(kTypeExecStart, "protocol.ExecStart", CL, CA, kTypeExecResult),
    Msg(kTypeExecStdin, "protocol.ExecStdin", kRoleNone, CA),
    Rep(kTypeExecReady, "protocol.ExecReady", CA, CL, false),
    Rep(kTypeExecOutput, "protocol.ExecOutput", CA, CL, false),
    Rep(kTypeExecResult, "protocol.ExecResult", CA, CL, true),
    Msg(kTypeExecReceipt, "protocol.ExecResult", CA, RL),
    Msg(kTypeExecResultAck, "", RL, CA),
    // Retained jobs.
    Req(kTypeJobStart, "protocol.JobStart", CL, CA, kTypeJobRecord),
    Req(kTypeJobStop, "protocol.JobRequest", CL, CA, kTypeJobRecord),
    Req(kTypeJobInspect, "protocol.JobRequest", CL, CA, kTypeJobRecord),
    Rep(kTypeJobRecord, "protocol.JobRecord", CA, CL, true),
    Msg(kTypeJobUpdate, "protocol.JobUpdate", CA, RL),
    Req(kTypeJobLogs, "protocol.JobLogs", CL, CA, kTypeJobLogsDone),
    Rep(kTypeJobLog, "protocol.JobLog", CA, CL, false),
    Rep(kTypeJobLogsDone, "protocol.JobLogsDone", CA, CL, true),
    // Files, pushes and npm.
    Req(kTypeFileRead, "protocol.FileRead", CL, CA, kTypeFileResult),
    Rep(kTypeFileMeta, "protocol.FileMeta", CA, CL, false),
    Rep(kTypeFileChunk, "protocol.FileChunk", CA, CL, false),
    Rep(kTypeFileResult, "protocol.FileResult", CA, CL, true),
    Req(kTypePushStart, "protocol.PushStart", CL, CA, kTypePushResult),
    Rep(kTypePushResult, "protocol.PushResult", CA, CL, true),
    Req(kTypeNPMProbe, "protocol.NPMProbe", CL, CA, kTypeNPMProbeResult),
    Rep(kTypeNPMProbeResult, "protocol.NPMProbeResult", CA, CL, true),
    // Repository sync and transfers.
    Req(kTypeSyncStart, "protocol.SyncStart", PD, CA, kTypeSyncResult),
    Rep(kTypeSyncProgress, "protocol.SyncProgress", CA | PD, PD | CL, false),
    Rep(kTypeSyncResult, "protocol.SyncResult", CA | PD, PD | CL, true),
    Rep(kTypeTransferProgress, "fleetapi.TransferProgress", CA | PD, CL, false),
    // Desktop control.
    Req(kTypeControlSessionStart, "protocol.ControlSessionStart", CL, CA, kTypeControlSessionRecord),
    Req(kTypeControlSessionStop, "protocol.ControlSessionRequest", CL, CA, kTypeControlSessionRecord),
    Req(kTypeControlSessionInspect, "protocol.ControlSessionRequest", CL, CA, kTypeControlSessionRecord),
    Rep(kTypeControlSessionRecord, "protocol.ControlSessionRecord", CA, CL, true),
    Req(kTypeScreenInfo, "protocol.ScreenInfo", CL, CA, kTypeScreenInfoResult),
    Rep(kTypeScreenInfoResult, "protocol.ScreenInfoResult", CA, CL, true),
    Req(kTypeScreenCapture, "protocol.ScreenCapture", CL, CA, kTypeScreenResult),
    Rep(kTypeScreenResult, "protocol.ScreenCaptureResult", CA, CL, true),
    Req(kTypeInputPerform, "protocol.InputPerform", CL, CA, kTypeInputResult),
    Rep(kTypeInputResult, "protocol.InputResult", CA, CL, true),
    Req(kTypeUIRequest, "protocol.UIRequest", CL, CA, kTypeUIResult),
    Rep(kTypeUIResult, "protocol.UIResult", CA, CL, true),
    Req(kTypeClipboard, "protocol.ClipboardRequest", CL, CA, kTypeClipboardResult),
    Rep(kTypeClipboardResult, "protocol.ClipboardResult", CA, CL, true),
    // Port forwards.
    Req(kTypeForwardOpen, "protocol.ForwardOpen", PD, CA, kTypeForwardClose),
    Rep(kTypeForwardOpened, "protocol.ForwardOpened", CA, PD, false),
    Rep(kTypeForwardData, "protocol.ForwardData", PD | CA, PD | CA, false),
    Rep(kTypeForwardClose, "protocol.ForwardClose", PD | CA, PD | CA, true),
    Rep(kTypeForwardListening, "protocol.ForwardListening", PD, CL, false),
    // Claim cleanup and the relay's dashboard.
    Msg(kTypeSessionCleanup, "protocol.SessionCleanup", RL, CA),
    Msg(kTypeSessionCleanupResult, "protocol.CleanupResult", CA, RL),
    Req(kTypeDashboardOperation, "protocol.DashboardOperation", RL, PD, {}),
    Msg(kTypeDashboardEvent, "protocol.Envelope", PD, RL),
};

}  // namespace

std::span<const TypeInfo> EnvelopeTypes() { return kTypes; }

const TypeInfo* LookupType(std::string_view type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

bool IsKnownType(std::string_view type) { return LookupType(type) != nullptr; }

bool IsRequestType(std::string_view type) {
  const TypeInfo* t = LookupType(type);
  return t && t->kind == TypeKind::Request;
}

std::vector<std::string_view> TerminalTypes(std::string_view request_type) {
  std::vector<std::string_view> out;
  const TypeInfo* t = LookupType(request_type);
  if (t && t->kind == TypeKind::Request && !t->terminal.empty()) out.push_back(t->terminal);
  out.push_back(kTypeError);
  return out;
}

bool IsTerminal(std::string_view request_type, std::string_view reply_type) {
  for (auto t : TerminalTypes(request_type)) {
    if (t == reply_type) return true;
  }
  return false;
}

}  // namespace zorv::protocol
