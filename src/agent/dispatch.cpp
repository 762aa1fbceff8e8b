#include "agent/dispatch.h"

#include <functional>
#include <map>

#include "agent/session.h"
#include "core/text.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"

namespace zorv::agent {

namespace {

using Handler = std::function<void(Session&, const protocol::Envelope&)>;

template <typename T>
Handler row(std::function<void(Session&, const protocol::Envelope&, T)> fn) {
  return [fn](Session& s, const protocol::Envelope& env) {
    T payload;
    try {
      payload = protocol::decodePayload<T>(env);
    } catch (...) {
      s.sendError(env.request_id, std::current_exception());
      return;
    }
    fn(s, env, std::move(payload));
  };
}

const std::map<std::string, Handler>& dispatchTable() {
  using Env = const protocol::Envelope&;
  static const std::map<std::string, Handler> kTable = {
      {"cancel", row<protocol::Cancel>([](Session& s, Env, protocol::Cancel c) { s.cancel(c.target_request_id); })},
      {"exec.start", row<protocol::ExecStart>([](Session& s, Env env, protocol::ExecStart e) {
         s.exec().startExec(env.request_id, e);
       })},
      {"exec.stdin", row<protocol::ExecStdin>([](Session& s, Env env, protocol::ExecStdin e) {
         s.exec().writeExecStdin(env.request_id, e);
       })},
      {"job.start", row<protocol::JobStart>([](Session& s, Env env, protocol::JobStart j) {
         j.session_id = env.session_id;
         s.exec().startJob(env.request_id, j);
       })},
      {"job.inspect", row<protocol::JobRequest>([](Session& s, Env env, protocol::JobRequest j) {
         s.exec().inspectJob(env.request_id, j);
       })},
      {"job.stop", row<protocol::JobRequest>([](Session& s, Env env, protocol::JobRequest j) {
         s.exec().stopJob(env.request_id, j);
       })},
      {"job.logs",
       row<protocol::JobLogs>([](Session& s, Env env, protocol::JobLogs j) { s.exec().logsJob(env.request_id, j); })},
      {"forward.open", row<protocol::ForwardOpen>([](Session& s, Env env, protocol::ForwardOpen f) {
         s.forwards().openForward(env.request_id, f);
       })},
      {"forward.data", row<protocol::ForwardData>([](Session& s, Env env, protocol::ForwardData f) {
         s.forwards().writeForward(env.request_id, f);
       })},
      {"forward.close", row<protocol::ForwardClose>([](Session& s, Env, protocol::ForwardClose f) {
         s.forwards().closeForward(f.connection_id, f.error);
       })},
      {"sync.start", row<protocol::SyncStart>([](Session& s, Env env, protocol::SyncStart r) {
         s.sync().startSync(env.request_id, r);
       })},
      {"file.read", row<protocol::FileRead>([](Session& s, Env env, protocol::FileRead r) {
         s.files().readFile(env.request_id, r, env.session_id);
       })},
      {"push.start", row<protocol::PushStart>([](Session& s, Env env, protocol::PushStart p) {
         s.files().receivePush(env.request_id, p);
       })},
      {"npm.probe", row<protocol::NPMProbe>([](Session& s, Env env, protocol::NPMProbe p) {
         s.files().probeNPM(env.request_id, p);
       })},
      {"control.session.start",
       row<protocol::ControlSessionStart>([](Session& s, Env env, protocol::ControlSessionStart r) {
         s.control().startControlSession(env.request_id, r);
       })},
      {"control.session.inspect",
       row<protocol::ControlSessionRequest>([](Session& s, Env env, protocol::ControlSessionRequest r) {
         s.control().inspectControlSession(env.request_id, r);
       })},
      {"control.session.stop",
       row<protocol::ControlSessionRequest>([](Session& s, Env env, protocol::ControlSessionRequest r) {
         s.control().stopControlSession(env.request_id, r);
       })},
      {"screen.info", row<protocol::ScreenInfo>([](Session& s, Env env, protocol::ScreenInfo r) {
         s.control().screenInfo(env.request_id, r);
       })},
      {"screen.capture", row<protocol::ScreenCapture>([](Session& s, Env env, protocol::ScreenCapture r) {
         s.control().captureControlledScreen(env.request_id, r);
       })},
      {"input.perform", row<protocol::InputPerform>([](Session& s, Env env, protocol::InputPerform r) {
         s.control().performInput(env.request_id, r);
       })},
      {"clipboard", row<protocol::ClipboardRequest>([](Session& s, Env env, protocol::ClipboardRequest r) {
         s.control().accessClipboard(env.request_id, r);
       })},
      {"ui.request", row<protocol::UIRequest>([](Session& s, Env env, protocol::UIRequest r) {
         s.control().performUI(env.request_id, r);
       })},
  };
  return kTable;
}

}  // namespace

void handleFleetEnvelope(Session& s, const protocol::Envelope& env) {
  const auto& table = dispatchTable();
  auto it = table.find(env.type);
  if (it == table.end()) {
    s.sendError(env.request_id, "unsupported fleet operation " + quote(env.type));
    return;
  }
  it->second(s, env);
}

}  // namespace zorv::agent
