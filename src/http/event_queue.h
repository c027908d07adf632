#pragma once
// One event stream's queue: bounded, and an offer to a full queue is dropped, so a
// slow reader never holds up the sampler or the other streams. A stream that lost
// events is told so: as soon as there is room again, the next frame it reads after
// those queued before the loss says how many were lost (kDroppedEventType).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::http {

inline constexpr const char* kDroppedEventType = "events_dropped";

// "event: events_dropped" with {"type":"events_dropped","count":N} as its data, in the
// stream's frame format.
std::string droppedEventsFrame(size_t count);

class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;
  // A frame is one event already in its wire form, shared by every stream.
  using Frame = std::shared_ptr<const std::string>;

  // False when the queue was full and the frame was dropped.
  bool offer(Frame frame);
  // The oldest frame; after a loss, once the frames queued before it are read, the
  // notice of the loss comes next.
  std::optional<Frame> take();
  size_t size() const;
  // Called (without the queue's lock) after each accepted offer.
  void setNotify(std::function<void()> notify);

 private:
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  size_t dropped_ = 0;  // lost since the last notice
  std::function<void()> notify_;
};

}  // namespace ostrel::http
