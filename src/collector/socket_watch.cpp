#include "collector/socket_watch.h"

#include <algorithm>

#include "base/ticker.h"
#include "base/time.h"
#include "collector/event_tracker.h"
#include "collector/process.h"
#include "core/diff.h"

namespace ostrel::collector {

const char* collectorModeName(CollectorMode mode) { return mode == CollectorMode::events ? "events" : "polling"; }

namespace {

using Clock = std::chrono::steady_clock;
// How long one wait for the kernel's changes may last, so that the end of the watch is
// noticed soon.
constexpr auto kLongestWait = std::chrono::milliseconds(100);

class Watch {
 public:
  Watch(const base::Context& ctx, const WatchSettings& settings, const WatchCapture& capture, WatchObserver& observer)
      : ctx_(ctx), settings_(settings), capture_(capture), observer_(observer) {}

  base::Status run(const EventSourceStart& start) {
    std::string reason = "kernel socket events are turned off";
    if (settings_.kernelEvents) {
      // Started before the first capture, so that nothing falls between the two.
      if (auto source = start()) {
        source_ = std::move(*source);
      } else {
        reason = source.error().message();
      }
    }
    if (source_) {
      tracker_ = std::make_unique<SocketEventTracker>(systemProcessQueries(), processCache(),
                                                      [this](uint32_t i) { return source_->deviceName(i); });
    }
    observer_.modeChanged(source_ ? CollectorMode::events : CollectorMode::polling, source_ ? "" : reason);

    auto first = capture_({});
    if (!first) {
      if (!observer_.captureFailed(first.error(), true)) return base::fail(first.error());
    } else {
      previous_ = *first;
      if (tracker_) tracker_->reset(*previous_);
      std::vector<core::Event> none;
      if (!observer_.changes(none, previous_.get(), true)) return {};
    }
    while (!ctx_.done()) {
      auto step = source_ ? withEvents() : polling();
      if (!step) return step;
      if (stop_) return {};
    }
    return {};
  }

 private:
  // One round of polling: the next tick's capture, compared with the last good one.
  base::Status polling() {
    if (!ticker_) ticker_.emplace(settings_.pollInterval);
    if (!ticker_->wait(ctx_)) return {};
    auto next = capture_({});
    if (!next) return failed(next.error());
    std::vector<core::Event> events;
    if (previous_) events = core::diff(*previous_, **next);
    bool first = !previous_;
    previous_ = *next;
    stop_ = !observer_.changes(events, previous_.get(), first);
    return {};
  }

  // One wait for the kernel's changes, and the reconciling capture when it is due.
  base::Status withEvents() {
    auto now = Clock::now();
    if (nextCapture_ == Clock::time_point{}) nextCapture_ = now + settings_.reconcileInterval;
    auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(nextCapture_ - now),
                           std::chrono::milliseconds(0), kLongestWait);
    // A held bind is told when its hold ends, not at the next change.
    if (tracker_->holding()) wait = std::min(wait, std::chrono::milliseconds(SocketEventTracker::kUdpHold));
    std::vector<core::Event> told;
    auto polled = source_->poll(wait, [&](const KernelSocketChange& c) { tracker_->apply(c, told); });
    if (!polled) {
      // Back to polling, from the last capture on, and say so.
      source_.reset();
      tracker_.reset();
      observer_.modeChanged(CollectorMode::polling, "the kernel's socket events stopped: " + polled.error().message());
      return {};
    }
    tracker_->flush(base::nowUtc(), told);
    if (!told.empty() && !observer_.changes(told, nullptr, false)) {
      stop_ = true;
      return {};
    }
    if (uint64_t lost = source_->lost(); lost > lost_) {
      observer_.changesLost(lost - lost_, lost);
      lost_ = lost;
    }
    if (Clock::now() < nextCapture_ || ctx_.done()) return {};
    // Due ticks that were missed collapse into one.
    auto behind = (Clock::now() - nextCapture_) / settings_.reconcileInterval;
    nextCapture_ += settings_.reconcileInterval * (behind + 1);

    std::vector<core::Event> shown;
    bool first = !previous_;
    auto next = capture_([&](core::Snapshot& s) {
      if (first) {
        tracker_->reset(s);
      } else {
        shown = tracker_->reconcile(s);
      }
    });
    if (!next) return failed(next.error());
    previous_ = *next;
    stop_ = !observer_.changes(shown, previous_.get(), first);
    return {};
  }

  base::Status failed(const base::Error& error) {
    if (ctx_.done()) return {};
    if (!observer_.captureFailed(error, false)) return base::fail(error);
    return {};
  }

  const base::Context& ctx_;
  const WatchSettings& settings_;
  const WatchCapture& capture_;
  WatchObserver& observer_;
  std::unique_ptr<SocketEventSource> source_;
  std::unique_ptr<SocketEventTracker> tracker_;
  std::shared_ptr<const core::Snapshot> previous_;
  std::optional<base::Ticker> ticker_;
  Clock::time_point nextCapture_{};
  uint64_t lost_ = 0;
  bool stop_ = false;
};

}  // namespace

base::Status watchSockets(const base::Context& ctx, const WatchSettings& settings, const WatchCapture& capture,
                          WatchObserver& observer, const EventSourceStart& start) {
  Watch watch(ctx, settings, capture, observer);
  return watch.run(start);
}

}  // namespace ostrel::collector
