#include "net/httpserver.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/text.h"
#include "net/bulk_buffer.h"
#include "net/guard.h"
#include "net/tcp.h"

namespace zorv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers()) {
    if (toLowerAscii(k) == toLowerAscii(name)) return v;
  }
  return "";
}

void ResponseWriter::setHeader(std::string name, std::string value) {
  auto& h = headers();
  for (auto it = h.begin(); it != h.end();) {
    if (toLowerAscii(it->first) == toLowerAscii(name)) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  h.emplace_back(std::move(name), std::move(value));
}

namespace {

using Clock = std::chrono::steady_clock;

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The short answers a browser would understand, for requests that never
// reach a handler.
constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kUnavailableReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable: too many requests in progress";
constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// The connection's socket as a blocking stream for the handler's thread: a
// read waits at most `timeout` for bytes, and never past `until`. Reading on
// the handler's thread spares a round trip to the io thread per piece of a
// large body.
class TimedSocketReader {
 public:
  TimedSocketReader(tcp::socket& socket, std::chrono::nanoseconds timeout,
                    Clock::time_point until = Clock::time_point::max())
      : socket_(socket), timeout_(timeout), until_(until) {}

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    auto now = Clock::now();
    auto deadline = until_ - now > timeout_ ? now + std::chrono::duration_cast<Clock::duration>(timeout_) : until_;
    for (;;) {
      // Rounded up: a wait that ends early would report a timeout before its time.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (r == 0) {
        ec = beast::error::timeout;
        return 0;
      }
      return socket_.read_some(buffers, ec);
    }
  }

 private:
  tcp::socket& socket_;
  std::chrono::nanoseconds timeout_;
  Clock::time_point until_;
};

}  // namespace

struct HttpServer::Impl {
  struct Conn;

  Impl(Handler h, ServerLimits l, Logger log)
      : handler(std::move(h)), limits(l), logger(std::move(log)), work(asio::make_work_guard(io)), acceptor(io) {
    io_thread = std::thread([this] { runGuarded(io, logger); });
  }

  Handler handler;
  ServerLimits limits;
  Logger logger;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread io_thread;
  tcp::acceptor acceptor;
  Context root;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;  // open connections, oldest first
  std::size_t reserved = 0;                // of them, on reserved places
  std::list<Worker> workers;
  bool shutting_down = false;
  bool serve_done = false;
  bool closed = false;
  std::exception_ptr accept_error;

  // Runs fn on the io thread and waits for it.
  template <typename Fn>
  void onIO(Fn fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  bool shedOldestWaitingLocked(bool on_reserve);
  bool reservedPath(std::string_view target) const {
    auto path = target.substr(0, target.find('?'));
    for (const auto& p : limits.reserved_paths) {
      if (path == p) return true;
    }
    return false;
  }
  void startWorker(std::shared_ptr<Conn> conn);
  void reapWorkersLocked();
  void unlistLocked(Conn& c);
  void finishServe(std::exception_ptr err) {
    std::lock_guard lock(mu);
    if (!serve_done) {
      serve_done = true;
      accept_error = err;
    }
    cv.notify_all();
  }
};

struct HttpServer::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl* s, tcp::socket socket) : server(s), stream(std::move(socket)) {}

  Impl* server;
  beast::tcp_stream stream;
  BulkBuffer buffer;
  bool first = true;
  // Under server->mu.
  bool waiting = true;  // for a request header, on the io thread
  Clock::time_point waiting_since = Clock::now();
  bool listed = false;
  bool on_reserve = false;  // beyond the cap: serves one request of a reserved path
  std::list<std::shared_ptr<Conn>>::iterator pos;

  // The current request.
  std::optional<http::request_parser<http::buffer_body>> parser;
  Clock::time_point request_deadline;  // for the whole body
  Context req_ctx;
  bool watching = false;
  bool watch_stopping = false;  // on the strand
  std::promise<void> watch_done;
  std::atomic<bool> peer_gone{false};

  template <typename Fn>
  void onStrand(Fn fn) {
    asio::dispatch(stream.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable {
      try {
        fn(*self);
      } catch (...) {
        self->server->logger.error("http server connection failed", {{"error", std::current_exception()}});
        self->finish();
      }
    });
  }

  // Wakes whatever waits on the socket, also a handler's blocking read; the
  // descriptor itself is closed only by finish.
  void interrupt() {
    onStrand([](Conn& c) {
      if (!c.stream.socket().is_open()) return;
      ::shutdown(c.stream.socket().native_handle(), SHUT_RDWR);
      beast::error_code ignored;
      c.stream.socket().cancel(ignored);
    });
  }

  // On the strand: the connection is done.
  void finish() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    std::lock_guard lock(server->mu);
    waiting = false;
    if (listed) {
      listed = false;
      server->unlistLocked(*this);
    }
    server->cv.notify_all();
  }

  void readHeader();
  void onHeader(beast::error_code ec);
  void reply(std::string_view text);
  void drain();
  void serveRequest();
  bool handleRequest();
  void linger();

  // Watches for the caller closing its connection once the request body has
  // been read; bytes of a next request stop the watch without a verdict.
  void startWatch() {
    if (watching || buffer.size() > 0) return;
    watching = true;
    watch_done = std::promise<void>();
    asio::dispatch(stream.get_executor(), [this] {
      watch_stopping = false;
      armWatch();
    });
  }

  // On the strand. A readiness report may be stale: the handler's thread may
  // already have read the bytes behind it. Only a peek tells an end of the
  // stream from nothing to read.
  void armWatch() {
    stream.socket().async_wait(tcp::socket::wait_read, [this](beast::error_code ec) {
      if (!ec && !watch_stopping) {
        char byte;
        ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          armWatch();
          return;
        }
        if (n <= 0) {
          peer_gone = true;
          req_ctx.cancel();
        }
      }
      watch_done.set_value();
    });
  }

  void stopWatch() {
    if (!watching) return;
    asio::dispatch(stream.get_executor(), [this] {
      watch_stopping = true;
      beast::error_code ec;
      stream.socket().cancel(ec);
    });
    watch_done.get_future().wait();
    watching = false;
  }
};

namespace {

class RequestImpl : public ServerRequest {
 public:
  RequestImpl(HttpServer::Impl::Conn& c) : conn_(c) {
    const auto& msg = c.parser->get();
    method_ = std::string(msg.method_string());
    target_ = std::string(msg.target());
    for (const auto& f : msg) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<Header>& headers() const override { return headers_; }
  const Context& context() const override { return conn_.req_ctx; }

  std::size_t readBody(char* buf, std::size_t n) override {
    auto& p = *conn_.parser;
    if (failed_) throw zorv::Error("read request body: connection failed");
    // No operation of the io thread is pending on the socket while the body
    // is read, so the handler's thread may read it directly.
    TimedSocketReader reader(conn_.stream.socket(), conn_.server->limits.body_read_timeout, conn_.request_deadline);
    // One read brings no more than the buffer's free room.
    if (conn_.buffer.capacity() < kBodyBufferBytes) conn_.buffer.reserve(kBodyBufferBytes);
    while (!p.is_done() && n > 0) {
      p.get().body().data = buf;
      p.get().body().size = n;
      beast::error_code ec;
      http::read_some(reader, conn_.buffer, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The caller is gone or stalled: its request ends here, as it would
        // on a closed connection.
        failed_ = true;
        conn_.req_ctx.cancel();
        if (ec == beast::error::timeout && Clock::now() >= conn_.request_deadline) {
          throw zorv::Error("read request body: the request took longer than its time limit");
        }
        if (ec == beast::error::timeout) throw zorv::Error("read request body: timed out waiting for the caller");
        throw zorv::Error("read request body: " + ec.message());
      }
      std::size_t got = n - p.get().body().size;
      if (p.is_done()) conn_.startWatch();
      if (got > 0) return got;
    }
    return 0;
  }

  bool bodyDone() const { return conn_.parser->is_done() && !failed_; }
  // The caller may still be sending a body nobody read.
  bool bodyLeft() const { return !conn_.parser->is_done() && !failed_; }

 private:
  HttpServer::Impl::Conn& conn_;
  std::string method_;
  std::string target_;
  std::vector<Header> headers_;
  bool failed_ = false;
};

class WriterImpl : public ResponseWriter {
 public:
  WriterImpl(HttpServer::Impl::Conn& c, bool head, bool keep_alive) : conn_(c), head_(head), keep_alive_(keep_alive) {}

  std::vector<Header>& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool headerSent() const override { return sent_; }
  void abort() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

  UniqueFd takeConnection() override {
    if (sent_ || taken_) throw zorv::Error("take connection: the reply has begun");
    conn_.stopWatch();
    if (!conn_.parser->is_done() || conn_.buffer.size() > 0) {
      throw zorv::Error("take connection: the request was not read to its end");
    }
    // No operation of the io thread is pending on the socket once the watch stopped.
    beast::error_code ec;
    int fd = conn_.stream.socket().release(ec);
    if (ec) throw zorv::Error("take connection: " + ec.message());
    taken_ = true;
    return UniqueFd(fd);
  }

  bool flush() override {
    if (sent_) return !failed_;
    return sendHeader();
  }

  bool write(std::string_view data) override {
    if (!sent_ && !sendHeader()) return false;
    if (failed_) return false;
    if (head_ || !bodyAllowed(status_) || data.empty()) return true;
    if (chunked_) {
      send(http::make_chunk(asio::buffer(data)));
    } else {
      send(asio::buffer(data));
    }
    written_ += data.size();
    return !failed_;
  }

  // Completes the reply. Returns whether the connection may serve another request.
  bool finish() {
    if (aborted_ || taken_) return false;
    if (!sent_) {
      if (status_ == 0) status_ = 200;
      bool has_length = false;
      for (const auto& [k, v] : headers_) has_length = has_length || toLowerAscii(k) == "content-length";
      if (!has_length && bodyAllowed(status_)) headers_.emplace_back("Content-Length", "0");
      if (!sendHeader()) return false;
    }
    if (failed_) return false;
    if (chunked_ && !head_) {
      if (!send(http::make_chunk_last())) return false;
    }
    if (!head_ && bodyAllowed(status_) && !chunked_ && content_length_ && *content_length_ != written_) return false;
    return keep_alive_;
  }

 private:
  bool sendHeader() {
    if (status_ == 0) status_ = 200;
    http::response<http::empty_body> res{static_cast<http::status>(status_), 11};
    for (const auto& [k, v] : headers_) {
      if (toLowerAscii(k) == "content-length") {
        try {
          content_length_ = std::stoull(v);
        } catch (...) {
          continue;
        }
      }
      if (toLowerAscii(k) == "transfer-encoding" || toLowerAscii(k) == "connection") continue;
      res.insert(k, v);
    }
    if (bodyAllowed(status_) && !content_length_) {
      chunked_ = true;
      res.chunked(true);
    }
    // A connection whose request body is not read to its end is not kept:
    // the caller must hear that before it sends its next request there,
    // which would otherwise go down with the unread rest.
    if (!conn_.parser->is_done()) keep_alive_ = false;
    res.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> sr{res};
    sent_ = true;
    beast::error_code ec;
    http::write_header(conn_.stream.socket(), sr, ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  // Writes on the handler's thread, sparing a round trip to the io thread per
  // piece of a reply: nothing of the io thread writes to the socket while a
  // handler runs, and interrupting the connection ends a write that waits.
  template <typename Buffers>
  bool send(const Buffers& buffers) {
    if (failed_) return false;
    beast::error_code ec;
    asio::write(conn_.stream.socket(), buffers, ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  HttpServer::Impl::Conn& conn_;
  bool head_;
  bool keep_alive_;
  std::vector<Header> headers_;
  int status_ = 0;
  bool sent_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool taken_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t written_ = 0;
};

}  // namespace

// On the strand.
void HttpServer::Impl::Conn::readHeader() {
  {
    std::lock_guard lock(server->mu);
    if (server->shutting_down) {
      waiting = false;
    } else {
      waiting = true;
      waiting_since = Clock::now();
    }
  }
  if (!waiting) {
    finish();
    return;
  }
  // The room a body needed is not held while the connection waits.
  if (buffer.size() == 0) buffer.shrink_to_fit();
  parser.emplace();
  parser->header_limit(kMaxHeaderBytes);
  parser->body_limit(boost::none);
  auto timeout = first ? server->limits.read_header_timeout : server->limits.idle_timeout;
  stream.expires_after(std::chrono::duration_cast<Clock::duration>(timeout));
  http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    try {
      self->onHeader(ec);
    } catch (...) {
      self->server->logger.error("http server connection failed", {{"error", std::current_exception()}});
      self->finish();
    }
  });
}

void HttpServer::Impl::Conn::onHeader(beast::error_code ec) {
  {
    std::lock_guard lock(server->mu);
    waiting = false;
  }
  if (ec) {
    bool quiet = ec == http::error::end_of_stream || ec == beast::error::timeout ||
                 ec == asio::error::operation_aborted || ec == asio::error::eof || !stream.socket().is_open();
    if (quiet) {
      finish();
    } else if (ec == http::error::header_limit) {
      reply(kHeaderTooLargeReply);
    } else {
      reply(kBadRequestReply);
    }
    return;
  }
  stream.expires_never();
  if (on_reserve && !server->reservedPath(parser->get().target())) {
    reply(kUnavailableReply);
    return;
  }
  auto began = first ? waiting_since : Clock::now();
  request_deadline = Clock::now() - began >= server->limits.request_timeout
                         ? Clock::now()
                         : began + std::chrono::duration_cast<Clock::duration>(server->limits.request_timeout);
  first = false;
  server->startWorker(shared_from_this());
}

// On the strand: a last short answer, then the connection ends. The caller
// may still be sending what was refused; closing on unread bytes would reset
// the connection and could take the answer with it, so our side ends first
// and the rest is read away for a short while.
void HttpServer::Impl::Conn::reply(std::string_view text) {
  stream.expires_after(std::chrono::duration_cast<Clock::duration>(server->limits.read_header_timeout));
  asio::async_write(stream, asio::buffer(text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->finish();
      return;
    }
    self->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    self->stream.expires_after(std::chrono::duration_cast<Clock::duration>(kLingerTime));
    self->drain();
  });
}

void HttpServer::Impl::Conn::drain() {
  buffer.clear();
  stream.async_read_some(buffer.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->finish();
      return;
    }
    self->drain();
  });
}

// On the handler's thread.
void HttpServer::Impl::Conn::serveRequest() {
  bool reuse = false;
  try {
    reuse = handleRequest();
  } catch (...) {
    server->logger.error("http server request failed", {{"error", std::current_exception()}});
    if (watching) stopWatch();
  }
  if (reuse && !on_reserve) {
    onStrand([](Conn& c) { c.readHeader(); });
  } else {
    onStrand([](Conn& c) { c.finish(); });
  }
}

bool HttpServer::Impl::Conn::handleRequest() {
  req_ctx = server->root.child();
  peer_gone = false;
  bool keep = parser->get().keep_alive() && !on_reserve;
  RequestImpl req(*this);
  WriterImpl res(*this, req.method() == "HEAD", keep);
  if (parser->is_done()) startWatch();
  try {
    server->handler(req, res);
  } catch (...) {
    if (!res.headerSent()) {
      res.headers().clear();
      res.writeHeader(500);
    }
  }
  bool reuse = res.finish();
  stopWatch();
  req_ctx.cancel();
  reuse = reuse && req.bodyDone() && !peer_gone;
  if (!reuse && req.bodyLeft() && !res.aborted()) linger();
  return reuse;
}

// Closing with unread bytes would reset the connection, and the caller, still
// sending, could lose the reply: end our side and take what it still sends
// for a short while.
void HttpServer::Impl::Conn::linger() {
  auto& socket = stream.socket();
  ::shutdown(socket.native_handle(), SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  std::vector<char> sink(64 * 1024);
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    beast::error_code ec;
    TimedSocketReader(socket, deadline - now).read_some(asio::buffer(sink), ec);
    if (ec) return;
  }
}

void HttpServer::Impl::reapWorkersLocked() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (*it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// On the io thread.
void HttpServer::Impl::startWorker(std::shared_ptr<Conn> conn) {
  std::unique_lock lock(mu);
  reapWorkersLocked();
  if (closed) {
    lock.unlock();
    conn->finish();
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    workers.push_back({std::thread([this, conn, done] {
                         conn->serveRequest();
                         // Marked under the lock: whoever reaps under it may join at once.
                         std::lock_guard inner(mu);
                         *done = true;
                         cv.notify_all();
                       }),
                       done});
  } catch (const std::system_error&) {
    // No thread to be had: this caller is turned away, the others go on.
    logger.warn("http server cannot start a request thread");
    asio::post(conn->stream.get_executor(), [conn] { conn->finish(); });
  }
}

void HttpServer::Impl::unlistLocked(Conn& c) {
  if (c.on_reserve) --reserved;
  conns.erase(c.pos);
}

bool HttpServer::Impl::shedOldestWaitingLocked(bool on_reserve) {
  std::shared_ptr<Conn> oldest;
  for (auto& c : conns) {
    if (c->waiting && c->on_reserve == on_reserve && (!oldest || c->waiting_since < oldest->waiting_since)) {
      oldest = c;
    }
  }
  if (!oldest) return false;
  // Out of the count at once; its strand closes it.
  oldest->listed = false;
  oldest->waiting = false;
  unlistLocked(*oldest);
  oldest->interrupt();
  return true;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    try {
      onAccept(ec, std::move(socket));
    } catch (...) {
      logger.error("http server accept failed", {{"error", std::current_exception()}});
      if (acceptor.is_open()) accept();
    }
  });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      finishServe(nullptr);
      return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Temporary: make room and try again shortly, as a busy server should.
      if (ec == asio::error::no_descriptors) {
        std::lock_guard lock(mu);
        if (!shedOldestWaitingLocked(true)) shedOldestWaitingLocked(false);
      }
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(10));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    finishServe(std::make_exception_ptr(zorv::Error("accept: " + ec.message())));
    return;
  }
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu);
    reapWorkersLocked();
    if (shutting_down || closed) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    bool on_reserve = false;
    if (conns.size() - reserved >= limits.max_connections && !shedOldestWaitingLocked(false)) {
      // Every connection has a request in progress: this one may still ask
      // whether the server lives.
      on_reserve = !limits.reserved_paths.empty() &&
                   (reserved < kReservedConnections || shedOldestWaitingLocked(true));
    }
    if (conns.size() - reserved >= limits.max_connections && !on_reserve) {
      // Nothing left: this one waits its turn outside.
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      // Streamed replies go out a line at a time, each at once: no line may
      // wait for the acknowledgement of the one before.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      conn = std::make_shared<Conn>(this, std::move(socket));
      conn->pos = conns.insert(conns.end(), conn);
      conn->listed = true;
      conn->on_reserve = on_reserve;
      if (on_reserve) ++reserved;
    }
  }
  if (conn) conn->onStrand([](Conn& c) { c.readHeader(); });
  accept();
}

HttpServer::HttpServer(Handler handler, ServerLimits limits, Logger logger)
    : impl_(std::make_shared<Impl>(std::move(handler), limits, std::move(logger))) {}

HttpServer::~HttpServer() { close(); }

std::string HttpServer::listen(const std::string& address) {
  ListeningSocket l = listenTcp(address);
  beast::error_code ec;
  impl_->onIO([&] {
    impl_->acceptor.assign(l.ipv6 ? tcp::v6() : tcp::v4(), l.fd.get(), ec);
    if (!ec) l.fd.release();
  });
  if (ec) throw zorv::Error("listen tcp " + address + ": " + ec.message());
  return l.address;
}

void HttpServer::serve() {
  // Not waited for: a close that ran first has stopped the io thread, and has
  // already ended serving.
  asio::post(impl_->io, [s = impl_.get()] { s->accept(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serve_done; });
  if (impl_->accept_error) std::rethrow_exception(impl_->accept_error);
}

void HttpServer::shutdown(const Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
  }
  s.onIO([&] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.finishServe(nullptr);
  auto reg = ctx.onCancel([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    bool active = false;
    for (auto& c : s.conns) {
      if (c->waiting) {
        c->interrupt();
      } else {
        active = true;
      }
    }
    if (!active || ctx.done()) return;
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void HttpServer::close() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.shutting_down = true;
  }
  s.onIO([&] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.finishServe(nullptr);
  s.root.cancel();
  std::list<Impl::Worker> workers;
  {
    std::unique_lock lock(s.mu);
    for (auto& c : s.conns) {
      if (c->waiting) c->interrupt();
    }
    s.cv.wait_for(lock, std::chrono::duration_cast<Clock::duration>(kHandlerExitGrace), [&] {
      for (auto& w : s.workers) {
        if (!*w.done) return false;
      }
      return true;
    });
    // Handlers still running lose their connections now.
    for (auto& c : s.conns) c->interrupt();
  }
  // Workers start only while not closed, so the list is complete once
  // nothing on the io thread can be starting one.
  s.onIO([] {});
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  {
    // Connections end on their strands; anything stuck is dropped with the
    // io_context.
    std::unique_lock lock(s.mu);
    for (auto& c : s.conns) c->interrupt();
    s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.conns.empty(); });
  }
  s.work.reset();
  s.io.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
}

}  // namespace zorv::net
