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
  uint8_t state = 0;            // Linux TCP state number (UDP: 7 unconnected, 1 connected)
  uint32_t interfaceIndex = 0;  // the device the socket is bound to, 0 for none
  uint64_t inode = 0;           // 0 when no process holds it (time-wait, request sockets)
  uint32_t pid = 0;             // the holder, filled in by the owner lookup
};

// Replaces out with every socket of the transport and family, in every state the
// Windows tables list. Returns 0, or the errno of the failure (out is then empty).
int dumpKernelSockets(Transport transport, bool ipv6, std::vector<KernelSocket>& out);

}  // namespace ostrel::collector
