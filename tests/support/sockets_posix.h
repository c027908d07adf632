#pragma once
// Real sockets for tests: listeners and UDP sockets on a free port of a given address.

#include <string>

namespace ostrel::testing {

class TestSocket {
 public:
  // "0.0.0.0", "127.0.0.1", "::", "::1", ...; port 0 picks a free one. Throws on failure.
  static TestSocket tcpListener(const std::string& address, int port = 0);
  static TestSocket udp(const std::string& address, int port = 0);

  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  ~TestSocket();

  int fd() const { return fd_; }
  int port() const { return port_; }
  void close();

 private:
  TestSocket(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// Hands fd to the process at the other end of a Unix socket (SCM_RIGHTS), with one
// byte of data; false when the send failed.
bool sendDescriptor(int unixFd, int fd);
// A descriptor received that way, close-on-exec, or -1.
int receiveDescriptor(int unixFd);

// The running program's own image path and the name the collector derives from it.
std::string selfExePath();

}  // namespace ostrel::testing
