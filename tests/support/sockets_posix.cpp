/*
 * Opens real TCP listeners and UDP sockets bound to a literal IPv4 or IPv6 address and reports the
 * port the kernel actually gave. Both factories go through one helper that picks the family from
 * the text, binds, listens for stream sockets and reads the bound port back. The result is a
 * move-only owner that closes its descriptor once. Separate helpers pass a descriptor over a Unix
 * socket as SCM_RIGHTS control data beside one data byte, and read the program's own path from
 * /proc.
 */
#include "support/sockets_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ostrel::testing {

namespace {

int bindTo(const std::string& address, int port, int type, int& boundPort) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address " + address);
    len = sizeof *a;
    family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address " + address);
    len = sizeof *a;
    family = AF_INET;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited across exec.
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
  if (family == AF_INET6) {
    int only = 1;  // "::" means IPv6 only here; IPv4 has its own sockets in the tests
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    throw std::runtime_error("bind " + address + ": " + strerror(e));
  }
  // Only stream sockets listen; a datagram socket is usable once bound.
  if (type == SOCK_STREAM && listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  // len is reset to the full storage size, since getsockname reads it as the buffer size.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boundPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

TestSocket TestSocket::tcpListener(const std::string& address, int port) {
  int bound = 0;
  int fd = bindTo(address, port, SOCK_STREAM, bound);
  return TestSocket(fd, bound);
}

TestSocket TestSocket::udp(const std::string& address, int port) {
  int bound = 0;
  int fd = bindTo(address, port, SOCK_DGRAM, bound);
  return TestSocket(fd, bound);
}

// The moved-from object gets -1, so its close and destructor do nothing.
TestSocket::TestSocket(TestSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

TestSocket::~TestSocket() { close(); }

// Resetting to -1 makes repeated calls and the later destructor do nothing.
void TestSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string selfExePath() {
  char buf[PATH_MAX];
  // One byte of the buffer is held back. A failed or empty read gives an empty string, not an
  // error.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool sendDescriptor(int unixFd, int fd) {
  // The single byte gives the message a body to carry the control data; the receiver ignores its
  // value.
  char data = 'x';
  iovec vector{&data, 1};
  // alignas lets CMSG_FIRSTHDR place a header at the start; CMSG_SPACE sizes the buffer for
  // exactly one int.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // Success means exactly the one data byte went out.
  return ::sendmsg(unixFd, &message, 0) == 1;
}

int receiveDescriptor(int unixFd) {
  char data = 0;
  iovec vector{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives. A closed peer (0)
  // or an error gives -1.
  if (::recvmsg(unixFd, &message, MSG_CMSG_CLOEXEC) <= 0) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  // Only the first control header is looked at; anything but SOL_SOCKET/SCM_RIGHTS there gives -1.
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace ostrel::testing
