#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/io.h"
#include "core/text.h"
#include "net/bulk_buffer.h"
#include "net/tls.h"

namespace zorv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = Context::Clock;

namespace {

// "Post", "Get": the method as it opens a failure message.
std::string methodWord(std::string_view method) {
  std::string w = toLowerAscii(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

struct Target {
  bool tls = false;
  std::string host;         // to resolve and to check the certificate against
  std::string port;
  std::string host_header;  // "example.com:8443", "[::1]:80"
  std::string target;       // path and query as written
};

// Only the scheme and authority are parsed; path and query go out exactly as
// written (no dot-segment removal, no re-encoding), so a caller's request
// reaches the server unchanged.
std::optional<Target> parseTarget(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto rest_at = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, rest_at);
  std::string_view rest = rest_at == std::string_view::npos ? std::string_view() : url.substr(rest_at);
  rest = rest.substr(0, rest.find('#'));
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return std::nullopt;
  }
  Target t;
  std::string scheme = toLowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  t.tls = scheme == "https";
  t.host = std::string(parsed->encoded_host_address());
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host());
  if (parsed->has_port()) t.host_header += ":" + t.port;
  if (rest.empty() || rest[0] == '?') t.target = "/";
  t.target += std::string(rest);
  for (char c : t.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return t;
}

// The endpoint of an address literal with a numeric port; none otherwise.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(const Target& t) {
  error_code ec;
  auto address = asio::ip::make_address(t.host, ec);
  unsigned port = 0;
  auto [end, err] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  if (ec || err != std::errc() || end != t.port.data() + t.port.size() || port > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The earlier of a phase's own limit and the whole exchange's.
Clock::time_point earliest(Clock::time_point a, const std::optional<Clock::time_point>& b) {
  return b && *b < a ? *b : a;
}

// A connection's stream, plain or TLS, behind one type: each HTTP operation
// is then compiled once rather than once per transport, and each transport
// compiles only its own reads and writes.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

  AnyStream(beast::tcp_stream* plain, beast::ssl_stream<beast::tcp_stream>* tls) : plain_(plain), tls_(tls) {}

  executor_type get_executor() const { return tls_ ? tls_->get_executor() : plain_->get_executor(); }

  template <typename Buffers, typename ReadHandler>
  void async_read_some(const Buffers& buffers, ReadHandler&& handler) {
    // A read may fill less than it is offered: the first buffer with room does.
    asio::mutable_buffer room;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      room = *it;
      if (room.size() > 0) break;
    }
    readSome(room, Handler(std::forward<ReadHandler>(handler)));
  }

  template <typename Buffers, typename WriteHandler>
  void async_write_some(const Buffers& buffers, WriteHandler&& handler) {
    // All of them: a request's head and body leave in one write.
    std::vector<asio::const_buffer> all(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    writeSome(std::move(all), Handler(std::forward<WriteHandler>(handler)));
  }

 private:
  // Bound to the stream's executor: the erased handler's own executor type
  // cannot be required to never block, which the TLS layer asks of it.
  using Bound = asio::executor_binder<Handler, executor_type>;

  void readSome(asio::mutable_buffer room, Handler handler) {
    Bound bound(asio::executor_arg, get_executor(), std::move(handler));
    if (tls_) {
      tls_->async_read_some(room, std::move(bound));
    } else {
      plain_->async_read_some(room, std::move(bound));
    }
  }

  void writeSome(std::vector<asio::const_buffer> buffers, Handler handler) {
    Bound bound(asio::executor_arg, get_executor(), std::move(handler));
    if (tls_) {
      tls_->async_write_some(std::move(buffers), std::move(bound));
    } else {
      plain_->async_write_some(std::move(buffers), std::move(bound));
    }
  }

  beast::tcp_stream* plain_;
  beast::ssl_stream<beast::tcp_stream>* tls_;
};

}  // namespace

struct HttpClient::Tls {
  std::shared_ptr<asio::ssl::context> ctx;
};

// A connection with the io_context its operations run on. It moves between
// threads only through the pool, with nothing pending on it.
struct HttpClient::Connection {
  asio::io_context io{1};
  asio::ip::tcp::resolver resolver{io};
  asio::steady_timer timer{io};
  bool resolve_timed_out = false;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  BulkBuffer buffer;
  std::string origin;  // "http://host:port"
  // Set by a failure or a cancellation: the connection is not reused.
  bool broken = false;
  Clock::time_point idle_since;

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }

  void abort() {
    broken = true;
    resolver.cancel();
    timer.cancel();
    if (plain || tls) lowest().close();
  }

  // Whether an idle connection still looks usable: the peer has neither
  // closed it nor sent anything unasked.
  bool quiet() {
    if (!(plain || tls) || !lowest().socket().is_open()) return false;
    pollfd p{lowest().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    return r == 0;
  }
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // oldest first

  // The most recently used quiet connection to origin; null when none.
  std::unique_ptr<Connection> take(const std::string& origin) {
    for (;;) {
      std::unique_ptr<Connection> c;
      std::vector<std::unique_ptr<Connection>> expired;
      {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        for (auto it = idle.begin(); it != idle.end();) {
          if (now - (*it)->idle_since >= kIdleConnectionTimeout) {
            expired.push_back(std::move(*it));
            it = idle.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if ((*it)->origin == origin) {
            c = std::move(*it);
            idle.erase(std::next(it).base());
            break;
          }
        }
      }
      if (!c || c->quiet()) return c;
    }
  }

  void put(std::unique_ptr<Connection> c) {
    c->idle_since = Clock::now();
    c->buffer.shrink_to_fit();
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mu);
    std::size_t same = 0;
    for (const auto& e : idle) same += e->origin == c->origin;
    if (same >= kMaxIdlePerOrigin || idle.size() >= kMaxIdleConnections) {
      auto oldest = std::find_if(idle.begin(), idle.end(), [&](const auto& e) {
        return same < kMaxIdlePerOrigin || e->origin == c->origin;
      });
      dropped = std::move(*oldest);
      idle.erase(oldest);
    }
    idle.push_back(std::move(c));
  }
};

// One request on a connection of its own, run on the thread that calls into
// it. A cancellation posts the connection's closing there.
struct HttpResponse::Exchange {
  using Connection = HttpClient::Connection;

  std::unique_ptr<Connection> c;
  std::shared_ptr<HttpClient::Pool> pool;  // null: the connection is not kept
  Context ctx;
  std::string op;
  std::optional<Clock::time_point> deadline;
  // Whether the request allows the connection to serve another one.
  bool keep = true;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Undone before c is freed or pooled: it waits for a running callback, so
  // the callback may point at the connection.
  CancelRegistration registration;

  ~Exchange() {
    registration.reset();
    if (!pool || !reusable()) return;
    // A closing the cancellation posted before that runs now.
    c->io.restart();
    c->io.poll();
    if (reusable()) pool->put(std::move(c));
  }

  bool reusable() const {
    return keep && !c->broken && !ctx.done() && parser && parser->is_done() && parser->get().keep_alive() &&
           c->buffer.size() == 0 && (c->plain || c->tls) && c->lowest().socket().is_open();
  }

  beast::tcp_stream& lowest() { return c->lowest(); }

  void limit(std::optional<Clock::time_point> until) {
    if (until) {
      lowest().expires_at(*until);
    } else {
      lowest().expires_never();
    }
  }

  // Runs handlers until the pending operation has set done.
  void runUntil(const bool& done) {
    while (!done) {
      if (c->io.stopped()) c->io.restart();
      if (c->io.run_one() == 0 && !done) throw Error(op + ": request stalled");
    }
  }

  // The handler of every operation. One type for all of them, so that an
  // operation is compiled once rather than once per call.
  struct Completion {
    bool* done;
    error_code* result;
    template <typename... Rest>
    void operator()(error_code ec, Rest&&...) const {
      *result = ec;
      *done = true;
    }
  };

  // Starts an operation on the connection's stream and waits for it;
  // returns its error.
  template <typename Start>
  error_code await(Start start) {
    bool done = false;
    error_code result;
    Completion handler{&done, &result};
    AnyStream stream(c->plain ? &*c->plain : nullptr, c->tls ? &*c->tls : nullptr);
    start(stream, handler);
    runUntil(done);
    return result;
  }

  [[noreturn]] void fail(const error_code& ec, const std::string& what) {
    c->broken = true;
    if (ctx.done()) throw wrap(op, ctx.err());
    bool timeout = ec == beast::error::timeout;
    std::string detail = timeout ? "i/o timeout" : ec.message();
    throw TransportError(op + ": " + what + ": " + detail, timeout, true, ec == asio::error::connection_reset);
  }

  void connect(const Target& t, asio::ssl::context* tls_ctx, const HttpClientOptions& options) {
    auto connect_by = earliest(Clock::now() + options.connect_timeout, deadline);
    const std::string dial = "dial tcp " + t.host + ":" + t.port;
    bool done = false;
    error_code result;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (auto literal = literalEndpoint(t)) {
      // An address needs no lookup, nor the resolver's thread.
      endpoints.push_back(*literal);
    } else {
      c->resolve_timed_out = false;
      c->timer.expires_at(connect_by);
      c->timer.async_wait([conn = c.get()](error_code ec) {
        if (ec) return;
        conn->resolve_timed_out = true;
        conn->resolver.cancel();
      });
      c->resolver.async_resolve(t.host, t.port, [&](error_code ec, asio::ip::tcp::resolver::results_type r) {
        result = ec;
        for (const auto& entry : r) endpoints.push_back(entry.endpoint());
        done = true;
      });
      runUntil(done);
      c->timer.cancel();
      if (c->resolve_timed_out) fail(beast::error::timeout, dial);
      if (result) fail(result, "lookup " + t.host);
    }

    if (tls_ctx) {
      c->tls.emplace(c->io, *tls_ctx);
    } else {
      c->plain.emplace(c->io);
    }
    limit(connect_by);
    if (options.receive_buffer > 0) {
      // Set before connecting: the window is agreed then, and a buffer made
      // smaller afterwards would drop every segment.
      result = asio::error::host_not_found;
      for (const auto& entry : endpoints) {
        lowest().socket().close(result);
        lowest().socket().open(entry.protocol(), result);
        if (!result) {
          lowest().socket().set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), result);
        }
        if (result) continue;
        done = false;
        lowest().async_connect(entry, [&](error_code ec) {
          result = ec;
          done = true;
        });
        runUntil(done);
        if (!result || result == beast::error::timeout || ctx.done()) break;
      }
    } else {
      done = false;
      lowest().async_connect(endpoints, [&](error_code ec, const asio::ip::tcp::endpoint&) {
        result = ec;
        done = true;
      });
      runUntil(done);
    }
    if (result) fail(result, dial);
    if (!c->tls) return;

    SSL* ssl = c->tls->native_handle();
    expectTlsServer(ssl, t.host);
    limit(earliest(Clock::now() + options.tls_handshake_timeout, deadline));
    result = await([this](AnyStream&, Completion& h) { c->tls->async_handshake(asio::ssl::stream_base::client, h); });
    if (!result) return;
    c->broken = true;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK && !ctx.done()) {
      throw TransportError(op + ": tls: failed to verify certificate: " + X509_verify_cert_error_string(verify), false,
                           false);
    }
    fail(result, "tls handshake");
  }

  // Whether a piece of the body source was taken: the request can then not
  // be sent again.
  bool source_read = false;

  void send(const Target& t, const HttpRequest& req) {
    http::request<http::buffer_body> msg;
    msg.version(11);
    msg.method_string(req.method);
    msg.target(t.target);
    msg.set(http::field::host, t.host_header);
    for (const auto& [name, value] : req.headers) msg.insert(name, value);
    if (!msg.keep_alive()) keep = false;
    if (req.body) {
      msg.content_length(req.body->size());
      msg.body().data = req.body->empty() ? nullptr : const_cast<char*>(req.body->data());
      msg.body().size = req.body->size();
    } else if (req.body_source) {
      if (req.body_length) {
        msg.content_length(*req.body_length);
      } else {
        msg.chunked(true);
      }
      msg.body().data = nullptr;
      msg.body().more = true;
    } else if (req.method == "POST") {
      msg.content_length(0);
    }
    if (!req.body_source) msg.body().more = false;
    http::request_serializer<http::buffer_body> serializer(msg);
    limit(deadline);
    if (!req.body_source) {
      error_code ec = await([&](auto& s, auto& h) { http::async_write(s, serializer, h); });
      if (ec) fail(ec, "write request");
      return;
    }
    error_code ec = await([&](auto& s, auto& h) { http::async_write_header(s, serializer, h); });
    if (ec) fail(ec, "write request");
    const std::size_t piece = req.body_length.value_or(kUnsizedRequestChunkBytes);
    std::string chunk(std::clamp<std::size_t>(piece, 1, kRequestChunkBytes), '\0');
    for (;;) {
      source_read = true;
      std::size_t n;
      try {
        n = req.body_source->read(chunk.data(), chunk.size());
      } catch (...) {
        c->broken = true;
        throw;
      }
      msg.body().data = n ? chunk.data() : nullptr;
      msg.body().size = n;
      msg.body().more = n > 0;
      ec = await([&](auto& s, auto& h) { http::async_write(s, serializer, h); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail(ec, "write request");
      if (n == 0) return;
    }
  }

  void receiveHeader(bool head) {
    for (;;) {
      parser.emplace();
      parser->header_limit(kMaxResponseHeaderBytes);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (head) parser->skip(true);
      error_code ec = await([&](auto& s, auto& h) { http::async_read_header(s, c->buffer, *parser, h); });
      if (ec) fail(ec, "read reply");
      int status = parser->get().result_int();
      // The connection now speaks another protocol.
      if (status == 101) keep = false;
      // An interim reply is followed by the real one.
      if (status < 100 || status >= 200 || status == 101) return;
    }
  }

  std::size_t readBody(char* out, std::size_t n) {
    if (n == 0) return 0;
    auto& buffer = c->buffer;
    if (buffer.capacity() < kReplyBufferBytes) buffer.reserve(kReplyBufferBytes);
    for (;;) {
      if (parser->is_done()) return 0;
      auto& body = parser->get().body();
      body.data = out;
      body.size = n;
      error_code ec = await([&](auto& s, auto& h) { http::async_read_some(s, buffer, *parser, h); });
      std::size_t got = n - body.size;
      if (ec == http::error::need_buffer) ec = {};
      // A TLS peer that ends a body read to the end of the connection
      // without close_notify.
      if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
        ec = {};
        parser->put_eof(ec);
      }
      if (ec) fail(ec, "read body");
      if (got > 0) return got;
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {
  const auto& msg = exchange_->parser->get();
  status_ = msg.result_int();
  reason_ = std::string(msg.reason());
  for (const auto& field : msg) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

HttpResponse::~HttpResponse() = default;

std::string HttpResponse::statusLine() const {
  if (reason_.empty()) return statusText(status_);
  return std::to_string(status_) + " " + reason_;
}

std::string HttpResponse::header(std::string_view name) const {
  std::string lower = toLowerAscii(name);
  for (const auto& [k, v] : headers_) {
    if (toLowerAscii(k) == lower) return v;
  }
  return "";
}

std::size_t HttpResponse::read(char* buf, std::size_t n) { return exchange_->readBody(buf, n); }

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}
HttpClient::~HttpClient() = default;

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect made absolute against the URL that answered;
// empty when it cannot be.
std::string resolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return "";
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return "";
  return std::string(out.buffer());
}

}  // namespace

std::unique_ptr<HttpResponse> HttpClient::open(const Context& ctx, const HttpRequest& req) const {
  const std::string op = methodWord(req.method) + " " + quote(req.url);
  ctx.throwIfDone();
  std::optional<Clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;
  bool follow = req.redirect_rule && !req.body && !req.body_source;
  std::string url = req.url;
  for (int requests = 1;; ++requests) {
    auto ex = exchange(ctx, req, url, op, deadline);
    int status = ex->parser->get().result_int();
    std::string location(ex->parser->get()[boost::beast::http::field::location]);
    if (!follow || !isRedirect(status) || location.empty()) {
      return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(ex)));
    }
    std::string next = resolveLocation(url, location);
    if (next.empty()) throw TransportError(op + ": failed to parse Location header " + quote(location), false, false);
    try {
      req.redirect_rule(next, requests);
    } catch (const std::exception& e) {
      throw TransportError(op + ": " + e.what(), std::current_exception());
    }
    url = next;
  }
}

std::unique_ptr<HttpResponse::Exchange> HttpClient::exchange(const Context& ctx, const HttpRequest& req,
                                                             const std::string& url, const std::string& op,
                                                             std::optional<Context::Clock::time_point> deadline) const {
  auto target = parseTarget(url);
  if (!target) throw TransportError(op + ": unsupported URL", false, false);

  asio::ssl::context* tls_ctx = nullptr;
  if (target->tls) {
    // Loading the trust store costs; plain-HTTP users never pay for it.
    try {
      std::call_once(tls_once_, [this] { tls_ = std::make_unique<Tls>(Tls{tlsClientContext(options_.ca_file)}); });
    } catch (const std::exception& e) {
      throw TransportError(op + ": " + e.what(), false, false);
    }
    tls_ctx = tls_->ctx.get();
  }

  const std::string origin = (target->tls ? "https://" : "http://") + target->host + ":" + target->port;
  const bool idempotent = req.method == "GET" || req.method == "HEAD" || req.method == "PUT" ||
                          req.method == "DELETE" || req.method == "OPTIONS";
  std::unique_ptr<Connection> kept;
  if (options_.reuse_connections) kept = pool_->take(origin);
  for (;;) {
    const bool reused = kept != nullptr;
    auto ex = std::make_unique<HttpResponse::Exchange>();
    ex->c = reused ? std::move(kept) : std::make_unique<Connection>();
    ex->c->origin = origin;
    if (options_.reuse_connections) ex->pool = pool_;
    ex->ctx = ctx;
    ex->op = op;
    ex->deadline = deadline;
    ex->registration = ctx.onCancel([c = ex->c.get()] { asio::post(c->io, [c] { c->abort(); }); });

    if (!reused) ex->connect(*target, tls_ctx, options_);
    try {
      ex->send(*target, req);
      ex->receiveHeader(req.method == "HEAD");
    } catch (const TransportError& e) {
      // A kept connection the server closed while it sat idle: the request
      // goes once more on a new one where sending it twice does no harm.
      if (!reused || e.timeout() || ctx.done() || ex->source_read || !idempotent) throw;
      continue;
    }
    return ex;
  }
}

HttpReply HttpClient::fetch(const Context& ctx, const HttpRequest& req, std::size_t success_body_limit,
                            std::size_t error_body_limit) const {
  auto res = open(ctx, req);
  HttpReply reply;
  reply.status = res->status();
  reply.status_text = res->statusLine();
  std::size_t limit = reply.status >= 200 && reply.status <= 299 ? success_body_limit : error_body_limit;
  std::size_t expect = kReadUpToStart;
  try {
    std::string length = res->header("Content-Length");
    if (!length.empty()) expect = static_cast<std::size_t>(std::stoull(length));
  } catch (...) {
  }
  reply.body = readUpTo(*res, limit, expect);
  return reply;
}

}  // namespace zorv::net
