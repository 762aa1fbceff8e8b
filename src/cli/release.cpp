#include "cli/release.h"

#include "core/text.h"
#include "core/unicode.h"
#include "net/http_client.h"

namespace zorv::cli {

namespace {

constexpr const char* kNotFound = "session was not found and verified cleanup could not be established";
constexpr const char* kWhatKeepsItQuarantined =
    "; the client agent's log names the processes that keep it so and how to end them (its warning \"fleet "
    "session cleanup NOT verified; client remains quarantined\"); once they are gone the relay's next cleanup "
    "verifies, as `zorv session status ";

// An ending without a verdict: the relay still has the claim's answer.
std::exception_ptr readLater(std::exception_ptr err, const std::string& session_id) {
  std::string message = messageOf(err) + "; read it again later with `zorv session status " + session_id + "`";
  return std::make_exception_ptr(Error(message, std::move(err)));
}

// Neither the inventory nor the relay's release record knows the target.
std::string noClaimHeld(const std::string& target) {
  return std::string(kNotFound) + ": no claim is held on " + quote(target) +
         ", so there is nothing to release; `zorv sessions` lists the current claims";
}

}  // namespace

void waitReleaseRetry(const Context& ctx) {
  if (!sleepFor(ctx, kReleaseRetryInterval)) ctx.throwIfDone();
}

bool retryableReleaseError(const std::exception_ptr& err) {
  if (const auto* http = as<fleetapi::HTTPStatusError>(err)) {
    return http->statusCode() == 429 || http->statusCode() >= 500;
  }
  return is<fleetapi::TransportError>(err) || is<Canceled>(err) || is<DeadlineExceeded>(err);
}

ReleaseOutcome releaseV12Claim(const Context& ctx, const fleetapi::Client& api, const std::string& target,
                               const ReleaseWait& wait) {
  ReleaseOutcome out;
  out.result.status = "cleanup_unknown";
  auto fail = [&](std::exception_ptr err) {
    out.error = std::move(err);
    return out;
  };
  auto fail_message = [&](const std::string& message) { return fail(std::make_exception_ptr(Error(message))); };
  // Runs wait; returns the context's error when it was cut short.
  auto wait_once = [&]() -> std::exception_ptr {
    try {
      wait(ctx);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  };

  std::string claim_id;
  for (;;) {
    protocol::FleetSnapshot snap;
    for (;;) {
      try {
        snap = api.discover(ctx);
        break;
      } catch (...) {
        auto err = std::current_exception();
        if (retryableReleaseError(err) && !ctx.done()) {
          if (auto cut = wait_once()) return fail(std::make_exception_ptr(wrap("discover session before release", cut)));
          continue;
        }
        return fail(std::make_exception_ptr(wrap("discover session before release", err)));
      }
    }

    int matches = 0;
    const protocol::Claim* match = nullptr;
    const auto sessions = snap.sessions.value_or(std::vector<protocol::Claim>{});
    for (const auto& claim : sessions) {
      bool named = claim.id == target || claim.client_id == target;
      if (!named && snap.clients) {
        for (const auto& m : *snap.clients) {
          if (m.id == claim.client_id && equalFold(m.name, target)) named = true;
        }
      }
      if (named) {
        ++matches;
        match = &claim;
      }
    }
    if (matches > 1) return fail_message("more than one session matched; use the session ID");
    if (matches == 1) {
      if (match->parent_id != snap.caller_id) return fail_message("session belongs to another parent");
      out.result.session = *match;
      claim_id = match->id;
      break;
    }

    // Not in the inventory: only a verified release of that id counts.
    try {
      auto rs = api.releaseStatus(ctx, target);
      if (rs.status == "released" && rs.termination_verified) {
        out.result.status = "released";
        out.result.session = rs.session;
        return out;
      }
      return fail_message(rs.status == "unknown" ? noClaimHeld(target) : kNotFound);
    } catch (...) {
      auto err = std::current_exception();
      if (retryableReleaseError(err) && !ctx.done()) {
        if (wait_once()) return fail_message(kNotFound);
        continue;
      }
      return fail_message(noClaimHeld(target));
    }
  }

  auto wait_cut = [&](std::exception_ptr cut, const char* waiting_for = "wait for verified release") {
    return readLater(std::make_exception_ptr(wrap(waiting_for, std::move(cut))), claim_id);
  };
  int strikes = 0;
  for (;;) {
    fleetapi::ReleaseStatus rs;
    try {
      rs = api.releaseStatus(ctx, claim_id);
    } catch (...) {
      auto err = std::current_exception();
      if (retryableReleaseError(err) && !ctx.done()) {
        if (auto cut = wait_once()) return fail(wait_cut(cut, "wait for cleanup status"));
        continue;
      }
      auto failed = std::make_exception_ptr(wrap("check cleanup status", err));
      return fail(ctx.done() ? readLater(failed, claim_id) : failed);
    }
    if (!rs.session.id.empty()) out.result.session = rs.session;

    if (rs.status == "released" && rs.termination_verified) {
      out.result.status = "released";
      out.result.session.state = "released";
      out.result.session.cleanup_status = "verified";
      out.result.session.termination_verified = true;
      return out;
    }
    if (rs.status == "quarantined") {
      out.result.status = "cleanup_unverified";
      const std::string quarantined = "client cleanup was not verified; client is quarantined";
      if (out.result.session.cleanup_status != "unverified-client-offline") {
        // The relay's record names no process; the client's log does.
        return fail_message(quarantined + kWhatKeepsItQuarantined + claim_id + "` shows");
      }
      // An offline client may come back and finish its cleanup.
      if (!wait_once()) continue;
      return fail(readLater(std::make_exception_ptr(Error(quarantined)), claim_id));
    }
    if (rs.status == "unknown") {
      if (++strikes >= kReleaseUnknownStrikes) {
        return fail_message("session disappeared without verified cleanup evidence; inspect relay state");
      }
      if (auto cut = wait_once()) return fail(wait_cut(cut));
      continue;
    }
    if (rs.status == "active") {
      out.result.status = "cleanup_unknown";
      try {
        api.release(ctx, claim_id, false);
        out.result.status = "cleanup_pending";
      } catch (...) {
        auto err = std::current_exception();
        if (!retryableReleaseError(err)) return fail(std::make_exception_ptr(wrap("request release", err)));
      }
      if (auto cut = wait_once()) return fail(wait_cut(cut));
      strikes = 0;
      continue;
    }
    if (rs.status == "cleaning") {
      out.result.status = "cleanup_pending";
      if (auto cut = wait_once()) return fail(wait_cut(cut));
      strikes = 0;
      continue;
    }
    return fail_message("unexpected cleanup status " + quote(rs.status));
  }
}

}  // namespace zorv::cli
