#pragma once
// Real sockets for the table tests: listeners, UDP sockets and connected pairs on the
// loopback and wildcard addresses, each on a port the kernel picks, closed at the end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel::testing {

// One bound socket: its descriptor and the port it got.
struct Bound {
  int fd = -1;
  uint16_t port = 0;
};

class LoopbackSockets {
 public:
  LoopbackSockets() = default;
  LoopbackSockets(const LoopbackSockets&) = delete;
  LoopbackSockets& operator=(const LoopbackSockets&) = delete;
  ~LoopbackSockets() { closeAll(); }

  // A socket of the type bound to the address text ("127.0.0.1", "::1", "0.0.0.0");
  // a stream socket also listens. fd -1 after recording a failure.
  Bound bind(int type, const std::string& address) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (!toSockaddr(address, 0, addr, length)) return {};
    const int fd = ::socket(addr.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return {};
    }
    fds_.push_back(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      ADD_FAILURE() << "bind/listen " << address << ": " << std::strerror(errno);
      return {};
    }
    return {fd, portOf(fd)};
  }

  // A connection to a listener on the address: the connecting end and the accepted end.
  struct Pair {
    Bound client;
    Bound server;
  };
  Pair connect(const std::string& address, const Bound& listener) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (!toSockaddr(address, listener.port, addr, length)) return {};
    const int client = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      ADD_FAILURE() << "connect " << address << ": " << std::strerror(errno);
      if (client >= 0) ::close(client);
      return {};
    }
    fds_.push_back(client);
    const int server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) {
      ADD_FAILURE() << "accept: " << std::strerror(errno);
      return {};
    }
    fds_.push_back(server);
    return {{client, portOf(client)}, {server, portOf(server)}};
  }

  void close(int fd) {
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
      if (*it == fd) {
        ::close(fd);
        fds_.erase(it);
        return;
      }
    }
  }

  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  static uint16_t portOf(int fd) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }

 private:
  static bool toSockaddr(const std::string& address, uint16_t port, sockaddr_storage& addr, socklen_t& length) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
      return true;
    }
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
      return true;
    }
    ADD_FAILURE() << "not an address: " << address;
    return false;
  }

  std::vector<int> fds_;
};

}  // namespace ostrel::testing
