#include "parent/httpserver.h"

#include <atomic>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/text.h"

namespace zorv::parent {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers()) {
    if (to_lower_ascii(k) == to_lower_ascii(name)) return v;
  }
  return "";
}

void ResponseWriter::SetHeader(std::string name, std::string value) {
  auto& h = headers();
  for (auto it = h.begin(); it != h.end();) {
    if (to_lower_ascii(it->first) == to_lower_ascii(name)) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  h.emplace_back(std::move(name), std::move(value));
}

namespace {

using Result = std::pair<beast::error_code, std::size_t>;

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

struct HttpServer::Impl {
  struct Conn;

  explicit Impl(Handler h) : handler(std::move(h)), work(net::make_work_guard(io)), acceptor(io) {
    io_thread = std::thread([this] { io.run(); });
  }

  Handler handler;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread io_thread;
  tcp::acceptor acceptor;
  Context root;

  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  bool shutting_down = false;
  bool serve_done = false;
  bool closed = false;
  std::exception_ptr accept_error;

  // Runs fn on the io thread and waits for it.
  template <typename Fn>
  void onIO(Fn fn) {
    std::promise<void> done;
    net::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void accept();
  void reapLocked();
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
  beast::flat_buffer buffer;
  std::thread thread;
  std::atomic<bool> finished{false};
  bool idle = true;  // waiting for a request header; under server->mu

  // The current request.
  std::optional<http::request_parser<http::buffer_body>> parser;
  Context req_ctx;
  bool watching = false;
  std::promise<void> watch_done;
  std::atomic<bool> peer_gone{false};

  template <typename Init>
  Result run(Init init) {
    std::promise<Result> p;
    auto f = p.get_future();
    net::dispatch(stream.get_executor(), [&] {
      init([&p](beast::error_code ec, std::size_t n) { p.set_value({ec, n}); });
    });
    return f.get();
  }

  template <typename Fn>
  void onStrand(Fn fn) {
    std::promise<void> done;
    net::dispatch(stream.get_executor(), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void closeSocket() {
    net::dispatch(stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
    });
  }

  // Watches for the caller closing its connection once the request body has
  // been read; bytes of a next request stop the watch without a verdict.
  void startWatch() {
    if (watching || buffer.size() > 0) return;
    watching = true;
    watch_done = std::promise<void>();
    net::dispatch(stream.get_executor(), [this] {
      stream.socket().async_wait(tcp::socket::wait_read, [this](beast::error_code ec) {
        if (!ec) {
          beast::error_code ec2;
          auto n = stream.socket().available(ec2);
          if (ec2 || n == 0) {
            peer_gone = true;
            req_ctx.cancel();
          }
        }
        watch_done.set_value();
      });
    });
  }

  void stopWatch() {
    if (!watching) return;
    net::dispatch(stream.get_executor(), [this] {
      beast::error_code ec;
      stream.socket().cancel(ec);
    });
    watch_done.get_future().wait();
    watching = false;
  }

  void serve();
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

  std::size_t ReadBody(char* buf, std::size_t n) override {
    auto& p = *conn_.parser;
    while (!p.is_done() && n > 0) {
      p.get().body().data = buf;
      p.get().body().size = n;
      auto [ec, unused] = conn_.run([&](auto done) { http::async_read(conn_.stream, conn_.buffer, p, done); });
      (void)unused;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The caller is gone: its request ends here, as it would on a closed connection.
        failed_ = true;
        conn_.req_ctx.cancel();
        throw zorv::Error("read request body: " + ec.message());
      }
      std::size_t got = n - p.get().body().size;
      if (p.is_done()) conn_.startWatch();
      if (got > 0) return got;
    }
    return 0;
  }

  bool body_done() const { return conn_.parser->is_done() && !failed_; }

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
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool header_sent() const override { return sent_; }
  void Abort() override { aborted_ = true; }

  bool Flush() override {
    if (sent_) return !failed_;
    return sendHeader();
  }

  bool Write(std::string_view data) override {
    if (!sent_ && !sendHeader()) return false;
    if (failed_) return false;
    if (head_ || !bodyAllowed(status_) || data.empty()) return true;
    Result r;
    if (chunked_) {
      r = conn_.run([&](auto done) { net::async_write(conn_.stream, http::make_chunk(net::buffer(data)), done); });
    } else {
      r = conn_.run([&](auto done) { net::async_write(conn_.stream, net::buffer(data), done); });
    }
    if (r.first) failed_ = true;
    written_ += data.size();
    return !failed_;
  }

  // Completes the reply. Returns whether the connection may serve another request.
  bool Finish() {
    if (aborted_) return false;
    if (!sent_) {
      if (status_ == 0) status_ = 200;
      bool has_length = false;
      for (const auto& [k, v] : headers_) has_length = has_length || to_lower_ascii(k) == "content-length";
      if (!has_length && bodyAllowed(status_)) headers_.emplace_back("Content-Length", "0");
      if (!sendHeader()) return false;
    }
    if (failed_) return false;
    if (chunked_ && !head_) {
      auto r = conn_.run([&](auto done) { net::async_write(conn_.stream, http::make_chunk_last(), done); });
      if (r.first) return false;
    }
    if (!head_ && bodyAllowed(status_) && !chunked_ && content_length_ && *content_length_ != written_) return false;
    return keep_alive_;
  }

 private:
  bool sendHeader() {
    if (status_ == 0) status_ = 200;
    http::response<http::empty_body> res{static_cast<http::status>(status_), 11};
    for (const auto& [k, v] : headers_) {
      if (to_lower_ascii(k) == "content-length") {
        try {
          content_length_ = std::stoull(v);
        } catch (...) {
          continue;
        }
      }
      if (to_lower_ascii(k) == "transfer-encoding" || to_lower_ascii(k) == "connection") continue;
      res.insert(k, v);
    }
    if (bodyAllowed(status_) && !content_length_) {
      chunked_ = true;
      res.chunked(true);
    }
    res.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> sr{res};
    auto r = conn_.run([&](auto done) { http::async_write_header(conn_.stream, sr, done); });
    sent_ = true;
    if (r.first) failed_ = true;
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
  bool chunked_ = false;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t written_ = 0;
};

}  // namespace

void HttpServer::Impl::Conn::serve() {
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(server->mu);
      idle = true;
      if (server->shutting_down) break;
    }
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    auto timeout = first ? kReadHeaderTimeout : kIdleTimeout;
    auto [ec, n] = run([&](auto done) {
      stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
      http::async_read_header(stream, buffer, *parser, done);
    });
    (void)n;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::operation_aborted &&
          ec != net::error::eof && stream.socket().is_open()) {
        // A malformed request gets the short answer a browser would understand.
        std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request";
        run([&](auto done) { net::async_write(stream, net::buffer(reply), done); });
      }
      break;
    }
    {
      std::lock_guard lock(server->mu);
      idle = false;
    }
    onStrand([&] { stream.expires_never(); });
    first = false;

    req_ctx = server->root.child();
    peer_gone = false;
    bool keep = parser->get().keep_alive();
    RequestImpl req(*this);
    WriterImpl res(*this, req.method() == "HEAD", keep);
    if (parser->is_done()) startWatch();
    try {
      server->handler(req, res);
    } catch (...) {
      if (!res.header_sent()) {
        res.headers().clear();
        res.WriteHeader(500);
      }
    }
    bool reuse = res.Finish();
    stopWatch();
    req_ctx.cancel();
    if (!reuse || !req.body_done() || peer_gone) break;
  }
  closeSocket();
}

void HttpServer::Impl::reapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        finishServe(nullptr);
        return;
      }
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        // Temporary: try again shortly, as a busy server should.
        auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(10));
        timer->async_wait([this, timer](beast::error_code) { accept(); });
        return;
      }
      finishServe(std::make_exception_ptr(zorv::Error("accept: " + ec.message())));
      return;
    }
    std::lock_guard lock(mu);
    reapLocked();
    if (shutting_down || closed) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto conn = std::make_shared<Conn>(this, std::move(socket));
    conns.push_back(conn);
    conn->thread = std::thread([this, conn] {
      conn->serve();
      // Marked under the lock: whoever reaps under it may join at once.
      std::lock_guard lock(mu);
      conn->finished = true;
      cv.notify_all();
    });
    accept();
  });
}

HttpServer::HttpServer(Handler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() { Close(); }

std::string HttpServer::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw zorv::Error("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw zorv::Error("lookup " + host + ": " + (ec ? ec.message() : "no addresses"));
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  std::exception_ptr err;
  impl_->onIO([&] {
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      a.close(ignored);
    }
  });
  if (ec) throw zorv::Error("listen tcp " + address + ": " + ec.message());
  auto local = impl_->acceptor.local_endpoint();
  std::string h = local.address().to_string();
  if (local.address().is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(local.port());
}

void HttpServer::Serve() {
  impl_->onIO([&] { impl_->accept(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serve_done; });
  if (impl_->accept_error) std::rethrow_exception(impl_->accept_error);
}

void HttpServer::Shutdown(const Context& ctx) {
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
  auto reg = ctx.on_cancel([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    bool active = false;
    for (auto& c : s.conns) {
      if (c->finished) continue;
      if (c->idle) {
        c->closeSocket();
      } else {
        active = true;
      }
    }
    if (!active || ctx.done()) return;
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void HttpServer::Close() {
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
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::unique_lock lock(s.mu);
    for (auto& c : s.conns) {
      if (c->idle) c->closeSocket();
    }
    s.cv.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHandlerExitGrace), [&] {
      for (auto& c : s.conns) {
        if (!c->finished) return false;
      }
      return true;
    });
    for (auto& c : s.conns) {
      if (!c->finished) c->closeSocket();
    }
    conns.swap(s.conns);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  s.work.reset();
  s.io.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
}

}  // namespace zorv::parent
