#include "cli/session.h"

#include <ctime>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/patterns.h"
#include "core/duration.h"
#include "core/text.h"
#include "core/unicode.h"

namespace zorv::cli {

std::string localRFC3339(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return t.rfc3339();
  std::string buf = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) return buf + "Z";
  // strftime's %z lacks the colon RFC 3339 wants.
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z(zone);
  if (z.size() == 5) z.insert(3, ":");
  return buf + z;
}

namespace {

constexpr const char* kPreserveQuarantine =
    "Preserve quarantine and stop client work; missing or inconsistent evidence does not prove cleanup.";

void printClaim(CommandContext& c, const fleetapi::ClaimResult& r) {
  if (c.global.json) {
    writeJSONValue(c.out, r);
    return;
  }
  if (r.status == "queued") {
    // The relay holds no session yet, so there is none to name.
    const std::string& client = r.session.client_id.empty() ? c.args[0] : r.session.client_id;
    c.out << "Client " << escapeForTerminal(client) << " is not claimed yet: this parent's claim is queued"
          << (r.position > 0 ? " at position " + std::to_string(r.position) : std::string()) << ".\n";
    c.out.flush();
    return;
  }
  c.out << "Session " << escapeForTerminal(r.session.id) << " claims client " << escapeForTerminal(r.session.client_id)
        << " until "
        << localRFC3339(r.session.idle_deadline) << " when idle.\n";
  c.out.flush();
}

// Prints a failed result in JSON mode and marks the failure reported.
[[noreturn]] void reportWithRecord(CommandContext& c, const Json& record, std::exception_ptr err) {
  try {
    writeJSONValue(c.out, record);
  } catch (...) {
    std::rethrow_exception(joinErrors({err, std::current_exception()}));
  }
  throw ReportedError(err);
}

}  // namespace

void to_json(Json& j, const SessionStatusResult& v) {
  j = Json::object();
  put(j, "status", v.release.status);
  put(j, "session", v.release.session);
  put(j, "termination_verified", v.release.termination_verified);
  put(j, "session_id", v.session_id);
  put(j, "next_action", v.next_action);
  putOmitempty(j, "error", v.error);
}

SessionStatusResult sessionStatusFallback(const std::string& session_id) {
  SessionStatusResult r;
  r.release.status = "unknown";
  r.session_id = session_id;
  r.next_action = kPreserveQuarantine;
  return r;
}

SessionStatusResult readSessionStatus(const Context& ctx, const ReleaseStatusRequest& request,
                                      const std::string& session_id, const std::string& parent_id,
                                      const ReleaseWait& wait) {
  fleetapi::ReleaseStatus rs;
  for (;;) {
    ctx.throwIfDone();
    try {
      rs = request(ctx, session_id);
    } catch (...) {
      auto err = std::current_exception();
      ctx.throwIfDone();
      if (!retryableReleaseError(err)) throw;
      wait(ctx);
      continue;
    }
    // A reply that raced the deadline proves nothing.
    ctx.throwIfDone();
    break;
  }
  const protocol::Claim& s = rs.session;
  Error inconsistent("release status reply is inconsistent");
  if ((!s.id.empty() && s.id != session_id) || (!s.parent_id.empty() && s.parent_id != parent_id)) {
    throw inconsistent;
  }
  if (rs.status != "released" && (rs.termination_verified || s.termination_verified)) throw inconsistent;
  bool owned = s.id == session_id && s.parent_id == parent_id;
  SessionStatusResult out;
  out.release = rs;
  out.session_id = session_id;
  if (rs.status == "unknown") {
    out.next_action = kPreserveQuarantine;
  } else if (rs.status == "released") {
    if (!rs.termination_verified || !s.termination_verified || !owned || s.state != "released" ||
        s.cleanup_status != "verified") {
      throw inconsistent;
    }
    out.next_action =
        "This session has verified release evidence. Discover current client availability before further work.";
  } else if (rs.status == "active" || rs.status == "cleaning" || rs.status == "quarantined") {
    if (!owned || s.state != rs.status) throw inconsistent;
    if (rs.status == "active") {
      out.next_action = "Session remains active. This read did not request release or change the claim.";
    } else if (rs.status == "cleaning") {
      out.next_action = "Wait for verified cleanup and read this exact session again; do not bypass quarantine.";
    } else {
      out.next_action =
          "Cleanup recovery is pending. The relay retries automatically; read this session after cleanup_retry_at or "
          "reconnect. For older relays, retry release of this exact owned session. Do not clear the flag or replay "
          "work.";
    }
  } else {
    throw inconsistent;
  }
  return out;
}

std::string sessionStatusError(const std::exception_ptr& err) {
  if (is<Canceled>(err)) return "session status read was cancelled; cleanup remains unverified";
  if (is<DeadlineExceeded>(err)) return "session status read deadline reached; cleanup remains unverified";
  if (const auto* http = as<fleetapi::HTTPStatusError>(err)) {
    return "session status read failed (HTTP " + std::to_string(http->statusCode()) +
           "); cleanup remains unverified";
  }
  return "session status could not be verified; check parent connectivity and response consistency";
}

fleetapi::ClaimResult claimWithWait(const Context& ctx, const fleetapi::Client& api, const std::string& client,
                                    std::chrono::nanoseconds wait, std::chrono::nanoseconds poll_interval) {
  fleetapi::ClaimResult result = api.claim(ctx, client, wait);
  if (result.status != "queued" || wait <= std::chrono::nanoseconds::zero()) return result;
  // A wait beyond what the clock holds has no deadline.
  auto deadline = deadlineAfter<std::chrono::steady_clock>(std::chrono::steady_clock::now(), wait);
  std::string client_id = client;
  while (!deadline || std::chrono::steady_clock::now() < *deadline) {
    if (!sleepFor(ctx, poll_interval)) ctx.throwIfDone();
    protocol::FleetSnapshot snap = api.discover(ctx);
    for (const auto& m : snap.clients.value_or(std::vector<protocol::Machine>{})) {
      if (m.id == client || equalFold(m.name, client)) {
        client_id = m.id;
        break;
      }
    }
    for (const auto& claim : snap.sessions.value_or(std::vector<protocol::Claim>{})) {
      // An earlier claim of this parent that is still cleaning up is not the
      // one asked for: operations need an active claim.
      if (claim.client_id == client_id && claim.parent_id == snap.caller_id && claim.state == "active") {
        result.status = "claimed";
        result.session = claim;
        return result;
      }
    }
  }
  throw Error("timed out waiting for the client claim");
}

std::unique_ptr<Command> newSessionCommand() {
  auto group = std::make_unique<Command>("session", "Claim and release exclusive client sessions");

  auto claim = std::make_unique<Command>("claim <client>", "Claim one free client");
  claim->setArgs(exactArgs(1));
  claim->flags().addDuration("wait", std::chrono::nanoseconds::zero(), "join the FIFO claim queue for this long");
  claim->setRun([](CommandContext& c) {
    fleetapi::MachineAccess api = v12ParentAPI();
    printClaim(c, claimWithWait(c.ctx, api.client, c.args[0], c.flags.getDuration("wait")));
  });
  group->add(std::move(claim));

  auto release = std::make_unique<Command>("release <client-or-session-id>", "Release a claim and verify client cleanup");
  release->setArgs(exactArgs(1));
  release->setRun([](CommandContext& c) {
    fleetapi::MachineAccess api = v12ParentAPI();
    Context ctx = c.ctx.withTimeout(kSessionReleaseTimeout);
    ReleaseOutcome outcome = releaseV12Claim(ctx, api.client, c.args[0]);
    if (outcome.error) {
      if (!c.global.json) std::rethrow_exception(outcome.error);
      outcome.result.error = messageOf(outcome.error);
      reportWithRecord(c, toJsonValue(outcome.result), outcome.error);
    }
    if (c.global.json) {
      writeJSONValue(c.out, outcome.result);
      return;
    }
    c.out << "Session " << outcome.result.session.id << " released; process-tree cleanup was verified.\n";
    c.out.flush();
  });
  group->add(std::move(release));

  auto status = std::make_unique<Command>("status <session-id>",
                                          "Read authoritative cleanup status without releasing or changing the session");
  status->setArgs(exactArgs(1));
  status->setRun([](CommandContext& c) {
    const std::string& id = c.args[0];
    if (!re2::RE2::FullMatch(id, sessionIDPattern())) throw Error("use the exact session_ ID, not a client name or ID");
    fleetapi::MachineAccess api = v12ParentAPI();
    Context ctx = c.ctx.withTimeout(kSessionStatusTimeout);
    SessionStatusResult result;
    std::exception_ptr err;
    try {
      result = readSessionStatus(
          ctx, [&](const Context& x, const std::string& sid) { return api.client.releaseStatus(x, sid); }, id,
          api.profile.device_id);
    } catch (...) {
      result = sessionStatusFallback(id);
      result.error = sessionStatusError(std::current_exception());
      err = std::make_exception_ptr(Error(result.error));
    }
    if (c.global.json) {
      if (err) reportWithRecord(c, toJsonValue(result), err);
      writeJSONValue(c.out, result);
      return;
    }
    if (err) std::rethrow_exception(err);
    c.out << "Session " << escapeForTerminal(result.session_id) << ": " << escapeForTerminal(result.release.status)
          << "; termination_verified=" << (result.release.termination_verified ? "true" : "false") << "\n"
          << result.next_action << "\n";
    c.out.flush();
  });
  group->add(std::move(status));
  return group;
}

}  // namespace zorv::cli
