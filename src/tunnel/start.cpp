#include "tunnel/start.h"

#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "fleetstate/runtime.h"
#include "net/json_api.h"
#include "net/tcp.h"
#include "platform/application.h"
#include "protocol/websocket_server.h"
#include "tunnel/api_body.h"
#include "tunnel/local.h"
#include "tunnel/login.h"

namespace zorv::tunnel {

namespace {

constexpr std::string_view kInstalling = "installer is stopping this supervisor";

// The decimal port of "http://host:port"; 0 when any step fails.
std::int64_t portOf(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  try {
    std::string port = net::splitHostPort(std::string(url)).port;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(port);
  } catch (const std::exception&) {
    return 0;
  }
}

bool differentConfiguration(const Entry& e, const StartRequest& r, const std::string& machine_id) {
  const StartRequest& have = e.def.request;
  return e.def.machine_id != machine_id || have.port != r.port || have.host_header != r.host_header ||
         have.background != r.background || have.autostart != r.autostart;
}

}  // namespace

StartEndpoints::StartEndpoints(EntryStore& store, Workers& workers, const EntryRelay& relay, std::string supervisor_url,
                               const StartTimings& timings, Context supervisor, TaskGroup& tasks)
    : store_(store),
      workers_(workers),
      relay_(relay),
      supervisor_url_(std::move(supervisor_url)),
      timings_(timings),
      supervisor_(std::move(supervisor)),
      tasks_(tasks) {}

struct StartEndpoints::StartDecision {
  int status = 200;
  Json body;
};

std::optional<StartEndpoints::StartDecision> StartEndpoints::decideStartLocked(const EntryTable& table,
                                                                               const StartRequest& r,
                                                                               const std::string& machine_id) const {
  for (const auto& e : table.entries) {
    const Definition& d = e->def;
    bool live = d.record.state != kStateStopped && !d.stop_pending;
    bool same_name =
        !r.hostname.empty() && (r.hostname == d.record.hostname || r.hostname == toLowerAscii(d.request.hostname));
    bool same_request = !r.request_id.empty() && r.request_id == d.request.request_id;
    if (live && (same_name || same_request)) {
      if (differentConfiguration(*e, r, machine_id)) {
        return StartDecision{409, errorBody("tunnel already runs with another configuration; stop it first")};
      }
      if (std::string failure = startFailureText(d.record); !failure.empty()) {
        Json body = errorBody(failure);
        body["tunnel"] = toJsonValue(d.record);
        return StartDecision{502, std::move(body)};
      }
      if (d.record.id.empty()) return StartDecision{409, errorBody("this tunnel is already starting; inspect it shortly")};
      return StartDecision{200, toJsonValue(StartResult{d.record, "", true})};
    }
    // An entry that is finished or still owes its cleanup keeps its key: its
    // relay state must not be lost under a new start.
    if (same_request) {
      return StartDecision{409, errorBody("tunnel request id is already used; start without one to get a new one")};
    }
    if (e->metrics_port != 0 && r.port == e->metrics_port) {
      return StartDecision{400, errorBody("connector management port cannot be exposed")};
    }
  }
  return std::nullopt;
}

void StartEndpoints::serveStart(net::ServerRequest& req, net::ResponseWriter& w) {
  if (store_.locked([](EntryTable& table) { return table.installing; })) {
    return net::writeError(w, 409, std::string(kInstalling));
  }
  auto body = readBody<StartRequest>(req, kStartBodyLimit);
  if (!body) return net::writeError(w, 400, "invalid start request");
  StartRequest r = std::move(*body);
  try {
    r.validate({portOf(supervisor_url_)});
  } catch (const std::exception& ex) {
    return net::writeError(w, 400, ex.what());
  }
  try {
    fleetstate::Runtime parent = fleetstate::loadRuntime();
    if (portOf(parent.control_url) == r.port) {
      return net::writeError(w, 400, "ZORV management port cannot be exposed");
    }
  } catch (const std::exception&) {
    // No readable parent runtime: no daemon port to keep out.
  }
  std::optional<fleetapi::MachineAccess> access;
  try {
    access = relay_.machine(r.role);
  } catch (const std::exception& ex) {
    return net::writeError(w, 400, ex.what());
  }
  r.role = access->profile.role;
  r.hostname = toLowerAscii(trimUnicodeSpace(r.hostname));
  if (!r.hostname.empty() && r.hostname.find('.') == std::string::npos) {
    std::vector<Domain> domains;
    try {
      access->client.json(req.context(), "GET", "/v12/tunnel-domains", nullptr, fleetapi::into(domains));
    } catch (const std::exception& ex) {
      return net::writeError(w, 503, ex.what());
    }
    for (const auto& d : domains) {
      if (d.name == r.domain || d.id == r.domain || (d.primary && r.domain.empty())) {
        r.hostname += "." + d.name;
        break;
      }
    }
    if (r.hostname.find('.') == std::string::npos) {
      return net::writeError(w, 400,
                             "no approved primary domain; register a domain first: zorv tunnel domain add <DOMAIN> "
                             "--primary");
    }
  }

  auto e = std::make_shared<Entry>();
  auto refused = store_.locked([&](EntryTable& table) -> std::optional<StartDecision> {
    if (table.installing) return StartDecision{409, errorBody(kInstalling)};
    if (auto decided = decideStartLocked(table, r, access->profile.device_id)) return decided;
    if (r.request_id.empty()) r.request_id = randomID();
    e->attachment = randomID();
    e->requester = req.header(kProgramHeader);
    e->def.request = r;
    e->def.machine_id = access->profile.device_id;
    e->def.record.request_id = r.request_id;
    e->def.record.port = r.port;
    e->def.record.background = r.background;
    e->def.record.autostart = r.autostart;
    e->def.record.state = kStateProvisioning;
    table.entries.push_back(e);
    try {
      store_.saveLocked();
    } catch (const std::exception&) {
      table.entries.pop_back();
      return StartDecision{500, errorBody("cannot persist tunnel request")};
    }
    return std::nullopt;
  });
  if (refused) return net::writeJSON(w, refused->status, refused->body);
  if (r.autostart) {
    try {
      std::string requester = store_.locked([&](EntryTable&) { return e->requester; });
      setLoginStartup(true, platform::startableProgram(requester));
    } catch (const std::exception& ex) {
      store_.update(e, [](Entry& x) {
        x.def.stop_pending = false;
        x.def.record.state = kStateStopped;
        x.def.request.autostart = false;
        x.def.record.autostart = false;
      });
      return net::writeError(w, 500, ex.what());
    }
  }
  workers_.launch(e, true);

  const StartTimings& t = timings_;
  auto deadline = Context::Clock::now() + t.wait;
  for (;;) {
    Record rec = store_.snapshot(e);
    if (std::string failure = startFailureText(rec); !failure.empty()) {
      store_.log("tunnel_start_failed", e);
      Json reply = errorBody(failure);
      reply["tunnel"] = toJsonValue(rec);
      return net::writeJSON(w, 502, reply);
    }
    if (!rec.id.empty()) {
      std::string attachment = store_.locked([&](EntryTable&) { return e->attachment; });
      net::writeJSON(w, 200, toJsonValue(StartResult{rec, attachment, false}));
      if (!r.background) {
        tasks_.go([this, e](const Context&) {
          try {
            attachmentDeadline(e);
          } catch (const std::exception& ex) {
            // Kept from the task group, whose failure would cancel every worker.
            store_.logger().error("tunnel attachment deadline failed",
                                  {{"request_id", store_.request(e).request_id}, {"error", ex}});
          }
        });
      }
      return;
    }
    auto now = Context::Clock::now();
    if (now >= deadline) {
      net::writeError(w, 504, "tunnel setup timed out; inspect local tunnel diagnostics");
      workers_.stop(e, Autostart::kClear, kSourceLocal, kReasonStartTimeout);
      return;
    }
    if (req.context().waitFor(std::min<Context::Clock::duration>(t.poll, deadline - now))) {
      if (!r.background) workers_.stop(e, Autostart::kClear, kSourceLocal, kReasonStartRequestEnded);
      w.abort();
      return;
    }
  }
}

void StartEndpoints::attachmentDeadline(const EntryPtr& e) {
  if (supervisor_.waitFor(timings_.attachment_deadline)) return;
  bool attached = store_.locked([&](EntryTable&) { return e->attached; });
  if (!attached) workers_.stop(e, Autostart::kClear, kSourceAttachment, kReasonAttachmentTimeout);
}

void StartEndpoints::serveAttach(net::ServerRequest& req, net::ResponseWriter& w) {
  std::string claim = req.header("X-ZORV-Attachment");
  EntryPtr e = store_.locked([&](EntryTable& table) -> EntryPtr {
    for (const auto& x : table.entries) {
      if (claim.empty() || x->attachment.empty() || !constantTimeEqual(claim, x->attachment)) continue;
      if (x->attached || x->def.request.background || x->def.stop_pending) continue;
      x->attached = true;
      return x;
    }
    return nullptr;
  });
  if (!e) return net::writeError(w, 409, "attachment is unavailable");
  std::shared_ptr<protocol::Connection> conn;
  try {
    conn = protocol::AcceptWebSocket(w.takeConnection(), req, kAttachmentReadLimit);
  } catch (const std::exception&) {
    workers_.stop(e, Autostart::kClear, kSourceAttachment, kReasonAttachmentRejected);
    return;
  }
  const StartTimings& t = timings_;
  Context stream = req.context().child();
  // Nothing is read from the terminal: any message, a close or a failure ends the stream.
  std::thread watch([&] {
    try {
      conn->readMessage(stream);
    } catch (const std::exception&) {
      // The stream ends either way.
    }
    stream.cancel();
  });
  for (;;) {
    Record rec = store_.snapshot(e);
    try {
      conn->writeText(stream.withTimeout(t.attachment_write), dumpJson(toJsonValue(rec)));
    } catch (const std::exception&) {
      break;
    }
    if (rec.state == kStateStopped || stream.waitFor(t.attachment_interval)) break;
  }
  workers_.stop(e, Autostart::kClear, kSourceAttachment, kReasonAttachmentEnded);
  conn->closeNow();
  stream.cancel();
  watch.join();
}

}  // namespace zorv::tunnel
