#include "parent/forward.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/alloc.h"
#include "core/scope.h"
#include "core/text.h"
#include "net/json_api.h"
#include "net/loopback.h"
#include "protocol/sync.h"

namespace zorv::parent {

Forwarder::Forwarder(const DaemonBasics& basics, RelayLink& link, PendingTable& pending, ClientDirectory& clients)
    : basics_(basics), link_(link), pending_(pending), clients_(clients) {}

void Forwarder::handleForward(net::ServerRequest& req, net::ResponseWriter& res) {
  std::string client, local, remote;
  try {
    Json j = net::decodeJSON(req, {"client", "local", "remote"});
    JsonReader(j, "forward request").get("client", client).get("local", local).get("remote", remote);
  } catch (...) {
    net::writeDecodeError(res, std::current_exception());
    return;
  }
  try {
    net::requireLoopbackEndpoint(local, kForwardEndpointRule);
  } catch (...) {
    net::writeError(res, 400, "local " + messageOf(std::current_exception()));
    return;
  }
  try {
    net::requireLoopbackEndpoint(remote, kForwardEndpointRule);
  } catch (...) {
    net::writeError(res, 400, "remote " + messageOf(std::current_exception()));
    return;
  }
  auto found = clients_.route(req.context(), client, res);
  if (!found) return;
  const protocol::Machine& machine = *found;
  std::unique_ptr<net::TcpListener> listener;
  try {
    listener = net::TcpListener::listen(local);
  } catch (...) {
    net::writeError(res, 409, messageOf(std::current_exception()));
    return;
  }
  // "localhost" may resolve anywhere; serve only on what is really loopback.
  if (!net::isLoopbackIP(net::splitHostPort(listener->address()).host)) {
    listener->close();
    net::writeError(res, 409, "local endpoint must use a loopback host");
    return;
  }
  const std::string bound = listener->address();
  res.setHeader("Content-Type", "application/x-ndjson");
  res.writeHeader(200);
  res.write(protocol::encodeEnvelope(protocol::newEnvelope("forward.listening", "",
                                                            protocol::ForwardListening{bound, remote})) +
            "\n");
  res.flush();
  LogAttrs attrs = {
      {"parent_id", basics_.profile.device_id}, {"client_id", machine.id}, {"local", bound}, {"remote", remote}};
  basics_.logger.info("fleet loopback forward started", attrs);

  // A connection that fails is one more line on the stream, so the caller
  // can tell the user; bridges write it one at a time.
  std::mutex stream_mu;
  ForwardFailure failed = [&](const std::string& connection_id, const std::string& error) {
    std::lock_guard lock(stream_mu);
    res.write(protocol::encodeEnvelope(protocol::newEnvelope("forward.close", "",
                                                              protocol::ForwardClose{connection_id, error})) +
              "\n");
    res.flush();
  };

  const Context& rctx = req.context();
  {
    // Accepting fails once the request ends, which closes the listener.
    TaskGroup bridges(rctx);
    std::atomic<std::size_t> active{0};
    for (;;) {
      std::shared_ptr<net::TcpConnection> conn;
      try {
        conn = listener->accept(rctx);
      } catch (...) {
        break;
      }
      // Reset, not closed: the program must not take the end for its service's.
      if (active.load() >= kMaxBridgedConnections) {
        conn->reset();
        continue;
      }
      ++active;
      bridges.go([this, &active, &failed, conn, client_id = machine.id, remote](const Context& ctx) {
        bridgeForward(ctx, client_id, remote, conn, failed);
        --active;
        // What the connection held for a slow program goes back now, not
        // only when the forward ends.
        releaseAfterFall(*unread_budget_);
      });
    }
    listener->close();
    bridges.wait();
  }
  basics_.logger.info("fleet loopback forward stopped", attrs);
  releaseFreeMemory();
}

void Forwarder::bridgeForward(const Context& ctx, const std::string& client_id, const std::string& remote,
                              const std::shared_ptr<net::TcpConnection>& local, const ForwardFailure& failed) {
  // Only a forward whose both sides ended closes in order; any other end
  // resets, so the program never takes it for its service's end.
  ScopeExit reset_local([&] { local->reset(); });
  auto report = [&](const std::string& connection_id, const std::string& error) {
    if (failed && !ctx.done()) failed(connection_id, error);
  };
  std::string request_id, connection_id;
  PendingRequest waiter;
  try {
    request_id = randomRequestID();
    // Not ended by "forward.close": one without error ends only the
    // client's direction.
    waiter = pending_.add(request_id, {}, client_id, UnreadBytes{kForwardUnreadBytes, unread_budget_});
  } catch (...) {
    return;
  }
  ReleaseOnExit release{waiter};
  try {
    connection_id = "conn_" + randomRequestID().substr(kRequestIDPrefix.size());
  } catch (...) {
    return;
  }
  try {
    link_.send(ctx, client_id, "", "forward.open", request_id,
               toJsonValue(protocol::ForwardOpen{connection_id, remote}));
  } catch (...) {
    report(connection_id, messageOf(std::current_exception()));
    return;
  }

  // Empty until the client's "forward.opened" names the claim the rest
  // travels in.
  std::string session_id;
  auto sendAbort = [&](const std::string& error) {
    // A fresh limit: the close goes out also after the caller's request ended.
    try {
      link_.send(Context().withTimeout(kForwardCloseTimeout), client_id, session_id, "forward.close", request_id,
                 toJsonValue(protocol::ForwardClose{connection_id, error}));
    } catch (...) {
    }
  };

  // Opening. Giving up before a matching "forward.opened" may leave the
  // client with a service connection it did open: it is told to drop it.
  // An "error" from the client or the relay means nothing was opened; one
  // of this daemon's own (it carries no client) may have come while the
  // client opened, as when the client's new relay connection ended the wait.
  while (session_id.empty()) {
    protocol::Envelope e;
    if (waiter.events->pop(ctx, e) != EventQueue::Next::kEvent) {
      sendAbort("the forward request ended");
      return;
    }
    if (e.type == "error") {
      const std::string why = protocol::errorMessageOf(e);
      report(connection_id, why);
      if (e.client_id.empty()) sendAbort(why);
      return;
    }
    if (e.type != "forward.opened") continue;
    std::string opened;
    try {
      opened = protocol::decodePayload<protocol::ForwardOpened>(e).connection_id;
    } catch (...) {
      sendAbort("undecodable forward.opened");
      return;
    }
    if (opened != connection_id) {
      sendAbort("forward.opened for another connection");
      return;
    }
    session_id = e.session_id;
  }

  // What went to the client and what of its replies the program took: the
  // reader waits while too much has not come back (kForwardReplyLagBytes).
  struct Lag {
    std::atomic<std::int64_t> sent{0};
    std::atomic<std::int64_t> taken{0};
    std::atomic<std::int64_t> taken_at_stall{-1};  // no waiting until replies come again
    std::atomic<bool> waiting{false};
    std::mutex mu;  // for the reader's wait only, so the read loop as a rule takes no lock here
    std::condition_variable cv;
    void take(std::size_t n) {
      if (n == 0) return;
      taken += static_cast<std::int64_t>(n);
      if (!waiting.load()) return;
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    bool lagging() const {
      const std::int64_t s = sent.load(), t = taken.load();
      return s - t > kForwardReplyLagBytes && s <= 2 * t + kForwardReplyFreeBytes && t != taken_at_stall.load();
    }
  } lag;
  // Bytes that arrive while this task waits for them go to the program on
  // the relay's read loop when its socket takes them at once, without
  // waking this task; what the socket does not take waits here as usual.
  waiter.events->setTake([&](protocol::Envelope& e) {
    if (e.type != "forward.data") return false;
    protocol::ForwardData data;
    try {
      data = protocol::decodePayload<protocol::ForwardData>(e);
    } catch (...) {
      return false;
    }
    if (data.connection_id != connection_id) return false;
    std::string_view rest = data.data.data;
    const std::size_t n = local->trySend(rest);
    lag.take(n);
    rest.remove_prefix(n);
    if (rest.empty()) return true;
    e = protocol::newRoutedEnvelope(e.type, e.request_id, e.fleet_id, e.parent_id, e.client_id, e.session_id,
                                    protocol::ForwardData{connection_id, Bytes{std::string(rest)}});
    return false;
  });
  ScopeExit clear_take([&events = *waiter.events] { events.setTake(nullptr); });

  // Bridging: the reader sends what the local program writes; this task
  // writes what the client sends. Each direction ends on its own, as on a
  // TCP connection: the program's end of the stream goes to the client as
  // "forward.close" without error, and the client's ends the program's
  // stream, once what came before it is written, while the other direction
  // goes on. Both ended: the connection closes in order. Anything else
  // aborts the forward: the program's connection is reset and the client
  // is told why, so neither end takes a cut stream for a whole one.
  Context bridging = ctx.child();
  std::mutex state_mu;
  bool program_ended = false, client_ended = false;
  std::string failure;  // the forward is aborted
  auto fail = [&](std::string why) {
    std::lock_guard lock(state_mu);
    if (failure.empty()) failure = std::move(why);
  };
  // The caller went away or the daemon stops: the program's connection is
  // reset at once, whatever either task waits for. The connection's own
  // calls run without a context, whose end would close it in order.
  auto abandon = ctx.onCancel([&] {
    fail("the forward request ended");
    local->reset();
  });
  std::thread reader([&] {
    std::string buf(kForwardReadBytes, '\0');
    for (;;) {
      // The program takes the replies slower than they come: read no more of
      // what would come back, rather than let the replies overflow the waiter.
      waiter.events->waitUnreadBelow(bridging, kForwardReplyBacklog);
      if (lag.lagging()) {
        auto wake = bridging.onCancel([&lag] {
          std::lock_guard lock(lag.mu);
          lag.cv.notify_all();
        });
        lag.waiting = true;
        std::unique_lock lock(lag.mu);
        while (lag.lagging() && !bridging.done()) {
          const std::int64_t before = lag.taken.load();
          lag.cv.wait_for(lock, basics_.timing.forward_reply_stall,
                          [&] { return lag.taken.load() != before || bridging.done(); });
          if (lag.taken.load() == before) lag.taken_at_stall = before;
        }
        lag.waiting = false;
      }
      if (bridging.done()) break;
      std::size_t n = 0;
      try {
        n = local->readSome(Context::background(), buf.data(), buf.size());
      } catch (...) {
        if (!bridging.done()) fail("read from local connection failed: " + messageOf(std::current_exception()));
        break;
      }
      // The program's end of the stream goes as "forward.close" without error.
      const bool ended = n == 0;
      try {
        if (ended) {
          link_.send(ctx, client_id, session_id, "forward.close", request_id,
                     toJsonValue(protocol::ForwardClose{connection_id, ""}));
        } else {
          link_.send(ctx, client_id, session_id, "forward.data", request_id,
                     toJsonValue(protocol::ForwardData{connection_id, Bytes{buf.substr(0, n)}}));
        }
      } catch (...) {
        if (!ctx.done()) fail(messageOf(std::current_exception()));
        break;
      }
      if (ended) {
        bool both;
        {
          std::lock_guard lock(state_mu);
          program_ended = true;
          both = client_ended;
        }
        // Both sides have ended: the bridge is done.
        if (both) bridging.cancel();
        return;
      }
      lag.sent += static_cast<std::int64_t>(n);
    }
    bridging.cancel();
  });
  for (;;) {
    protocol::Envelope e;
    // Replies that already wait must not keep a stopped reader's bridge open.
    if (bridging.done() || waiter.events->pop(bridging, e) != EventQueue::Next::kEvent) break;
    if (e.type == "error") {
      fail(protocol::errorMessageOf(e));
      break;
    }
    if (e.type == "forward.close") {
      std::string error;
      try {
        auto close = protocol::decodePayload<protocol::ForwardClose>(e);
        // A close for another connection never ends this one's stream.
        error = close.connection_id == connection_id ? close.error : "forward.close for another connection";
      } catch (...) {
        error = "undecodable forward.close";
      }
      if (!error.empty()) {
        fail(error);
        break;
      }
      // What the client sent before its end is written; so is the end.
      waiter.events->setTake(nullptr);
      local->shutdownWrite();
      std::lock_guard lock(state_mu);
      client_ended = true;
      if (program_ended) break;
      continue;
    }
    if (e.type != "forward.data") continue;
    protocol::ForwardData data;
    try {
      data = protocol::decodePayload<protocol::ForwardData>(e);
    } catch (...) {
      fail("undecodable forward.data");
      break;
    }
    if (data.connection_id != connection_id) {
      fail("forward.data for another connection");
      break;
    }
    try {
      local->writeAll(Context::background(), data.data.data, kForwardLocalWriteTimeout);
    } catch (...) {
      fail("write to local connection failed: " + messageOf(std::current_exception()));
      break;
    }
    lag.take(data.data.data.size());
  }
  waiter.events->setTake(nullptr);
  std::string why;
  {
    std::lock_guard lock(state_mu);
    if (!program_ended || !client_ended) {
      if (failure.empty()) failure = "the forward bridge ended";
      why = failure;
    }
  }
  if (why.empty()) {
    local->close();
  } else {
    local->reset();
    sendAbort(why);
    report(connection_id, why);
  }
  waiter.release();
  bridging.cancel();
  reader.join();
}

}  // namespace zorv::parent
