#include "tunnel/api.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <vector>

#include "core/crypto.h"
#include "tunnel/api_body.h"
#include "tunnel/settings.h"

namespace zorv::tunnel {

namespace {

struct StopBody {
  std::string target;
  bool preserve_autostart = false;
};
void from_json(const Json& j, StopBody& v) {
  JsonReader(j, "stop request").get("target", v.target).get("preserve_autostart", v.preserve_autostart);
}

struct InstallBody {
  bool preserve_autostart = false;
};
void from_json(const Json& j, InstallBody& v) {
  JsonReader(j, "installer request").get("preserve_autostart", v.preserve_autostart);
}

// The decoded path of the request target; the target itself when it does
// not parse (it then matches no endpoint).
std::string requestPath(const std::string& target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return target;
  return std::string(parsed->path());
}

}  // namespace

SupervisorAPI::SupervisorAPI(EntryStore& store, Workers& workers, StartEndpoints& starts, std::string token,
                             std::chrono::nanoseconds install_poll, std::function<void()> shutdown)
    : store_(store),
      workers_(workers),
      starts_(starts),
      token_(std::move(token)),
      install_poll_(install_poll),
      shutdown_(std::move(shutdown)) {}

bool SupervisorAPI::authorized(const net::ServerRequest& req) const {
  return constantTimeEqual(req.header("Authorization"), "Bearer " + token_);
}

void SupervisorAPI::handle(net::ServerRequest& req, net::ResponseWriter& w) {
  if (!authorized(req)) {
    localJSON(w, 401, errorBody("local supervisor authentication required"));
    return;
  }
  std::string path = requestPath(req.target());
  const std::string& method = req.method();
  if (path == "/health") {
    localJSON(w, 200, Json{{"ok", true}});
  } else if (path == "/list" && method == "GET") {
    serveList(w);
  } else if (path == "/attach") {
    starts_.serveAttach(req, w);
  } else if (method != "POST") {
    localJSON(w, 405, errorBody("unsupported method"));
  } else if (path == "/start") {
    starts_.serveStart(req, w);
  } else if (path == "/prepare-install") {
    servePrepareInstall(req, w);
  } else if (path == "/stop" || path == "/stop-background") {
    serveStop(req, w, path == "/stop-background");
  } else {
    localJSON(w, 404, errorBody("unknown supervisor endpoint"));
  }
}

void SupervisorAPI::serveList(net::ResponseWriter& w) {
  Json list = store_.locked([](EntryTable& table) {
    Json records = Json::array();
    for (const auto& e : table.entries) records.push_back(toJsonValue(e->def.record));
    return records;
  });
  localJSON(w, 200, list);
}

void SupervisorAPI::serveStop(net::ServerRequest& req, net::ResponseWriter& w, bool background) {
  auto body = readBody<StopBody>(req, kRequestBodyLimit);
  if (!body) {
    localJSON(w, 400, errorBody("invalid stop request"));
    return;
  }
  std::vector<EntryPtr> matched = store_.locked([&](EntryTable& table) {
    std::vector<EntryPtr> found;
    for (const auto& e : table.entries) {
      const Record& r = e->def.record;
      bool named = !body->target.empty() && (body->target == r.id || body->target == r.hostname);
      if (named || (background && e->def.request.background)) found.push_back(e);
    }
    return found;
  });
  std::string_view reason = background ? "stop-background" : "stop";
  for (const auto& e : matched) workers_.stop(e, body->preserve_autostart, kSourceLocal, reason);
  localJSON(w, 200, Json{{"stopping", matched.size()}});
}

void SupervisorAPI::servePrepareInstall(net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = readBody<InstallBody>(req, kRequestBodyLimit);
  if (!body) {
    localJSON(w, 400, errorBody("invalid installer request"));
    return;
  }
  std::vector<EntryPtr> collected = store_.locked([](EntryTable& table) {
    table.installing = true;
    return table.entries;
  });
  for (const auto& e : collected) {
    if (store_.snapshot(e).state == kStateStopped) continue;
    workers_.stop(e, body->preserve_autostart, kSourceInstaller, "prepare-install");
  }
  for (;;) {
    bool finished = store_.locked([&](EntryTable&) {
      return std::none_of(collected.begin(), collected.end(), [](const EntryPtr& e) {
        const Definition& d = e->def;
        return d.record.state != kStateStopped || d.stop_pending || e->worker || d.record.pid != 0;
      });
    });
    if (finished) {
      localJSON(w, 200, Json{{"cleanup_verified", true}});
      w.flush();
      shutdown_();
      return;
    }
    if (req.context().waitFor(install_poll_)) {
      store_.logger().warn("tunnel_installer_cleanup_pending");
      store_.locked([](EntryTable& table) { table.installing = false; });
      w.abort();
      return;
    }
  }
}

}  // namespace zorv::tunnel
