#pragma once
// A real child process that holds a TCP listener on a loopback port and waits, for
// tests that must find a process by its endpoint and end it.

#include <sys/types.h>

#include <chrono>

namespace ostrel::testing {

class ListeningChild {
 public:
  ListeningChild();  // throws when the listener or the child cannot be made
  ~ListeningChild();
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  bool running();
  // Waits for the child to end: 128 + the signal that ended it, or its exit status;
  // -1 when it still runs after the limit.
  int awaitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

}  // namespace ostrel::testing
