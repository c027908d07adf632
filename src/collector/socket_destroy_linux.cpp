// The kernel's notices of destroyed sockets: sock_diag sends one to the members of its
// destroy groups for every TCP and UDP socket it frees, the way it answers a dump. A
// netlink socket hears only its own network namespace, so what arrives is ours alone.
// A kernel may keep the groups to CAP_NET_ADMIN (recent ones let any account join, as
// any may list the tables); the notice carries the socket's ends, its account and no
// process.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/system_message.h"
#include "base/unique_fd.h"
#include "collector/socket_events.h"
#include "collector/tables_linux.h"

namespace ostrel::collector {

namespace {

// One notice is about 400 bytes with its TCP details; a burst of closes must fit until
// the next read.
constexpr int kReceiveBuffer = 4 << 20;
constexpr uint8_t kUdpConnected = 1;  // the kernel's UDP state after connect()

// The protocol attribute among those after the message; none on a kernel too old to say.
std::optional<uint8_t> protocolOf(const uint8_t* attrs, size_t length) {
  size_t offset = 0;
  while (length - offset >= sizeof(nlattr)) {
    nlattr attr;
    std::memcpy(&attr, attrs + offset, sizeof attr);
    if (attr.nla_len < sizeof attr || attr.nla_len > length - offset) return std::nullopt;
    if ((attr.nla_type & NLA_TYPE_MASK) == INET_DIAG_PROTOCOL && attr.nla_len > sizeof attr) {
      return attrs[offset + NLA_HDRLEN];
    }
    offset += NLA_ALIGN(attr.nla_len);
  }
  return std::nullopt;
}

class DestroyNotices final : public SocketEventSource {
 public:
  base::Status start() {
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!fd_) return base::fail("open a sock_diag socket: " + base::systemMessage(errno));
    // Bound to an address of its own first: the kernel sends its notices from address 0,
    // and skips a member with the sender's address.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
      return base::fail("bind a sock_diag socket: " + base::systemMessage(errno));
    }
    for (int group :
         {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET_UDP_DESTROY, SKNLGRP_INET6_TCP_DESTROY, SKNLGRP_INET6_UDP_DESTROY}) {
      if (::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        int err = errno;
        return base::fail("join the kernel's notices of destroyed sockets" +
                          std::string(err == EPERM ? " (this kernel keeps them to CAP_NET_ADMIN)" : "") + ": " +
                          base::systemMessage(err));
      }
    }
    // Beyond the system's limit where the process may (with CAP_NET_ADMIN).
    int size = kReceiveBuffer;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return {};
  }

  base::Status poll(std::chrono::milliseconds timeout, const KernelChangeSink& sink) override {
    pollfd ready{fd_.get(), POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (n < 0)
      return errno == EINTR ? base::Status{} : base::fail("wait for destroyed sockets: " + base::systemMessage(errno));
    if (n == 0) return {};
    for (;;) {
      ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == EINTR) continue;
        // The kernel dropped notices it could not queue: how many it does not say.
        if (errno == ENOBUFS) {
          ++overruns_;
          continue;
        }
        return base::fail("read the kernel's notices of destroyed sockets: " + base::systemMessage(errno));
      }
      deliver(buffer_.data(), static_cast<size_t>(got), sink);
    }
  }

  // Each time the kernel found the queue full, since the start: at least that many lost.
  uint64_t lost() const override { return overruns_; }

  std::string deviceName(uint32_t index) override { return linuxDeviceName(index); }

 private:
  void deliver(const uint8_t* data, size_t length, const KernelChangeSink& sink) {
    const base::Time now = base::nowUtc();
    size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, data + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) return;
      const uint8_t* payload = data + offset + NLMSG_HDRLEN;
      const size_t payloadLength = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
      offset += NLMSG_ALIGN(header.nlmsg_len);
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg)) continue;
      inet_diag_msg msg;
      std::memcpy(&msg, payload, sizeof msg);
      const size_t attrsAt = NLMSG_ALIGN(sizeof msg);
      auto protocol = payloadLength > attrsAt ? protocolOf(payload + attrsAt, payloadLength - attrsAt) : std::nullopt;
      if (!protocol || (*protocol != IPPROTO_TCP && *protocol != IPPROTO_UDP)) continue;
      if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) continue;
      if (msg.id.idiag_sport == 0) continue;  // never bound: it had no endpoint

      KernelSocketChange change;
      change.kind = KernelSocketChange::Kind::destroyed;
      change.at = now;
      SocketRow& row = change.row;
      row.protocol = *protocol == IPPROTO_TCP ? Protocol::tcp : Protocol::udp;
      row.family = msg.idiag_family == AF_INET6 ? Family::ipv6 : Family::ipv4;
      static_assert(sizeof msg.id.idiag_src == 16);
      std::memcpy(row.localAddr.data(), msg.id.idiag_src, 16);
      row.localPort = ntohs(msg.id.idiag_sport);
      row.device = msg.id.idiag_if;
      if (row.family == Family::ipv6) row.localScope = row.remoteScope = msg.id.idiag_if;
      row.inode = msg.idiag_inode;
      // An aborted connection (closed with a zero linger) has lost its remote port and
      // its local address by now, but keeps its remote address.
      const bool hadPeer =
          msg.id.idiag_dport != 0 || std::any_of(std::begin(msg.id.idiag_dst), std::end(msg.id.idiag_dst),
                                                 [](uint32_t word) { return word != 0; });
      row.connected = row.protocol == Protocol::udp && msg.idiag_state == kUdpConnected;
      if (row.protocol == Protocol::tcp || row.connected) {
        std::memcpy(row.remoteAddr.data(), msg.id.idiag_dst, 16);
        row.remotePort = ntohs(msg.id.idiag_dport);
      }
      // A TCP socket is closed by the time it is freed, whatever it was: one with a peer
      // was a connection, one without had listened (a socket only bound and never
      // listening is rare, and is told as the listener it could have become).
      if (row.protocol == Protocol::tcp) {
        row.state = hadPeer ? TcpState::established : TcpState::listening;
      }
      sink(change);
    }
  }

  base::UniqueFd fd_;
  std::array<uint8_t, 64 * 1024> buffer_{};
  uint64_t overruns_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<SocketEventSource>> startDestroyNotices() {
  auto source = std::make_unique<DestroyNotices>();
  if (auto started = source->start(); !started) return base::fail(started.error());
  return std::unique_ptr<SocketEventSource>(std::move(source));
}

}  // namespace ostrel::collector
