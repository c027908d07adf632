#pragma once
// Cancellation for long operations: a Context ends when it is cancelled, when its
// parent ends, or when its deadline passes. Copies share one state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ostrel::base {

// The errors a finished context reports; compare with Error::is.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself.
  Context();
  static Context background() { return Context(); }

  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  // Ends this context and every context derived from it.
  void cancel() const;

  bool done() const;
  // The reason once done(): errCanceled() or errDeadlineExceeded().
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the time passes (true) or the context ends first (false).
  bool sleepUntil(Clock::time_point until) const;
  bool sleepFor(Clock::duration span) const { return sleepUntil(Clock::now() + span); }

  // Runs fn once when the context is cancelled (directly or through a parent), at
  // once when it already was. A passing deadline does not run it: whoever waits on a
  // deadline watches deadline() itself. The callback stays registered while the
  // returned handle lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class Context;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::base
