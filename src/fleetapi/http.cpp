#include "fleetapi/http.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"

namespace zorv::fleetapi {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get": the method as it opens a transport error message.
std::string method_word(std::string_view method) {
  std::string w = to_lower_ascii(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

struct Sink {
  CURL* easy = nullptr;
  const HttpRequest* req = nullptr;
  const Context* ctx = nullptr;
  std::string status_text;
  std::string body;
  bool limit_known = false;
  std::size_t limit = 0;
  bool stopped = false;  // we stopped reading at the limit ourselves
};

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * nmemb;
  std::string_view line(data, total);
  if (starts_with(line, "HTTP/")) {
    // A new status line (also after an interim 1xx reply).
    line = trim_space(line);
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim_space(line.substr(sp + 1));
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : trim_space(rest.substr(sp2 + 1));
    int numeric = 0;
    for (char c : code) numeric = numeric * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    sink->status_text = reason.empty() ? status_text(numeric) : std::string(code) + " " + std::string(reason);
    sink->limit_known = false;
    sink->body.clear();
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * nmemb;
  if (!sink->limit_known) {
    long code = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &code);
    sink->limit = (code >= 200 && code <= 299) ? sink->req->success_body_limit : sink->req->error_body_limit;
    sink->limit_known = true;
    curl_off_t length = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::size_t expect = length > 0 ? static_cast<std::size_t>(length) : std::size_t(1) << 16;
    if (sink->limit > 0) sink->body.reserve(std::min(sink->limit, expect));
  }
  std::size_t room = sink->limit - std::min(sink->limit, sink->body.size());
  if (total <= room) {
    sink->body.append(data, total);
    return total;
  }
  sink->body.append(data, room);
  sink->stopped = true;
  return 0;  // ends the transfer: the rest is deliberately left unread
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  return sink->ctx->done() ? 1 : 0;
}

bool is_network_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Lets a cancellation wake the poll loop, but never after the multi handle is gone.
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

struct HttpTransport::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpTransport::HttpTransport() : share_(std::make_unique<Share>()) {
  global_init();
  share_->handle = curl_share_init();
  if (!share_->handle) throw Error("initialise HTTP connection pool");
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpTransport::~HttpTransport() {
  if (share_ && share_->handle) curl_share_cleanup(share_->handle);
}

HttpResponse HttpTransport::perform(const Context& ctx, const HttpRequest& req) const {
  const std::string op = fmt::format("{} {}", method_word(req.method), quote(req.url));
  ctx.throw_if_done();

  CURL* easy = curl_easy_init();
  if (!easy) throw TransportError(op + ": cannot create request", false, false);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_guard(easy, &curl_easy_cleanup);

  Sink sink;
  sink.easy = easy;
  sink.req = &req;
  sink.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    headers = curl_slist_append(headers, h.c_str());
    if (starts_with(to_lower_ascii(h), "content-type:")) has_content_type = true;
  }
  // libcurl adds these on its own; the relay requests carry only what we set.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(headers, &curl_slist_free_all);

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
  if (req.has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    // A POST without body still says so with Content-Length: 0.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* multi = curl_multi_init();
  if (!multi) throw TransportError(op + ": cannot create request", false, false);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_guard(multi, &curl_multi_cleanup);
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    auto registration = ctx.on_cancel([waker] { waker->wake(); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    registration.reset();
    waker->detach();
  }
  curl_multi_remove_handle(multi, easy);

  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.done())) {
    throw wrap(op, ctx.err());
  }
  if (result == CURLE_WRITE_ERROR && sink.stopped) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    throw TransportError(op + ": " + detail, result == CURLE_OPERATION_TIMEDOUT, is_network_failure(result));
  }
  HttpResponse resp;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  resp.status_text = sink.status_text.empty() ? status_text(resp.status) : sink.status_text;
  resp.body = std::move(sink.body);
  return resp;
}

}  // namespace zorv::fleetapi
