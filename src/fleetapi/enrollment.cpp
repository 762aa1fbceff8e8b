#include "fleetapi/enrollment.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/build.h"
#include "core/io.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "platform/browser.h"

namespace zorv::fleetapi {
namespace {

Time current(const NowFunc& now) { return now ? now() : Time::now(); }

bool isAuthorizationPending(const std::exception_ptr& err) {
  const auto* h = as<HTTPStatusError>(err);
  return h && h->statusCode() == 428 && h->reason().find("authorization_pending") != std::string::npos;
}

}  // namespace

void to_json(Json& j, const EnrollmentStart& s) {
  j = Json::object();
  put(j, "device_code", s.device_code);
  put(j, "user_code", s.user_code);
  put(j, "verification_uri", s.verification_uri);
  put(j, "expires_at", s.expires_at);
  put(j, "interval_seconds", s.interval_seconds);
}

void from_json(const Json& j, EnrollmentStart& s) {
  JsonReader(j, "EnrollmentStart")
      .get("device_code", s.device_code)
      .get("user_code", s.user_code)
      .get("verification_uri", s.verification_uri)
      .get("expires_at", s.expires_at)
      .get("interval_seconds", s.interval_seconds);
}

void to_json(Json& j, const EnrollmentResult& r) {
  j = Json::object();
  put(j, "status", r.status);
  putOmitempty(j, "fleet_id", r.fleet_id);
  putOmitempty(j, "device_id", r.device_id);
  putOmitempty(j, "credential", r.credential);
  putOmitempty(j, "name", r.name);
  putOmitempty(j, "role", r.role);
}

void from_json(const Json& j, EnrollmentResult& r) {
  JsonReader(j, "EnrollmentResult")
      .get("status", r.status)
      .get("fleet_id", r.fleet_id)
      .get("device_id", r.device_id)
      .get("credential", r.credential)
      .get("name", r.name)
      .get("role", r.role);
}

void to_json(Json& j, const EnrollmentApproval& a) {
  j = Json::object();
  put(j, "status", a.status);
  put(j, "role", a.role);
  put(j, "name", a.name);
}

void from_json(const Json& j, EnrollmentApproval& a) {
  JsonReader(j, "EnrollmentApproval").get("status", a.status).get("role", a.role).get("name", a.name);
}

EnrollmentStart startEnrollment(const Context& ctx, std::string_view base_url, const std::string& role,
                                const std::string& name, const std::vector<std::string>& tags) {
  Client client = New(base_url, "");
  Json body = Json::object();
  body["arch"] = std::string(kBuildArch);
  body["name"] = name;
  body["os"] = std::string(kBuildOS);
  body["role"] = role;
  body["tags"] = tags.empty() ? Json(nullptr) : Json(tags);
  EnrollmentStart start;
  client.json(ctx, "POST", "/v12/enrollment/start", &body, into(start));
  if (start.device_code.empty() || start.user_code.empty() || start.verification_uri.empty() ||
      start.expires_at.isZero()) {
    throw Error("relay returned an incomplete enrollment challenge");
  }
  return start;
}

std::exception_ptr enrollmentContextError(const Context& ctx, const Time& expires_at, const NowFunc& now) {
  if (!(current(now) < expires_at)) return std::make_exception_ptr(Error("device enrollment code expired"));
  return ctx.err();
}

bool retryableEnrollmentPoll(const std::exception_ptr& err) {
  if (const auto* h = as<HTTPStatusError>(err)) {
    switch (h->statusCode()) {
      case 408: case 429: case 500: case 502: case 503: case 504:
      case 520: case 521: case 522: case 523: case 524:
        return true;
      default:
        return false;
    }
  }
  if (const auto* t = as<TransportError>(err)) return t->network() || t->timeout();
  return is<EndOfFile>(err) || is<UnexpectedEndOfFile>(err);
}

void waitEnrollmentPoll(const Context& ctx, std::chrono::nanoseconds d) {
  if (!sleepFor(ctx, d)) ctx.throwIfDone();
}

EnrollmentResult pollEnrollment(const Context& ctx, const EnrollmentPollFunc& poll, const EnrollmentWaitFunc& wait,
                                const EnrollmentStart& start, const NowFunc& now) {
  using std::chrono::seconds;
  // The deadline follows the (possibly fake) clock's distance to the expiry.
  Context pctx = ctx.withDeadline(Context::Clock::now() +
                                   std::max(std::chrono::nanoseconds(0), start.expires_at - current(now)));
  std::chrono::nanoseconds interval = kDefaultPollInterval;
  if (start.interval_seconds > seconds(kMaxPollInterval).count()) {
    interval = kMaxPollInterval;
  } else if (start.interval_seconds >= 1) {
    interval = seconds(start.interval_seconds);
  }
  // The deadline may fire a hair before the clock reads the expiry.
  auto context_error = [&]() -> std::exception_ptr {
    auto e = enrollmentContextError(pctx, start.expires_at, now);
    if (e && !ctx.done() && is<DeadlineExceeded>(e)) return std::make_exception_ptr(Error("device enrollment code expired"));
    return e;
  };
  int failures = 0;
  for (;;) {
    if (auto e = context_error()) std::rethrow_exception(e);
    EnrollmentResult result;
    std::exception_ptr failure;
    try {
      result = poll(pctx);
    } catch (...) {
      failure = std::current_exception();
    }
    // An answer after the expiry or the caller's cancellation is discarded.
    if (auto e = context_error()) std::rethrow_exception(e);

    std::chrono::nanoseconds delay{};
    if (!failure && result.status == "approved") {
      if (result.fleet_id.empty() || result.device_id.empty() || result.credential.empty()) {
        throw Error("approved enrollment response is incomplete; start enrollment again");
      }
      return result;
    }
    if ((!failure && result.status == "pending") || (failure && isAuthorizationPending(failure))) {
      delay = interval;
      failures = 0;
    } else if (failure && retryableEnrollmentPoll(failure)) {
      ++failures;
      std::chrono::nanoseconds backoff = failures < 4 ? seconds(1 << failures) : kMaxPollBackoff;
      delay = std::max(backoff, interval);
    } else if (!failure) {
      throw Error("relay returned an unexpected enrollment status");
    } else if (const auto* h = as<HTTPStatusError>(failure)) {
      if (h->statusCode() == 410) {
        throw Error(
            "enrollment code expired or credential delivery was already acknowledged or consumed; check "
            "enrollment before requesting a new code");
      }
      throw Error(fmt::format("enrollment polling failed (HTTP {})", h->statusCode()));
    } else {
      throw Error("enrollment polling failed; check the connection and enrollment before requesting a new code");
    }
    try {
      wait(pctx, delay);
    } catch (...) {
      if (auto e = context_error()) std::rethrow_exception(e);
      throw Error("enrollment polling wait failed");
    }
  }
}

EnrollmentResult pollEnrollment(const Context& ctx, std::string_view base_url, const EnrollmentStart& start,
                                const EnrollHooks& hooks) {
  Client client = New(base_url, "");
  Json body = Json::object();
  body["device_code"] = start.device_code;
  auto poll = [&](const Context& c) {
    EnrollmentResult r;
    client.json(c, "POST", "/v12/enrollment/poll", &body, into(r));
    return r;
  };
  return pollEnrollment(ctx, poll, hooks.wait ? hooks.wait : EnrollmentWaitFunc(&waitEnrollmentPoll), start,
                        hooks.now);
}

fleetstate::MachineProfile enroll(const Context& ctx, const std::string& role, const std::string& name,
                                  const std::string& base_url, const std::vector<std::string>& tags,
                                  const ShowChallengeFunc& show, const EnrollHooks& hooks) {
  EnrollmentStart start = startEnrollment(ctx, base_url, role, name, tags);
  if (show) show(start);
  EnrollmentResult result = pollEnrollment(ctx, base_url, start, hooks);

  fleetstate::MachineProfile profile;
  profile.version = fleetstate::kProfileVersion;
  profile.fleet_id = result.fleet_id;
  profile.device_id = result.device_id;
  profile.role = role;
  profile.name = result.name.empty() ? name : result.name;
  profile.url = base_url;
  profile.created_at = current(hooks.now);
  profile.tags = tags;
  if (hooks.save) {
    hooks.save(profile, result.credential);
  } else {
    fleetstate::saveProfile(profile, result.credential);
  }

  Client client;
  try {
    client = New(base_url, result.credential);
  } catch (...) {
    return profile;
  }
  // The relay may hold the credential until it hears the delivery arrived;
  // an interrupt of the caller right after approval must not stop that.
  Context ack_ctx = Context::background().withTimeout(kEnrollmentAckTimeout);
  Json body = Json::object();
  body["device_code"] = start.device_code;
  try {
    client.json(ack_ctx, "POST", "/v12/enrollment/ack", &body);
  } catch (...) {
  }
  return profile;
}

void openBrowser(const std::string& url, const std::string& tool_path) {
  if (!isHttpsOrLoopbackUrl(url)) {
    throw Error("refusing to open " + quote(url) + ": only https or loopback http addresses are opened");
  }
  platform::newSystemBrowserOpener(tool_path)->open(url);
}

}  // namespace zorv::fleetapi
