#pragma once
// What the kernel says about sockets between two captures. Linux fills it from eBPF (a
// raw tracepoint on TCP state changes, cgroup hooks on UDP creations, binds, connects and
// releases, one ring buffer); Windows has no source yet and stays on polling (an ETW
// source would fill the same seam: docs/ARCHITECTURE.md).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "collector/table_source.h"

namespace ostrel::collector {

// One change, already in our words. The owner (pid, comm) is the task the kernel ran in,
// which is the socket's process only where the kernel works on a process's behalf
// (listen, connect, bind, close); the tracker decides which changes those are.
struct KernelSocketChange {
  // udpConnecting: only the remote end is known (row.remote*), the local one from its bind.
  // udpReleasedUnbound: a UDP socket that bind() never bound (its first send or connect
  // did) went; row holds its ends, pid and comm its creator.
  // destroyed: the kernel's notice of a socket it freed, from its socket tables' own
  // multicast; no owner (pid 0), row as the socket last was.
  enum class Kind : uint8_t { tcpState, udpBound, udpConnecting, udpReleased, udpReleasedUnbound, destroyed };
  Kind kind = Kind::tcpState;
  uint64_t sock = 0;   // the socket's identity while it lives (not shown anywhere)
  base::Time at{};     // when the kernel made the change
  base::Time since{};  // udpReleasedUnbound: when the socket was made
  SocketRow row;       // addresses, ports, device, protocol, family; state: the new one
  TcpState oldState = TcpState::unknown;
  int64_t pid = 0;
  std::string comm;  // the task's name as the kernel keeps it: untrusted text
};

using KernelChangeSink = std::function<void(const KernelSocketChange&)>;

class SocketEventSource {
 public:
  virtual ~SocketEventSource() = default;
  // Hands every change that arrives within timeout to sink; an error means the source
  // broke and the caller goes back to polling.
  virtual base::Status poll(std::chrono::milliseconds timeout, const KernelChangeSink& sink) = 0;
  // Changes the kernel could not tell, since the start: the ring was full, or its table
  // of unbound UDP sockets' creators was.
  virtual uint64_t lost() const = 0;
  // The name of a device index, as the tables would give it; empty for none.
  virtual std::string deviceName(uint32_t index) = 0;
};

// The kernel's socket events for this process's network namespace, or why there are
// none here (not privileged, no BTF, refused by the verifier, another system).
base::Result<std::unique_ptr<SocketEventSource>> startSocketEvents();

// The kernel's notices of the sockets it destroys in this process's network namespace
// (Linux: the sock_diag multicast groups, kept to CAP_NET_ADMIN by some kernels), for a
// watch that polls: what lived between two captures is told then. Or why there are none.
base::Result<std::unique_ptr<SocketEventSource>> startDestroyNotices();

}  // namespace ostrel::collector
