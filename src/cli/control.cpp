#include "cli/control.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "cli/errors.h"
#include "core/text.h"
#include "fleetapi/http.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "net/loopback.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"
#include "protocol/sync.h"

namespace zorv::cli {

namespace {

std::once_flag curl_once;

// "Get", "Post": the method as the transport's messages name it.
std::string methodWord(std::string_view method) {
  std::string w = to_lower_ascii(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// Lets a cancellation wake a transfer that waits in curl_multi_poll.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct ControlResponse::Impl {
  Context ctx;
  std::string op;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  CancelRegistration reg;
  char errbuf[CURL_ERROR_SIZE] = {0};

  int status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> reply_headers;
  bool header_done = false;
  std::string buf;
  std::size_t pos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() {
    reg.reset();
    waker->detach();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (starts_with(line, "HTTP/")) {
      self->reply_headers.clear();
      auto sp = line.find(' ');
      self->status_text = sp == std::string_view::npos ? "" : std::string(trim_space(line.substr(sp + 1)));
      self->status = std::atoi(self->status_text.c_str());
    } else if (line.empty()) {
      if (self->status >= 200) self->header_done = true;
    } else if (auto c = line.find(':'); c != std::string_view::npos) {
      self->reply_headers.emplace_back(std::string(line.substr(0, c)), std::string(trim_space(line.substr(c + 1))));
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* ud) {
    static_cast<Impl*>(ud)->buf.append(data, size * n);
    return size * n;
  }

  void perform() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      done = true;
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // Moves the transfer on until ready() holds or the transfer ended.
  template <typename Ready>
  void advance(Ready ready) {
    perform();
    while (!ready() && !done) {
      if (ctx.done()) throw wrap(op, ctx.err());
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      perform();
    }
  }

  // Throws the transfer's failure, if any.
  void check() {
    if (result == CURLE_OK) return;
    if (ctx.done()) throw wrap(op, ctx.err());
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    throw fleetapi::TransportError(op + ": " + detail, result == CURLE_OPERATION_TIMEDOUT, true);
  }
};

ControlResponse::ControlResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { status_ = impl_->status; }
ControlResponse::~ControlResponse() = default;

std::string ControlResponse::status_line() const {
  return impl_->status_text.empty() ? status_text(status_) : impl_->status_text;
}

std::string ControlResponse::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->reply_headers) {
    if (to_lower_ascii(k) == to_lower_ascii(name)) return v;
  }
  return "";
}

std::size_t ControlResponse::read(char* out, std::size_t n) {
  auto& s = *impl_;
  if (n == 0) return 0;
  while (s.pos == s.buf.size()) {
    s.buf.clear();
    s.pos = 0;
    if (s.done) {
      s.check();
      return 0;
    }
    s.advance([&] { return !s.buf.empty(); });
  }
  std::size_t take = std::min(n, s.buf.size() - s.pos);
  std::memcpy(out, s.buf.data() + s.pos, take);
  s.pos += take;
  return take;
}

std::unique_ptr<ControlResponse> v12ControlRequest(const Context& ctx, std::string_view method, std::string_view path,
                                                   const Json* body) {
  auto rt = fleetstate::LoadRuntime();
  fleetstate::requireLoopbackControlUrl(rt.control_url);
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto s = std::make_unique<ControlResponse::Impl>();
  s->ctx = ctx;
  std::string url = rt.control_url + std::string(path);
  s->op = methodWord(method) + " " + quote(url);
  ctx.throw_if_done();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) throw fleetapi::TransportError(s->op + ": cannot create request", false, false);
  std::string m(method);
  s->headers = curl_slist_append(s->headers, ("Authorization: Bearer " + rt.control_token).c_str());
  s->headers = curl_slist_append(s->headers, "Accept:");
  s->headers = curl_slist_append(s->headers, "Expect:");
  if (body) {
    s->headers = curl_slist_append(s->headers, "Content-Type: application/json");
  } else {
    s->headers = curl_slist_append(s->headers, "Content-Type:");
  }
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ControlResponse::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ControlResponse::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (body) {
    std::string encoded = dump_json(*body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, encoded.c_str());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_multi_add_handle(s->multi, e);
  s->waker->multi = s->multi;
  s->reg = ctx.on_cancel([w = s->waker] { w->wake(); });
  auto* impl = s.get();
  impl->advance([impl] { return impl->header_done; });
  if (!impl->header_done) {
    impl->check();
    throw fleetapi::TransportError(impl->op + ": reply ended before its header", false, true);
  }
  return std::unique_ptr<ControlResponse>(new ControlResponse(std::move(s)));
}

Error localResponseError(ControlResponse& res) {
  std::string body;
  try {
    char buf[16384];
    while (body.size() < kMaxControlErrorBody) {
      std::size_t n = res.read(buf, std::min(sizeof buf, kMaxControlErrorBody - body.size()));
      if (n == 0) break;
      body.append(buf, n);
    }
  } catch (...) {
  }
  try {
    Json j = parse_first_json(body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return Error(j["error"].get<std::string>());
  } catch (...) {
  }
  return Error("parent control request failed: " + res.status_line());
}

void v12ControlJSON(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                    Json* result) {
  Context limited = ctx.with_timeout(std::chrono::duration_cast<Context::Clock::duration>(kControlJSONTimeout));
  auto res = v12ControlRequest(limited, method, path, body);
  if (res->status() < 200 || res->status() > 299) throw localResponseError(*res);
  if (!result) return;
  *result = parse_first_json(read_all(*res));
}

std::unique_ptr<ControlResponse> v12ControlStream(const Context& ctx, std::string_view path, const Json& body) {
  auto res = v12ControlRequest(ctx, "POST", path, &body);
  if (res->status() < 200 || res->status() > 299) throw localResponseError(*res);
  return res;
}

std::unique_ptr<ControlResponse> v12Operation(const Context& ctx, const std::string& client, const std::string& type,
                                              const Json& payload, const std::vector<std::string>& terminal_types) {
  Json op = Json::object();
  op["client"] = client;
  op["type"] = type;
  op["payload"] = payload;
  op["terminal_types"] = terminal_types;
  return v12ControlStream(ctx, "/v12/control/operation", op);
}

ParentAPI v12ParentAPI() {
  fleetstate::Runtime rt;
  bool have_runtime = true;
  try {
    rt = fleetstate::LoadRuntime();
  } catch (...) {
    have_runtime = false;
  }
  ParentAPI api;
  if (have_runtime) {
    fleetstate::requireLoopbackControlUrl(rt.control_url);
    api.client = fleetapi::New(rt.control_url, rt.control_token);
    api.client.base_url += kRelayPassThrough;
    api.identity.version = fleetstate::kProfileVersion;
    api.identity.fleet_id = rt.fleet_id;
    api.identity.device_id = rt.parent_id;
    api.identity.role = std::string(fleetstate::kRoleParent);
    api.identity.name = rt.parent_name;
    api.identity.url = rt.relay_url;
    return api;
  }
  auto loaded = fleetstate::LoadProfile(fleetstate::kRoleParent);
  api.identity = loaded.profile;
  api.client = fleetapi::New(loaded.profile.url, loaded.credential);
  return api;
}

void scanProtocolStream(Reader& stream, const EventHandler& handler) {
  std::string buf;
  buf.reserve(kStreamStartBuffer);
  std::size_t start = 0;
  bool eof = false;
  std::vector<char> chunk(kStreamStartBuffer);
  for (;;) {
    auto nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      if (eof) {
        if (start == buf.size()) throw Error("unexpected EOF");
        nl = buf.size();  // a last line without its newline
      } else {
        if (buf.size() - start >= kMaxStreamLine) {
          // A full buffer is a last line without its newline when the
          // stream ends here; any further byte makes the line too long.
          char probe;
          if (stream.read(&probe, 1) != 0) throw Error("token too long");
          eof = true;
          continue;
        }
        if (start > 0) {
          buf.erase(0, start);
          start = 0;
        }
        std::size_t room = std::min(chunk.size(), kMaxStreamLine - buf.size());
        std::size_t n = stream.read(chunk.data(), room);
        if (n == 0) {
          eof = true;
        } else {
          buf.append(chunk.data(), n);
        }
        continue;
      }
    }
    std::string line = buf.substr(start, nl - start);
    start = std::min(nl + 1, buf.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();

    protocol::Envelope e;
    try {
      e = protocol::decode_envelope(line);
    } catch (...) {
      throw wrap("decode remote event", std::current_exception());
    }
    bool done = handler(e, line);
    if (e.type == "error") throw Error(protocol::DecodePayload<protocol::Error>(e).message);
    if (e.type == "exec.result") {
      auto r = protocol::DecodePayload<protocol::ExecResult>(e);
      if (!r.error.empty()) throw Error(r.error);
      if (r.exit_code != 0) throw remoteExitError(r.exit_code);
    }
    if (e.type == "sync.result") {
      auto r = protocol::DecodePayload<protocol::SyncResult>(e);
      if (!r.error.empty()) throw Error(r.error);
    }
    if (done) return;
    if (eof && start >= buf.size()) throw Error("unexpected EOF");
  }
}

}  // namespace zorv::cli
