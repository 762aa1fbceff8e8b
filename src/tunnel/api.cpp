#include "tunnel/api.h"

#include <algorithm>
#include <vector>

#include "core/crypto.h"
#include "net/json_api.h"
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

}  // namespace

SupervisorAPI::SupervisorAPI(EntryStore& store, Workers& workers, StartEndpoints& starts, std::string token,
                             std::chrono::nanoseconds install_poll, std::function<void()> shutdown)
    : store_(store),
      workers_(workers),
      starts_(starts),
      token_(std::move(token)),
      install_poll_(install_poll),
      shutdown_(std::move(shutdown)),
      // Callers rely on the path being compared as sent and on a JSON reply
      // to everything, a malformed target included.
      router_(net::RouterOptions{.exact_paths = true, .json_replies = true}) {
  router_.handleAnyMethod("/health", [](net::ServerRequest&, net::ResponseWriter& w) {
    net::writeJSON(w, 200, Json{{"ok", true}});
  });
  router_.handle("GET", "/list", [this](net::ServerRequest&, net::ResponseWriter& w) { serveList(w); });
  router_.handleAnyMethod("/attach", [this](net::ServerRequest& req, net::ResponseWriter& w) {
    starts_.serveAttach(req, w);
  });
  router_.handle("POST", "/start", [this](net::ServerRequest& req, net::ResponseWriter& w) {
    starts_.serveStart(req, w);
  });
  router_.handle("POST", "/prepare-install", [this](net::ServerRequest& req, net::ResponseWriter& w) {
    servePrepareInstall(req, w);
  });
  router_.handle("POST", "/stop", [this](net::ServerRequest& req, net::ResponseWriter& w) {
    serveStop(req, w, false);
  });
  router_.handle("POST", "/stop-background", [this](net::ServerRequest& req, net::ResponseWriter& w) {
    serveStop(req, w, true);
  });
  // Any other method is refused whatever the path; a POST elsewhere finds nothing.
  auto elsewhere = [](net::ServerRequest& req, net::ResponseWriter& w) {
    if (req.method() != "POST") return net::writeError(w, 405, "unsupported method");
    net::writeError(w, 404, "unknown supervisor endpoint");
  };
  router_.setNotFound(elsewhere);
  router_.setMethodNotAllowed(elsewhere);
}

bool SupervisorAPI::authorized(const net::ServerRequest& req) const {
  return constantTimeEqual(req.header("Authorization"), "Bearer " + token_);
}

void SupervisorAPI::handle(net::ServerRequest& req, net::ResponseWriter& w) {
  if (!authorized(req)) return net::writeError(w, 401, "local supervisor authentication required");
  router_.serve(req, w);
}

void SupervisorAPI::serveList(net::ResponseWriter& w) {
  Json list = store_.locked([](EntryTable& table) {
    Json records = Json::array();
    for (const auto& e : table.entries) records.push_back(toJsonValue(e->def.record));
    return records;
  });
  net::writeJSON(w, 200, list);
}

void SupervisorAPI::serveStop(net::ServerRequest& req, net::ResponseWriter& w, bool background) {
  auto body = readBody<StopBody>(req, kRequestBodyLimit);
  if (!body) {
    net::writeError(w, 400, "invalid stop request");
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
  for (const auto& e : matched) workers_.stop(e, body->preserve_autostart ? Autostart::kPreserve : Autostart::kClear, kSourceLocal, reason);
  net::writeJSON(w, 200, Json{{"stopping", matched.size()}});
}

void SupervisorAPI::servePrepareInstall(net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = readBody<InstallBody>(req, kRequestBodyLimit);
  if (!body) {
    net::writeError(w, 400, "invalid installer request");
    return;
  }
  std::vector<EntryPtr> collected = store_.locked([](EntryTable& table) {
    table.installing = true;
    return table.entries;
  });
  for (const auto& e : collected) {
    if (store_.snapshot(e).state == kStateStopped) continue;
    workers_.stop(e, body->preserve_autostart ? Autostart::kPreserve : Autostart::kClear, kSourceInstaller, "prepare-install");
  }
  for (;;) {
    bool finished = store_.locked([&](EntryTable&) {
      return std::none_of(collected.begin(), collected.end(), [](const EntryPtr& e) {
        const Definition& d = e->def;
        return d.record.state != kStateStopped || d.stop_pending || e->worker || d.record.pid != 0;
      });
    });
    if (finished) {
      net::writeJSON(w, 200, Json{{"cleanup_verified", true}});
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
