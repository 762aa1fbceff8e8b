// The supervisor's loopback API: the bearer check, the replies and the
// endpoints that list and stop tunnels.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/crypto.h"
#include "tunnel/api_body.h"
#include "tunnel/supervisor.h"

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

void localJSON(net::ResponseWriter& w, int status, const Json& value) {
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(dumpJson(value) + "\n");
}

bool Supervisor::authorized(const net::ServerRequest& req) const {
  return constantTimeEqual(req.header("Authorization"), "Bearer " + runtime_.token);
}

void Supervisor::handle(net::ServerRequest& req, net::ResponseWriter& w) {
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
    serveAttach(req, w);
  } else if (method != "POST") {
    localJSON(w, 405, errorBody("unsupported method"));
  } else if (path == "/start") {
    serveStart(req, w);
  } else if (path == "/prepare-install") {
    servePrepareInstall(req, w);
  } else if (path == "/stop" || path == "/stop-background") {
    serveStop(req, w, path == "/stop-background");
  } else {
    localJSON(w, 404, errorBody("unknown supervisor endpoint"));
  }
}

void Supervisor::serveList(net::ResponseWriter& w) {
  Json list = Json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) list.push_back(toJsonValue(e->def.record));
  }
  localJSON(w, 200, list);
}

void Supervisor::serveStop(net::ServerRequest& req, net::ResponseWriter& w, bool background) {
  auto body = readBody<StopBody>(req, kRequestBodyLimit);
  if (!body) {
    localJSON(w, 400, errorBody("invalid stop request"));
    return;
  }
  std::vector<EntryPtr> matched;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      const Record& r = e->def.record;
      bool named = !body->target.empty() && (body->target == r.id || body->target == r.hostname);
      if (named || (background && e->def.request.background)) matched.push_back(e);
    }
  }
  std::string_view reason = background ? "stop-background" : "stop";
  for (const auto& e : matched) stop(e, body->preserve_autostart, kSourceLocal, reason);
  localJSON(w, 200, Json{{"stopping", matched.size()}});
}

void Supervisor::servePrepareInstall(net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = readBody<InstallBody>(req, kRequestBodyLimit);
  if (!body) {
    localJSON(w, 400, errorBody("invalid installer request"));
    return;
  }
  std::vector<EntryPtr> collected;
  {
    std::lock_guard lock(mu_);
    installing_ = true;
    collected = entries_;
  }
  for (const auto& e : collected) {
    if (snapshot(e).state != kStateStopped) stop(e, body->preserve_autostart, kSourceInstaller, "prepare-install");
  }
  for (;;) {
    bool finished = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& e : collected) {
        const Definition& d = e->def;
        if (d.record.state != kStateStopped || d.stop_pending || e->worker || d.record.pid != 0) finished = false;
      }
    }
    if (finished) {
      localJSON(w, 200, Json{{"cleanup_verified", true}});
      w.flush();
      shutdown();
      return;
    }
    if (req.context().waitFor(options_.install_poll)) {
      logger().warn("tunnel_installer_cleanup_pending");
      std::lock_guard lock(mu_);
      installing_ = false;
      w.abort();
      return;
    }
  }
}

}  // namespace zorv::tunnel
