#include "parent/pending.h"

#include "fleetstate/state.h"
#include "protocol/inventory.h"

namespace zorv::parent {

std::size_t heldBytes(const protocol::Envelope& e) {
  std::size_t n = kUnreadReplyOverheadBytes;
  if (e.payload && e.payload->is_object()) {
    auto it = e.payload->find("data");
    if (it != e.payload->end() && it->is_string()) n += it->get_ref<const std::string&>().size();
  }
  return n;
}

EventQueue::~EventQueue() {
  if (bound_ && bound_->shared) bound_->shared->give(held_bytes_);
}

EventQueue::Next EventQueue::pop(const Context& ctx, protocol::Envelope& out) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  reader_busy_ = false;
  cv_.wait(lock, [&] { return !events_.empty() || closed_ || ctx.done(); });
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    const std::size_t held = held_.front();
    held_.pop_front();
    held_bytes_ -= held;
    if (bound_ && bound_->shared) bound_->shared->give(held);
    unread_.store(events_.size());
    reader_busy_ = true;
    if (draining_ > 0) cv_.notify_all();
    return Next::kEvent;
  }
  return closed_ ? Next::kClosed : Next::kCanceled;
}

void EventQueue::setTake(Take take) {
  std::lock_guard lock(mu_);
  take_ = std::move(take);
}

std::size_t EventQueue::unread() const { return unread_.load(); }

std::size_t EventQueue::unreadBytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

void EventQueue::waitUnreadBelow(const Context& ctx, std::size_t n) {
  // As a rule there is room: the forward's reader then takes no lock the
  // read loop may hold while it hands the program its bytes.
  if (unread_.load() < n) return;
  auto reg = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++draining_;
  cv_.wait(lock, [&] { return events_.size() < n || closed_ || ctx.done(); });
  --draining_;
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::offer(protocol::Envelope& e) {
  std::lock_guard lock(mu_);
  // Only with nothing before it, so the order stays the arrival order.
  if (take_ && events_.empty() && !reader_busy_ && !closed_ && take_(e)) return true;
  std::size_t held = 0;
  if (!bound_) {
    if (events_.size() >= kMaxUnreadEvents) return false;
  } else {
    held = heldBytes(e);
    if (held_bytes_ + held > bound_->limit) return false;
    if (bound_->shared && !bound_->shared->take(held)) return false;
  }
  events_.push_back(std::move(e));
  held_.push_back(held);
  held_bytes_ += held;
  unread_.store(events_.size());
  cv_.notify_all();
  return true;
}

void EventQueue::putFinal(protocol::Envelope e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
  held_.push_back(0);
  unread_.store(events_.size());
  cv_.notify_all();
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

PendingRequest PendingTable::add(const std::string& request_id, const std::vector<std::string>& terminal_types,
                                 const std::string& client_id, std::optional<UnreadBytes> bound) {
  std::lock_guard lock(mu_);
  if (waiters_.count(request_id)) throw zorv::Error("request ID is already pending");
  auto waiter = std::make_shared<Waiter>();
  waiter->client_id = client_id;
  waiter->events = std::make_shared<EventQueue>(std::move(bound));
  waiter->terminal.insert("error");
  waiter->terminal.insert(terminal_types.begin(), terminal_types.end());
  waiters_[request_id] = waiter;
  std::weak_ptr<Waiter> weak = waiter;
  auto release = [this, request_id, weak] {
    std::lock_guard guard(mu_);
    auto it = waiters_.find(request_id);
    if (it != waiters_.end() && it->second == weak.lock()) waiters_.erase(it);
  };
  return PendingRequest{waiter->events, release};
}

void PendingTable::endLocked(std::map<std::string, std::shared_ptr<Waiter>>::iterator it, protocol::Envelope final) {
  it->second->events->putFinal(std::move(final));
  it->second->events->close();
  waiters_.erase(it);
}

void PendingTable::dispatch(protocol::Envelope e) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(e.request_id);
  if (it == waiters_.end()) {
    logger_.debug("unsolicited relay event", {{"type", e.type},
                                              {"request_id", e.request_id},
                                              {"client_id", e.client_id},
                                              {"session_id", e.session_id}});
    return;
  }
  if (it->second->terminal.count(e.type)) {
    endLocked(it, std::move(e));
    return;
  }
  if (it->second->events->offer(e)) return;
  auto overflow = protocol::newRoutedEnvelope("error", e.request_id, e.fleet_id, e.parent_id, e.client_id,
                                              e.session_id, protocol::Error{std::string(kQueueOverflowMessage)});
  endLocked(it, std::move(overflow));
  logger_.error("parent request event buffer exhausted", {{"request_id", e.request_id},
                                                          {"client_id", e.client_id},
                                                          {"session_id", e.session_id},
                                                          {"type", e.type}});
}

void PendingTable::failAll(const std::string& message) {
  std::lock_guard lock(mu_);
  while (!waiters_.empty()) {
    auto it = waiters_.begin();
    endLocked(it, protocolErrorEnvelope(it->first, message));
  }
}

std::set<std::string> PendingTable::clients() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [id, w] : waiters_) {
    if (!w->client_id.empty()) out.insert(w->client_id);
  }
  return out;
}

std::size_t PendingTable::failClient(const std::string& client_id,
                                     const std::function<std::string(const std::string&)>& message) {
  std::lock_guard lock(mu_);
  std::size_t ended = 0;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto next = std::next(it);
    if (it->second->client_id == client_id) {
      endLocked(it, protocolErrorEnvelope(it->first, message(it->first)));
      ++ended;
    }
    it = next;
  }
  return ended;
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::string randomRequestID() { return std::string(kRequestIDPrefix) + fleetstate::randomId(kRequestIDBytes); }

protocol::Envelope protocolErrorEnvelope(const std::string& request_id, const std::string& message) {
  return protocol::newEnvelope("error", request_id, protocol::Error{message});
}

}  // namespace zorv::parent
