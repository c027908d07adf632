#include "http/event_queue.h"

namespace ostrel::http {

bool EventQueue::offer(Frame frame) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (frames_.size() >= kCapacity) return false;
    frames_.push_back(std::move(frame));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

std::optional<EventQueue::Frame> EventQueue::take() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

void EventQueue::setNotify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

}  // namespace ostrel::http
