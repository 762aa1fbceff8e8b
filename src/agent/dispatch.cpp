#include <sys/stat.h>

#include <functional>
#include <map>

#include "agent/agent.h"
#include "agent/files.h"
#include "agent/session.h"
#include "agent/sync.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"

namespace zorv::agent {

namespace {

void startJob(Session& s, const std::string& request_id, const protocol::JobStart& req) {
  try {
    std::string root = s.syncedWorkspace(req.workspace);
    protocol::JobRecord record;
    try {
      record = s.agent().jobs().start(root, req);
    } catch (...) {
      s.agent().logger().error("remote job start failed",
                               {{"request_id", request_id},
                                {"workspace_id", req.workspace.id},
                                {"workspace_name", req.workspace.name},
                                {"cwd", req.cwd},
                                {"argv_count", req.argv ? req.argv->size() : 0},
                                {"error", std::current_exception()}});
      throw;
    }
    s.reply("job.record", request_id, toJsonValue(record));
  } catch (...) {
    s.sendError(request_id, std::current_exception());
  }
}

void inspectJob(Session& s, const std::string& request_id, const protocol::JobRequest& req) {
  try {
    s.reply("job.record", request_id, toJsonValue(s.agent().jobs().inspect(req.job_id)));
  } catch (...) {
    s.sendError(request_id, std::current_exception());
  }
}

// Runs body as a registered request of the session on a task of its own.
void runRegistered(const std::shared_ptr<Session>& s, const std::string& request_id, const char* duplicate_message,
                   std::function<void(const Context&)> body) {
  auto ctx = s->register_(request_id);
  if (!ctx) {
    s->sendError(request_id, duplicate_message);
    return;
  }
  s->go([s, request_id, ctx = *ctx, body = std::move(body)] {
    try {
      body(ctx);
    } catch (...) {
      s->sendError(request_id, std::current_exception());
    }
    ctx.cancel();
    s->unregister(request_id);
  });
}

void stopJob(const std::shared_ptr<Session>& s, const std::string& request_id, const protocol::JobRequest& req) {
  runRegistered(s, request_id, "request id is already running", [s, request_id, req](const Context& ctx) {
    auto record = s->agent().jobs().stop(ctx, req.job_id);
    s->reply("job.record", request_id, toJsonValue(record));
  });
}

void logsJob(const std::shared_ptr<Session>& s, const std::string& request_id, const protocol::JobLogs& req) {
  runRegistered(s, request_id, "request id is already running", [s, request_id, req](const Context& ctx) {
    try {
      s->agent().jobs().streamLogs(ctx, req.job_id, req.follow, [&](const protocol::JobLog& chunk) {
        s->peer().writeMessage(ctx, "job.log", request_id, chunk);
      });
    } catch (...) {
      if (!is<Canceled>(std::current_exception())) throw;
    }
    s->reply("job.logs_done", request_id, toJsonValue(protocol::JobLogsDone{req.job_id}));
  });
}

using Handler = std::function<void(const std::shared_ptr<Session>&, const protocol::Envelope&)>;

template <typename T>
Handler row(std::function<void(const std::shared_ptr<Session>&, const protocol::Envelope&, T)> fn) {
  return [fn](const std::shared_ptr<Session>& s, const protocol::Envelope& env) {
    T payload;
    try {
      payload = protocol::decodePayload<T>(env);
    } catch (...) {
      s->sendError(env.request_id, std::current_exception());
      return;
    }
    fn(s, env, std::move(payload));
  };
}

const std::map<std::string, Handler>& dispatchTable() {
  static const std::map<std::string, Handler> kTable = {
      {"cancel", row<protocol::Cancel>([](auto& s, auto&, protocol::Cancel c) { s->cancel(c.target_request_id); })},
      {"exec.start",
       row<protocol::ExecStart>([](auto& s, auto& env, protocol::ExecStart e) { s->startExec(env.request_id, e); })},
      {"exec.stdin",
       row<protocol::ExecStdin>([](auto& s, auto& env, protocol::ExecStdin e) { s->writeExecStdin(env.request_id, e); })},
      {"job.start", row<protocol::JobStart>([](auto& s, auto& env, protocol::JobStart j) {
         j.session_id = env.session_id;
         startJob(*s, env.request_id, j);
       })},
      {"job.inspect",
       row<protocol::JobRequest>([](auto& s, auto& env, protocol::JobRequest j) { inspectJob(*s, env.request_id, j); })},
      {"job.stop",
       row<protocol::JobRequest>([](auto& s, auto& env, protocol::JobRequest j) { stopJob(s, env.request_id, j); })},
      {"job.logs", row<protocol::JobLogs>([](auto& s, auto& env, protocol::JobLogs j) { logsJob(s, env.request_id, j); })},
      {"forward.open", row<protocol::ForwardOpen>([](auto& s, auto& env, protocol::ForwardOpen f) {
         s->openForward(env.request_id, f);
       })},
      {"forward.data", row<protocol::ForwardData>([](auto& s, auto& env, protocol::ForwardData f) {
         s->writeForward(env.request_id, f);
       })},
      {"forward.close",
       row<protocol::ForwardClose>([](auto& s, auto&, protocol::ForwardClose f) { s->closeForward(f.connection_id); })},
      {"sync.start",
       row<protocol::SyncStart>([](auto& s, auto& env, protocol::SyncStart r) { startSync(*s, env.request_id, r); })},
      {"file.read", row<protocol::FileRead>([](auto& s, auto& env, protocol::FileRead r) {
         readFile(s, env.request_id, r, env.session_id);
       })},
      {"push.start",
       row<protocol::PushStart>([](auto& s, auto& env, protocol::PushStart p) { receivePush(s, env.request_id, p); })},
      {"control.session.start", row<protocol::ControlSessionStart>([](auto& s, auto& env, protocol::ControlSessionStart r) {
         s->startControlSession(env.request_id, r);
       })},
      {"control.session.inspect",
       row<protocol::ControlSessionRequest>([](auto& s, auto& env, protocol::ControlSessionRequest r) {
         s->inspectControlSession(env.request_id, r);
       })},
      {"control.session.stop",
       row<protocol::ControlSessionRequest>([](auto& s, auto& env, protocol::ControlSessionRequest r) {
         s->stopControlSession(env.request_id, r);
       })},
      {"screen.info",
       row<protocol::ScreenInfo>([](auto& s, auto& env, protocol::ScreenInfo r) { s->screenInfo(env.request_id, r); })},
      {"screen.capture", row<protocol::ScreenCapture>([](auto& s, auto& env, protocol::ScreenCapture r) {
         s->captureControlledScreen(env.request_id, r);
       })},
      {"input.perform", row<protocol::InputPerform>([](auto& s, auto& env, protocol::InputPerform r) {
         s->performInput(env.request_id, r);
       })},
      {"clipboard", row<protocol::ClipboardRequest>([](auto& s, auto& env, protocol::ClipboardRequest r) {
         s->accessClipboard(env.request_id, r);
       })},
      {"ui.request",
       row<protocol::UIRequest>([](auto& s, auto& env, protocol::UIRequest r) { s->performUI(env.request_id, r); })},
      {"npm.probe",
       row<protocol::NPMProbe>([](auto& s, auto& env, protocol::NPMProbe p) { probeNPM(s, env.request_id, p); })},
  };
  return kTable;
}

}  // namespace

void Agent::handleFleetEnvelope(const std::shared_ptr<Session>& s, const protocol::Envelope& env) {
  const auto& table = dispatchTable();
  auto it = table.find(env.type);
  if (it == table.end()) {
    s->sendError(env.request_id, "unsupported fleet operation " + quote(env.type));
    return;
  }
  it->second(s, env);
}

}  // namespace zorv::agent
