// Socket lists from the kernel's socket diagnostics (NETLINK_SOCK_DIAG). One dump walks
// the kernel's socket hash tables once and reports listeners, connections, time-wait and
// request sockets alike, which is what the Windows "owner PID, all" tables list, and
// costs far less than parsing the text of /proc/net/*.

#include "collector/kernel_sockets_linux.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace ostrel::collector {
namespace {

// The kernel fills one dump datagram with at most about 32 KiB of messages; a larger
// buffer only guards against a kernel that sends more, which MSG_TRUNC would reveal.
constexpr size_t kReceiveBufferSize = 64 * 1024;

// States 1 (ESTABLISHED) to 12 (NEW_SYN_RECV). Bit 13, TCP_BOUND_INACTIVE on newer
// kernels, would add sockets that are bound but neither listening nor connected,
// which the Windows tables do not list.
constexpr uint32_t kTableStates = ((1u << 13) - 1) & ~1u;

base::UniqueFd openNetlinkSocket() {
  return base::UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest diagRequest(Transport transport, bool ipv6, uint16_t flags, uint32_t sequence) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = transport == Transport::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  message.request.idiag_states = kTableStates;
  return message;
}

template <class Request>
int sendRequest(int fd, const Request& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof message)) return 0;
    if (sent < 0 && errno == EINTR) continue;
    return sent < 0 ? errno : EIO;
  }
}

KernelSocket fromDiagMessage(const inet_diag_msg& msg) {
  KernelSocket s;
  static_assert(sizeof msg.id.idiag_src == 16 && sizeof msg.id.idiag_sport == 2);
  std::memcpy(s.localAddr.data(), msg.id.idiag_src, 16);
  std::memcpy(s.remoteAddr.data(), msg.id.idiag_dst, 16);
  std::memcpy(s.localPort.data(), &msg.id.idiag_sport, 2);
  std::memcpy(s.remotePort.data(), &msg.id.idiag_dport, 2);
  s.family = msg.idiag_family;
  s.state = msg.idiag_state;
  s.interfaceIndex = msg.id.idiag_if;
  s.inode = msg.idiag_inode;
  s.uid = msg.idiag_uid;
  return s;
}

enum class Batch { more, done };

// Reads the messages of one datagram into out; a socket comes in a message of the
// request's own type. A message of another sequence (a stale answer) is skipped; an
// error message or a failed dump ends the dump.
int readBatch(const uint8_t* data, size_t length, const nlmsghdr& request, std::vector<KernelSocket>& out,
              Batch& batch) {
  const uint32_t sequence = request.nlmsg_seq;
  size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) return EPROTO;
    const uint8_t* payload = data + offset + NLMSG_HDRLEN;
    const size_t payloadLength = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != sequence) continue;

    if (header.nlmsg_type == NLMSG_DONE) {
      // Since Linux 4.x the done message carries the dump's final status.
      int status = 0;
      if (payloadLength >= sizeof status) std::memcpy(&status, payload, sizeof status);
      batch = Batch::done;
      return status < 0 ? -status : 0;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (payloadLength < sizeof error) return EPROTO;
      std::memcpy(&error, payload, sizeof error);
      if (error.error == 0) continue;  // an acknowledgement, not a failure
      return -error.error;
    }
    if (header.nlmsg_type != request.nlmsg_type) continue;
    if (payloadLength < sizeof(inet_diag_msg)) return EPROTO;
    inet_diag_msg msg;
    std::memcpy(&msg, payload, sizeof msg);
    out.push_back(fromDiagMessage(msg));
  }
  batch = Batch::more;
  return 0;
}

// An address of either family in the sixteen-byte IPv6 form, IPv4 mapped into
// ::ffff:0:0/96, so that a dual-stack socket's ends compare equal to IPv4 ones.
std::array<uint8_t, 16> mappedForm(uint8_t family, const std::array<uint8_t, 16>& addr) {
  if (family == AF_INET6) return addr;
  std::array<uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  std::memcpy(mapped.data() + 12, addr.data(), 4);
  return mapped;
}

constexpr uint32_t kDumpSequence = 1;

// Sends a dump request and reads every socket of its answer into out (emptied first,
// its capacity kept).
template <class Request>
int dump(const Request& request, std::vector<KernelSocket>& out) {
  out.clear();
  base::UniqueFd netlink = openNetlinkSocket();
  if (netlink.get() < 0) return errno;
  if (int rc = sendRequest(netlink.get(), request); rc != 0) return rc;

  // One buffer per thread: captures repeat every interval and the buffer is large.
  thread_local std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    iovec vector{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(netlink.get(), &header, 0);
    if (received < 0 && errno == EINTR) continue;
    int rc = 0;
    if (received < 0) {
      rc = errno;
    } else if (received == 0) {
      rc = EPROTO;  // the kernel never closes a netlink socket in mid-dump
    } else if ((header.msg_flags & MSG_TRUNC) != 0) {
      rc = EMSGSIZE;
    }
    Batch batch = Batch::more;
    if (rc == 0) rc = readBatch(buffer.data(), static_cast<size_t>(received), request.header, out, batch);
    if (rc != 0) {
      out.clear();
      return rc;
    }
    if (batch == Batch::done) return 0;
  }
}

// About how many TCP sockets a dump will list, from the kernel's own counters (every
// allocated socket of both families, and the time-wait ones), so that the list is sized
// once: growing a list of thousands would touch twice the memory. 0 when unknown.
size_t expectedTcpSockets() {
  std::FILE* stat = std::fopen("/proc/net/sockstat", "re");
  if (stat == nullptr) return 0;
  char line[256];
  size_t expected = 0;
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    unsigned long inuse = 0, orphan = 0, timeWait = 0, alloc = 0;
    if (std::sscanf(line, "TCP: inuse %lu orphan %lu tw %lu alloc %lu", &inuse, &orphan, &timeWait, &alloc) == 4) {
      expected = alloc + timeWait;
      break;
    }
  }
  std::fclose(stat);
  return std::min<size_t>(expected, 1u << 22);
}

}  // namespace

int dumpKernelSockets(Transport transport, bool ipv6, std::vector<KernelSocket>& out) {
  return dump(diagRequest(transport, ipv6, NLM_F_REQUEST | NLM_F_DUMP, kDumpSequence), out);
}

int dumpKernelTcpSockets(std::vector<KernelSocket>& ipv4, std::vector<KernelSocket>& ipv6) {
  ipv4.clear();
  ipv6.clear();
  // The TCP table walk costs the same whatever the family asked for, and it is most of a
  // capture's cost in the kernel: the request that predates the per-family one (its
  // family field is ignored) walks it once for both.
  struct {
    nlmsghdr header;
    inet_diag_req request;
  } both{};
  both.header.nlmsg_len = sizeof both;
  both.header.nlmsg_type = TCPDIAG_GETSOCK;
  both.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  both.header.nlmsg_seq = kDumpSequence;
  both.request.idiag_family = AF_INET;
  both.request.idiag_states = kTableStates;
  ipv4.reserve(expectedTcpSockets() + 64);
  int rc = dump(both, ipv4);
  if (rc == EINVAL || rc == ENOENT || rc == EOPNOTSUPP) {
    // A kernel without it: one dump per family.
    if (rc = dumpKernelSockets(Transport::tcp, false, ipv4); rc != 0) return rc;
    if (rc = dumpKernelSockets(Transport::tcp, true, ipv6); rc != 0) ipv4.clear();
    return rc;
  }
  if (rc != 0) return rc;
  // One list came back; the IPv6 sockets move to their own, both in the order they came.
  size_t kept = 0;
  for (KernelSocket& s : ipv4) {
    if (s.family == AF_INET6) {
      ipv6.push_back(s);
    } else {
      ipv4[kept++] = s;
    }
  }
  ipv4.resize(kept);
  return 0;
}

int lookUpKernelTcpSocket(bool ipv6, const KernelSocket& ends, KernelSocket& out) {
  base::UniqueFd netlink = openNetlinkSocket();
  if (netlink.get() < 0) return errno;
  const uint32_t sequence = 1;
  // Without NLM_F_DUMP the kernel looks the 4-tuple up in its connection table, as an
  // arriving segment would be, and answers with that one socket or an error.
  DiagRequest request = diagRequest(Transport::tcp, ipv6, NLM_F_REQUEST, sequence);
  request.request.idiag_states = ~0u;
  inet_diag_sockid& id = request.request.id;
  std::memcpy(id.idiag_src, ends.localAddr.data(), 16);
  std::memcpy(id.idiag_dst, ends.remoteAddr.data(), 16);
  std::memcpy(&id.idiag_sport, ends.localPort.data(), 2);
  std::memcpy(&id.idiag_dport, ends.remotePort.data(), 2);
  id.idiag_if = ends.interfaceIndex;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (int rc = sendRequest(netlink.get(), request); rc != 0) return rc;

  // The kernel answers while handling the request, so the answer is queued by now and
  // waiting for it could only hang on a kernel that never answers.
  std::array<uint8_t, 8192> buffer;
  ssize_t received;
  do {
    received = ::recv(netlink.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return errno == EAGAIN ? ETIMEDOUT : errno;

  std::vector<KernelSocket> found;
  Batch batch = Batch::more;
  if (int rc = readBatch(buffer.data(), static_cast<size_t>(received), request.header, found, batch); rc != 0) {
    return rc;
  }
  // When no connection matches, the lookup goes on to listeners on the local end, as it
  // would for a segment that opens a connection; only the exact 4-tuple is an answer.
  const uint8_t family = ipv6 ? AF_INET6 : AF_INET;
  for (const KernelSocket& s : found) {
    if (mappedForm(s.family, s.localAddr) == mappedForm(family, ends.localAddr) &&
        mappedForm(s.family, s.remoteAddr) == mappedForm(family, ends.remoteAddr) && s.localPort == ends.localPort &&
        s.remotePort == ends.remotePort) {
      out = s;
      return 0;
    }
  }
  return ENOENT;
}

}  // namespace ostrel::collector
