/*
 * Routes console control events to one call of onStop through a global State pointer guarded by a
 * mutex. For close, log-off and shut-down, the handler then waits up to five seconds for
 * markStopped before returning.
 */
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/stop_signals.h"

namespace ostrel::base {

struct StopSignals::State {
  std::function<void()> onStop;
  std::atomic<bool> fired{false};
  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;
};

namespace {

std::mutex gMu;
std::shared_ptr<StopSignals::State> gState;

BOOL WINAPI onConsoleEvent(DWORD type) {
  std::shared_ptr<StopSignals::State> state;
  {
    std::lock_guard lock(gMu);
    state = gState;
  }
  // Returning FALSE passes the event on to the next handler.
  if (!state) return FALSE;
  if (!state->fired.exchange(true)) state->onStop();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning ends the process at once: give the engine its graceful stop first.
    std::unique_lock lock(state->mu);
    state->stoppedCv.wait_for(lock, std::chrono::seconds(5), [&] { return state->stopped; });
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_shared<State>()) {
  state_->onStop = std::move(onStop);
  {
    std::lock_guard lock(gMu);
    gState = state_;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  // Releases a handler that is still waiting on a close event.
  markStopped();
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  gState.reset();
}

void StopSignals::markStopped() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->stoppedCv.notify_all();
}

}  // namespace ostrel::base
