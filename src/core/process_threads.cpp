#include "core/process_threads.h"

#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zorv {

namespace {

class ExitJoiner {
 public:
  static ExitJoiner& instance() {
    // Never destroyed: a static destroyed after the join may still register.
    static ExitJoiner* joiner = [] {
      auto* j = new ExitJoiner();
      std::atexit([] { instance().joinAll(); });
      return j;
    }();
    return *joiner;
  }

  void add(std::thread thread, std::function<void()> stop) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{std::move(thread), std::move(stop)});
  }

 private:
  struct Entry {
    std::thread thread;
    std::function<void()> stop;
  };

  void joinAll() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->stop) it->stop();
      if (it->thread.get_id() == std::this_thread::get_id()) {
        // Exit called on the thread itself cannot join it; it ends with the
        // process, so its handle is kept rather than destroyed joinable.
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(*it));
      } else if (it->thread.joinable()) {
        it->thread.join();
      }
    }
  }

  std::mutex mu_;
  std::vector<Entry> entries_;  // a thread registered after the join stays here, ending with the process
};

// Joins threads handed over by owners that ended on them.
class LateJoiner {
 public:
  static LateJoiner& instance() {
    static LateJoiner* joiner = new LateJoiner();  // lives until exit; its thread is joined then
    return *joiner;
  }

  void add(std::thread thread) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      // Registered before the first thread is taken in, so the exit join
      // sees it whatever happens next.
      joinAtExit(std::thread([this] { run(); }), [this] {
        std::lock_guard stop_lock(mu_);
        stopping_ = true;
        cv_.notify_all();
      });
    }
    queue_.push_back(std::move(thread));
    ++pending_;
    cv_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::thread t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      t.join();
      lock.lock();
      --pending_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> queue_;
  std::size_t pending_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace

void joinAtExit(std::thread thread, std::function<void()> stop) {
  ExitJoiner::instance().add(std::move(thread), std::move(stop));
}

void joinLater(std::thread thread) { LateJoiner::instance().add(std::move(thread)); }

std::size_t threadsAwaitingJoin() { return LateJoiner::instance().pending(); }

}  // namespace zorv
