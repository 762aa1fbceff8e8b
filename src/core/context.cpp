#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/process_threads.h"

namespace zorv {

struct Context::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback being run by end() and the thread running it: a
  // registration undone meanwhile waits for it (see CancelRegistration).
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
  std::shared_ptr<State> parent;  // keeps the chain alive, as a child outlives no parent
  // The entry of this context's own deadline at the timer thread; 0: none.
  std::uint64_t deadline_entry = 0;

  void end(const std::exception_ptr& why);
};

namespace {

const std::exception_ptr& canceledError() {
  static const std::exception_ptr e = std::make_exception_ptr(Canceled());
  return e;
}
const std::exception_ptr& deadlineError() {
  static const std::exception_ptr e = std::make_exception_ptr(DeadlineExceeded());
  return e;
}

// One thread ends contexts whose deadline has passed. A context that ends or
// goes away first takes its entry out, so a deadline far ahead (30 s per
// message written) holds no memory beyond its context's life.
class DeadlineService {
 public:
  static DeadlineService& instance() {
    // Never destroyed, as contexts may go after it at exit; its thread is
    // joined then.
    static DeadlineService* service = new DeadlineService();
    return *service;
  }

  // Returns the entry's key for remove().
  std::uint64_t add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    bool earliest;
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      entries_.emplace(Key{at, id}, std::move(s));
      by_id_.emplace(id, at);
      // Only a deadline before the thread's next wake-up needs one: a wake-up
      // per message written would cost a thread switch each. The entries
      // taken out meanwhile leave the thread a wake-up with nothing to do.
      earliest = at < wake_at_;
      if (earliest) wake_at_ = at;
      if (!started_) {
        started_ = true;
        joinAtExit(std::thread([this] { run(); }), [this] {
          std::lock_guard stop_lock(mu_);
          stopping_ = true;
          cv_.notify_all();
        });
      }
    }
    if (earliest) cv_.notify_one();
    return id;
  }

  // Harmless for an entry that has already fired.
  void remove(std::uint64_t id) noexcept {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    entries_.erase(Key{it->second, id});
    by_id_.erase(it);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto at = entries_.begin()->first.first;
      if (Context::Clock::now() < at) {
        wake_at_ = at;
        cv_.wait_until(lock, at);
        continue;
      }
      auto first = entries_.begin();
      std::weak_ptr<Context::State> state = std::move(first->second);
      by_id_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      if (auto s = state.lock()) s->end(deadlineError());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;  // a leaf: taken under no other lock
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  std::map<std::uint64_t, Context::Clock::time_point> by_id_;
  std::uint64_t next_id_ = 1;
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::max();  // when the thread wakes next
  bool started_ = false;
  bool stopping_ = false;  // the process exits: deadlines no longer fire
};

}  // namespace

std::size_t Context::pendingDeadlines() { return DeadlineService::instance().size(); }

Context::State::~State() {
  if (deadline_entry != 0) DeadlineService::instance().remove(deadline_entry);
}

void Context::State::end(const std::exception_ptr& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::uint64_t entry;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    kids.swap(children);
    running_thread = std::this_thread::get_id();
    entry = std::exchange(deadline_entry, 0);
  }
  if (entry != 0) DeadlineService::instance().remove(entry);
  cv.notify_all();
  // One at a time, each left in the table until it runs, so undoing a
  // registration either removes it or waits until it has run.
  for (;;) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) break;
      auto first = callbacks.begin();
      running_id = first->first;
      cb = std::move(first->second);
      callbacks.erase(first);
    }
    try {
      cb();
    } catch (...) {
      // a cancel callback has nobody to report to
    }
    // What the callback holds goes before its registration may return.
    cb = nullptr;
    {
      std::lock_guard lock(mu);
      running_id = 0;
    }
    callback_done.notify_all();
  }
  for (auto& k : kids) {
    if (auto child = k.lock()) child->end(why);
  }
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (auto s = std::static_pointer_cast<Context::State>(state_.lock())) {
    std::unique_lock lock(s->mu);
    // Running on another thread right now: what it touches may go as soon as
    // this returns. On this thread it is the callback undoing itself.
    if (s->callbacks.erase(id_) == 0 && s->running_thread != std::this_thread::get_id()) {
      s->callback_done.wait(lock, [&] { return s->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  std::exception_ptr inherited;
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    if (parent.state_->err) {
      inherited = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  if (inherited) {
    s->err = inherited;
  } else if (deadline && s->deadline == deadline) {
    // An earlier deadline of an ancestor ends this one through the tree.
    if (*deadline <= Clock::now()) {
      s->err = deadlineError();
    } else {
      std::uint64_t entry = DeadlineService::instance().add(*deadline, s);
      std::lock_guard lock(s->mu);
      // Fired already: the destructor's removal is then a no-op.
      s->deadline_entry = entry;
    }
  }
  return Context(s);
}

Context Context::child() const { return makeChild(*this, std::nullopt); }
// A timeout beyond what the clock holds gives no deadline.
Context Context::withTimeout(Clock::duration d) const {
  return makeChild(*this, deadlineAfter<Clock>(Clock::now(), d));
}
Context Context::withDeadline(Clock::time_point t) const { return makeChild(*this, t); }

void Context::cancel() const { state_->end(canceledError()); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

std::exception_ptr Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::throwIfDone() const {
  if (auto e = err()) std::rethrow_exception(e);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CancelRegistration Context::onCancel(std::function<void()> cb) const {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      return CancelRegistration(std::weak_ptr<void>(std::static_pointer_cast<void>(state_)), id);
    }
  }
  cb();
  return CancelRegistration();
}

bool Context::waitFor(Clock::duration d) const {
  auto until = deadlineAfter<Clock>(Clock::now(), d);
  std::unique_lock lock(state_->mu);
  auto ended = [&] { return static_cast<bool>(state_->err); };
  if (!until) {
    state_->cv.wait(lock, ended);
    return true;
  }
  return state_->cv.wait_until(lock, *until, ended);
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool sleepFor(const Context& ctx, Context::Clock::duration d) {
  if (d <= Context::Clock::duration::zero()) return !ctx.done();
  return !ctx.waitFor(d);
}

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.child()) {}

TaskGroup::~TaskGroup() {
  ctx_.cancel();
  wait();
  // Ended by one of its own tasks (it held the group's owner): that thread
  // returns right after, and is joined elsewhere.
  for (auto& t : tasks_) joinLater(std::move(t.thread));
}

void TaskGroup::go(std::function<void(const Context&)> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapFinishedLocked();
  Task task;
  task.finished = finished;
  task.thread = std::thread([this, fn = std::move(fn), finished] {
    try {
      fn(ctx_);
    } catch (...) {
      {
        std::lock_guard error_lock(mu_);
        if (!first_error_) first_error_ = std::current_exception();
      }
      ctx_.cancel();
    }
    finished->store(true);
  });
  tasks_.push_back(std::move(task));
}

void TaskGroup::reapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lock(mu_);
      // A task waiting for its own group stays listed: it is joined by
      // whoever waits next, or handed over if the group ends on it.
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) batch.splice(batch.end(), tasks_, it);
        it = next;
      }
      if (batch.empty()) return;
    }
    for (auto& t : batch) t.thread.join();
  }
}

std::exception_ptr TaskGroup::firstError() const {
  std::lock_guard lock(mu_);
  return first_error_;
}

}  // namespace zorv
