#pragma once
// A periodic timer for polling loops. Ticks fall due at start + k * interval; ticks
// that fall due while the caller is still busy collapse into one, so a slow caller
// never gets a burst of catch-up ticks.

#include <chrono>

#include "base/context.h"

namespace ostrel::base {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // interval must be positive.
  explicit Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

  // Waits for the next tick: true when it came, false when ctx ended first.
  bool wait(const Context& ctx) {
    if (Clock::now() < next_) {
      if (!ctx.sleepUntil(next_)) return false;
    } else if (ctx.done()) {
      return false;
    }
    auto behind = (Clock::now() - next_) / interval_;
    next_ += interval_ * (behind + 1);
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace ostrel::base
