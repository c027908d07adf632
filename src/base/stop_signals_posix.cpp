/*
 * Turns SIGINT and SIGTERM into one call of onStop on a watcher thread. The handler writes a 1
 * byte into a pipe whose write end it finds through a global. The watcher runs onStop on the first
 * 1 it reads. The destructor restores the old handlers and writes a 0 byte, which ends the watcher
 * before both ends are closed.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/stop_signals.h"

namespace ostrel::base {

namespace {

// The signal handler may only write to a pipe; a watcher thread does the rest.
std::atomic<int> gWakeFd{-1};

void onSignal(int) {
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
}

}  // namespace

struct StopSignals::State {
  std::function<void()> onStop;
  int pipeFds[2] = {-1, -1};
  std::thread watcher;
  struct sigaction oldInt {
  }, oldTerm{};
};

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_shared<State>()) {
  state_->onStop = std::move(onStop);
  // Without a pipe no handler is installed. The destructor then sees pipeFds[1] still at -1 and
  // does nothing.
  if (pipe2(state_->pipeFds, O_CLOEXEC) != 0) return;
  gWakeFd = state_->pipeFds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &state_->oldInt);
  sigaction(SIGTERM, &sa, &state_->oldTerm);
  // The lambda holds its own reference, which keeps State alive while the thread runs.
  state_->watcher = std::thread([state = state_] {
    pollfd p{state->pipeFds[0], POLLIN, 0};
    bool fired = false;
    for (;;) {
      int rc = poll(&p, 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      char buf[16];
      ssize_t n = read(state->pipeFds[0], buf, sizeof buf);
      if (n <= 0) return;  // the write end was closed: we are done
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 0) return;
        if (!fired) {
          fired = true;
          state->onStop();
        }
      }
    }
  });
}

StopSignals::~StopSignals() {
  if (state_->pipeFds[1] < 0) return;
  sigaction(SIGINT, &state_->oldInt, nullptr);
  sigaction(SIGTERM, &state_->oldTerm, nullptr);
  // Cleared before the quit byte, so a late signal never writes into a pipe that is about to
  // close.
  gWakeFd = -1;
  char quit = 0;
  [[maybe_unused]] ssize_t n = write(state_->pipeFds[1], &quit, 1);
  if (state_->watcher.joinable()) state_->watcher.join();
  close(state_->pipeFds[0]);
  close(state_->pipeFds[1]);
}

void StopSignals::markStopped() {}

}  // namespace ostrel::base
