#pragma once
// The console's stop requests: Ctrl+C and termination (SIGINT and SIGTERM on POSIX;
// Ctrl+C, Ctrl+Break, closing the console, log-off and shut-down on Windows).

#include <functional>
#include <memory>

namespace ostrel::base {

class StopSignals {
 public:
  // Calls onStop once, on the first stop request; later requests are swallowed while
  // this object lives. Destroying it gives the signals back to their defaults.
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Windows gives a console-close handler only a few seconds; the engine tells us when
  // it has stopped so the handler can return then.
  void markStopped();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::base
