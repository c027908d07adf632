#pragma once
// One event stream's queue: bounded, and an offer to a full queue is dropped, so a
// slow reader never holds up the sampler or the other streams.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::http {

class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;
  // A frame is one event already in its wire form, shared by every stream.
  using Frame = std::shared_ptr<const std::string>;

  // False when the queue was full and the frame was dropped.
  bool offer(Frame frame);
  std::optional<Frame> take();
  size_t size() const;
  // Called (without the queue's lock) after each accepted offer.
  void setNotify(std::function<void()> notify);

 private:
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  std::function<void()> notify_;
};

}  // namespace ostrel::http
