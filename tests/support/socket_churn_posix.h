#pragma once
// A child process whose loopback sockets come and go without pause, so that every
// capture of an engine has socket events to store; ended with the object, and never
// outliving the test however the test ends.

#include <sys/types.h>

namespace ostrel::testing {

class SocketChurn {
 public:
  enum class Style {
    // A connection every few milliseconds: hundreds of events a second, and as many
    // closed connections waiting out TIME_WAIT.
    connections,
    // Twenty listeners, one replaced every 50 ms: each lives a second, so that a slow
    // capture (under Wine) still sees them come and go, and nothing lingers.
    listeners,
  };
  explicit SocketChurn(Style style = Style::connections);
  ~SocketChurn();
  SocketChurn(const SocketChurn&) = delete;
  SocketChurn& operator=(const SocketChurn&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace ostrel::testing
