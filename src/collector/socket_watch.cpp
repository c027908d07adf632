#include "collector/socket_watch.h"

#include <algorithm>
#include <unordered_set>

#include "base/ticker.h"
#include "base/time.h"
#include "collector/collect.h"
#include "collector/event_tracker.h"
#include "collector/process.h"
#include "core/diff.h"

namespace ostrel::collector {

const char* collectorModeName(CollectorMode mode) { return mode == CollectorMode::events ? "events" : "polling"; }

std::string destroyNoticesText(const CollectorStatus& status) {
  if (status.destroyNotices) return "the kernel's notices of destroyed sockets tell what lives between captures";
  return "no notices of destroyed sockets: " + status.destroyReason;
}

namespace {

using Clock = std::chrono::steady_clock;

// What the kernel keeps of a TCP connection's ends once it aborted it: the local port and
// the remote address.
std::string abortedEnds(const core::Socket& s) {
  return "tcp aborted|" + std::to_string(s.localPort) + "|" + s.remoteAddr;
}

// How long one wait for the kernel's changes may last, so that the end of the watch is
// noticed soon.
constexpr auto kLongestWait = std::chrono::milliseconds(100);

class Watch {
 public:
  Watch(const base::Context& ctx, const WatchSettings& settings, const WatchCapture& capture, WatchObserver& observer)
      : ctx_(ctx), settings_(settings), capture_(capture), observer_(observer) {}

  base::Status run(const EventSourceStart& start, const EventSourceStart& startDestroyed) {
    startDestroyed_ = &startDestroyed;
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
      status_ = {CollectorMode::events, "", false, "the kernel's socket events tell every change"};
      observer_.modeChanged(status_);
    } else {
      startPolling(reason);
    }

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
      auto step = source_ ? withEvents() : destroyed_ ? pollingWithNotices() : polling();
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
    return capturePolled();
  }

  base::Status capturePolled() {
    auto next = capture_({});
    if (!next) return failed(next.error());
    std::vector<core::Event> events;
    if (previous_) events = core::diff(*previous_, **next);
    bool first = !previous_;
    if (destroyed_) older_ = previous_;  // only the notices look back that far
    previous_ = *next;
    capturedEnds_.clear();
    stop_ = !observer_.changes(events, previous_.get(), first);
    return {};
  }

  // Polling, and where the kernel allows it its notices of destroyed sockets, which
  // tell what no capture saw; an error of theirs stops them and polling goes on.
  void startPolling(const std::string& reason) {
    status_ = {CollectorMode::polling, reason, false, reason};
    if (settings_.kernelEvents) {
      if (auto notices = (*startDestroyed_)()) {
        destroyed_ = std::move(*notices);
        status_.destroyNotices = true;
        status_.destroyReason.clear();
      } else {
        status_.destroyReason = notices.error().message();
      }
    }
    observer_.modeChanged(status_);
  }

  // One wait for the kernel's notices, or the capture when it is due.
  base::Status pollingWithNotices() {
    auto now = Clock::now();
    if (nextPoll_ == Clock::time_point{}) nextPoll_ = now + settings_.pollInterval;
    if (now >= nextPoll_) {
      // What came before the capture is judged against the captures before it.
      if (auto read = readNotices(std::chrono::milliseconds(0)); !read || stop_) return read;
      auto behind = (now - nextPoll_) / settings_.pollInterval;
      nextPoll_ += settings_.pollInterval * (behind + 1);
      return capturePolled();
    }
    return readNotices(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll_ - now),
                                  std::chrono::milliseconds(0), kLongestWait));
  }

  base::Status readNotices(std::chrono::milliseconds wait) {
    std::vector<core::Event> told;
    auto polled = destroyed_->poll(wait, [&](const KernelSocketChange& c) { noticeDestroyed(c, told); });
    if (!polled) {
      destroyed_.reset();
      status_.destroyNotices = false;
      status_.destroyReason = "the kernel's notices of destroyed sockets stopped: " + polled.error().message();
      observer_.modeChanged(status_);
      return {};
    }
    if (!told.empty() && !observer_.changes(told, nullptr, false)) {
      stop_ = true;
      return {};
    }
    if (uint64_t lost = destroyed_->lost(); lost > destroyedLost_) {
      observer_.changesLost(lost - destroyedLost_, lost);
      destroyedLost_ = lost;
    }
    return {};
  }

  // A socket the kernel freed: news only if neither of the last two captures listed it
  // (its notice may come just after the capture that found it gone, which told its close).
  void noticeDestroyed(const KernelSocketChange& change, std::vector<core::Event>& out) {
    if (!previous_) return;  // no account to compare with yet
    if (capturedEnds_.empty()) {
      for (const auto* capture : {previous_.get(), older_.get()}) {
        if (capture == nullptr) continue;
        for (const auto& s : capture->sockets) {
          capturedEnds_.insert(socketEnds(s));
          if (s.protocol == "tcp" && s.remotePort != 0) capturedEnds_.insert(abortedEnds(s));
        }
      }
    }
    const uint32_t device = change.row.device;
    core::Socket s = socketFromRow(change.row, {}, device == 0 ? std::string() : destroyed_->deviceName(device));
    if (capturedEnds_.contains(socketEnds(s))) return;
    if (s.protocol == "tcp" && s.remotePort == 0 && capturedEnds_.contains(abortedEnds(s))) return;
    if (s.protocol == "tcp" && s.state == tcpStateText(TcpState::established) &&
        (s.localAddr == "0.0.0.0" || s.localAddr == "::")) {
      // An aborted connection's local address is gone; a connection had a particular one,
      // a loopback one if its peer was: it was never open on every interface.
      s.scope = classifyScope(s.remoteAddr, s.device);
    }
    for (const char* type : {core::kEventSocketOpened, core::kEventSocketClosed}) {
      core::Event e;
      e.type = type;
      e.at = change.at;
      e.socket = s;
      e.fingerprint = s.fingerprint();
      e.betweenCaptures = true;
      out.push_back(std::move(e));
    }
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
      startPolling("the kernel's socket events stopped: " + polled.error().message());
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
  const EventSourceStart* startDestroyed_ = nullptr;
  CollectorStatus status_;
  std::unique_ptr<SocketEventSource> source_;
  std::unique_ptr<SocketEventTracker> tracker_;
  std::unique_ptr<SocketEventSource> destroyed_;  // polling's notices of destroyed sockets
  std::shared_ptr<const core::Snapshot> previous_;
  std::shared_ptr<const core::Snapshot> older_;   // the capture before previous_, while polling
  std::unordered_set<std::string> capturedEnds_;  // of both, made at the first notice after a capture
  std::optional<base::Ticker> ticker_;
  Clock::time_point nextCapture_{};
  Clock::time_point nextPoll_{};
  uint64_t lost_ = 0;
  uint64_t destroyedLost_ = 0;
  bool stop_ = false;
};

}  // namespace

base::Status watchSockets(const base::Context& ctx, const WatchSettings& settings, const WatchCapture& capture,
                          WatchObserver& observer, const EventSourceStart& start,
                          const EventSourceStart& startDestroyed) {
  Watch watch(ctx, settings, capture, observer);
  return watch.run(start, startDestroyed);
}

}  // namespace ostrel::collector
