#include "tools/relay-sim/server.h"

#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/crypto.h"
#include "core/error.h"
#include "core/text.h"
#include "net/bulk_buffer.h"
#include "net/guard.h"
#include "net/httpserver.h"
#include "protocol/websocket_server.h"

namespace zorv::relaysim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  Impl(Relay& r, Router& rt, Logger l) : relay(r), router(rt), logger(std::move(l)), acceptor(io), tasks(Context()) {}

  Relay& relay;
  Router& router;
  Logger logger;
  asio::io_context io;
  tcp::acceptor acceptor;
  TaskGroup tasks;

  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;

  void accept();
  void requestStop() {
    std::lock_guard lk(mu);
    stop_requested = true;
    cv.notify_all();
  }
};

namespace {

// A request body kept whole, in room reused from earlier chunk bodies. A
// PUT body (a chunk upload) is hashed as it arrives: its check then waits
// for no pass of its own after the last byte.
struct ChunkBody {
  struct value_type {
    std::string data;
    // Shared: the request is copied into its handler's task.
    std::shared_ptr<Sha256> digest;
  };

  class reader {
   public:
    // The parser makes its reader before the header has arrived: the
    // method is read at init.
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>& header, value_type& body) : body_(body) {
      if constexpr (IsRequest) is_put_ = [&header] { return header.method() == http::verb::put; };
    }

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > kSmallBodyBytes && *length <= kMaxRequestBody) body_.data = takeBodyRoom();
      if (length && *length <= kMaxRequestBody) body_.data.reserve(static_cast<std::size_t>(*length));
      if (is_put_ && is_put_()) body_.digest = std::make_shared<Sha256>();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.data.append(static_cast<const char*>(b.data()), b.size());
        if (body_.digest) body_.digest->update(b.data(), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::function<bool()> is_put_;
  };
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& impl, tcp::socket socket) : impl_(impl), stream_(std::move(socket)) {}

  void read() {
    // The room a chunk needed is not held while the connection waits.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(net::kMaxHeaderBytes);
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(kRequestReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->onRead(ec);
      // A large body arrives in reads as large as the room.
      auto length = self->parser_->content_length();
      if ((length && *length > kSmallBodyBytes) || self->parser_->chunked()) self->buffer_.reserve(kReadBufferBytes);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code body_ec, std::size_t) { self->onRead(body_ec); });
    });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit) write(Response::error(413, "request body too large"), false);
      if (ec == http::error::header_limit) write(Response::error(431, "request header fields too large"), false);
      return;
    }
    stream_.expires_never();
    auto req = parser_->release();
    if (beast::websocket::is_upgrade(req)) {
      http::request<http::string_body> plain(std::move(req.base()));
      plain.body() = std::move(req.body().data);
      upgrade(std::move(plain));
      return;
    }
    // Handlers may wait (claims) or write to daemons: keep them off the io threads.
    auto self = shared_from_this();
    impl_.tasks.go([self, req = std::move(req)](const Context& ctx) mutable {
      Response res = self->handle(req, ctx);
      bool keep = req.keep_alive();
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res), keep]() mutable { self->write(std::move(res), keep); });
    });
  }

  Response handle(http::request<ChunkBody>& in, const Context& ctx) {
    Request req;
    req.ctx = ctx;
    req.method = std::string(in.method_string());
    std::string target(in.target());
    auto q = target.find('?');
    req.path = target.substr(0, q);
    for (const auto& field : in) req.headers[toLowerAscii(field.name_string())] = std::string(field.value());
    // Chunk uploads are 8 MiB: moved, not copied.
    req.body = std::move(in.body().data);
    if (in.body().digest) req.body_sha256 = in.body().digest->finishHex();
    Response res;
    try {
      if (q != std::string::npos) req.query = parseQuery(target.substr(q + 1));
      res = impl_.router.handle(req);
    } catch (const HttpError& e) {
      res = Response::error(e.status, e.what());
    } catch (...) {
      res = Response::error(500, messageOf(std::current_exception()));
    }
    giveBodyRoom(std::move(req.body));
    return res;
  }

  void upgrade(http::request<http::string_body> req) {
    std::string path(req.target().substr(0, req.target().find('?')));
    std::string role = path == "/v12/ws/parent" ? "parent" : path == "/v12/ws/client" ? "client" : "";
    if (role.empty()) return write(Response::error(404, "not found"), false);
    if (auto script = impl_.relay.takeHandshakeScript(role)) {
      Response r;
      r.status = script->status;
      r.content_type = "text/plain; charset=utf-8";
      r.body = script->body;
      return write(r, false);
    }
    std::string authz(req[http::field::authorization]);
    std::optional<std::string> id;
    if (startsWith(authz, "Bearer ")) id = impl_.relay.authenticate(authz.substr(7));
    if (!id) return write(Response::error(401, "invalid machine credential"), false);
    if (impl_.relay.roleOf(*id) != role) {
      return write(Response::error(403, "credential does not belong to a " + role), false);
    }
    Relay& relay = impl_.relay;
    std::string machine_id = *id;
    protocol::asyncAcceptWebSocket(std::move(stream_), std::move(req), protocol::kMaxMessageBytes,
                                   [&relay, machine_id](std::exception_ptr, std::shared_ptr<protocol::Connection> c) {
                                     if (c) relay.attach(machine_id, std::move(c));
                                   });
  }

  void write(Response r, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(r.status));
    res->version(11);
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);  // chunk downloads are 8 MiB
    res->keep_alive(keep_alive);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      giveBodyRoom(std::move(res->body()));
      if (!ec && keep_alive) {
        self->read();
        return;
      }
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  Server::Impl& impl_;
  beast::tcp_stream stream_;
  net::BulkBuffer buffer_;
  std::optional<http::request_parser<ChunkBody>> parser_;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // closed at stop
    if (ec) {
      // Out of descriptors or a connection gone before it was taken: try
      // again shortly rather than stop accepting.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(10));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // envelopes go out whole and at once
    std::make_shared<HttpSession>(*this, std::move(socket))->read();
    accept();
  });
}

Server::Server(Relay& relay, Router& router, Logger logger, const std::string& host, std::uint16_t port)
    : impl_(std::make_unique<Impl>(relay, router, std::move(logger))) {
  try {
    tcp::endpoint ep(asio::ip::make_address(host), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
  } catch (const std::exception& e) {
    throw errorf("listen on {}:{}: {}", host, port, e.what());
  }
}

Server::~Server() = default;

std::string Server::url() const {
  auto ep = impl_->acceptor.local_endpoint();
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(ep.port());
}

void Server::stop() { impl_->requestStop(); }

void Server::run() {
  asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) impl_->requestStop();
  });
  impl_->accept();
  std::vector<std::thread> threads;
  for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { net::runGuarded(impl_->io, impl_->logger); });

  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->stop_requested; });
  }
  impl_->logger.info("relay-sim stopping");
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  // Sockets and request tasks end while the io_context still runs them.
  impl_->relay.stop();
  impl_->tasks.cancel();
  impl_->tasks.wait();
  impl_->io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace zorv::relaysim
