#pragma once
// A queue between threads, for the service's change requests and status reports: one
// side pushes, the other waits for the next item. Closing ends the waiting for good.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace ostrel::winservice {

template <class T>
class Channel {
 public:
  enum class Wait { item, closed, interrupted };

  // Dropped once the channel is closed.
  void push(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the next item, the close, or the cancellation of `until` (its deadline
  // is not watched), whichever comes first.
  // Items already waiting are handed out before the close or the end is reported.
  Wait pop(T& out, const base::Context& until) {
    // Registered before taking the lock: a context that has already ended runs the
    // callback at once, and the callback takes the lock itself.
    auto wake = until.onCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_ || until.done(); });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::item;
    }
    return closed_ ? Wait::closed : Wait::interrupted;
  }

  // The next item within the limit; nothing on time-out or once closed and empty.
  std::optional<T> popFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ostrel::winservice
