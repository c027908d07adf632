#pragma once
// The kernel's own list of TCP and UDP sockets, one transport and address family at a
// time, with the fields the endpoint tables carry and the socket's inode, the key that
// links it to the process holding it.

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel::collector {

enum class Transport { tcp, udp };

struct KernelSocket {
  // Addresses and ports exactly as the kernel holds them, in network byte order; an
  // IPv4 address fills the first four bytes.
  std::array<uint8_t, 16> localAddr{};
  std::array<uint8_t, 16> remoteAddr{};
  std::array<uint8_t, 2> localPort{};
  std::array<uint8_t, 2> remotePort{};
  uint8_t family = 0;           // AF_INET or AF_INET6, as the kernel reports the socket
  uint8_t state = 0;            // Linux TCP state number (UDP: 7 unconnected, 1 connected)
  uint32_t interfaceIndex = 0;  // the device the socket is bound to, 0 for none
  uint64_t inode = 0;           // 0 when no process holds it (time-wait, request sockets)
  uint32_t uid = 0;             // the account that opened it
  uint32_t pid = 0;             // the holder, filled in by the owner lookup
  bool operator==(const KernelSocket&) const = default;
};

// Replaces out with every socket of the transport and family, in every state the
// Windows tables list. Returns 0, or the errno of the failure (out is then empty).
int dumpKernelSockets(Transport transport, bool ipv6, std::vector<KernelSocket>& out);

// Replaces ipv4 and ipv6 with every TCP socket of each family, from one walk of the
// kernel's tables where the kernel answers the older TCP request that covers both
// families (every kernel since 2.6), from two dumps otherwise. Returns 0, or the errno
// of the failure (both lists are then empty).
int dumpKernelTcpSockets(std::vector<KernelSocket>& ipv4, std::vector<KernelSocket>& ipv6);

// The one TCP socket whose ends are exactly those of `ends` (its local and remote
// addresses and ports, and the interface of a scoped address or 0), asked of the kernel
// by that 4-tuple instead of dumping the table. ipv6 says which form the addresses
// have; an IPv4 connection is asked for in IPv4 form, and a dual-stack IPv6 socket that
// carries it is found too. Returns 0 and fills out, ENOENT when no socket of the
// machine has these ends, or the errno of the failure.
int lookUpKernelTcpSocket(bool ipv6, const KernelSocket& ends, KernelSocket& out);

}  // namespace ostrel::collector
