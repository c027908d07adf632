#include "http/event_queue.h"

namespace ostrel::http {

std::string droppedEventsFrame(size_t count) {
  return std::string("event: ") + kDroppedEventType + "\ndata: {\"type\":\"" + kDroppedEventType +
         "\",\"count\":" + std::to_string(count) + "}\n\n";
}

bool EventQueue::offer(Frame frame) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (frames_.size() >= kCapacity) {
      ++dropped_;
      return false;
    }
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
  // The room just made goes to the notice, behind what was queued before the loss and
  // ahead of anything offered after it.
  if (dropped_ > 0) {
    frames_.push_back(std::make_shared<const std::string>(droppedEventsFrame(dropped_)));
    dropped_ = 0;
  }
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
