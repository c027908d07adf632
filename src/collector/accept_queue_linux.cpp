/*
 * Gives queued TCP connections, which no process has accepted yet, the pid of the listener they
 * arrived on. attributeAcceptQueues finds such sockets (no inode, no pid, one of four states),
 * indexes the listeners that have a holder by local port, and copies the pid of the best-matching
 * listener onto each one. It changes pid in place and leaves everything else as it is.
 */
#include "collector/accept_queue_linux.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace ostrel::collector {
namespace {

// Linux TCP state numbers.
constexpr uint8_t kEstablished = 1;
constexpr uint8_t kSynReceived = 3;
constexpr uint8_t kCloseWait = 8;
constexpr uint8_t kListen = 10;
constexpr uint8_t kNewSynReceived = 12;

bool waitsToBeAccepted(const KernelSocket& s) {
  // A socket with an inode or a holder already has an owner and is left alone.
  if (s.inode != 0 || s.pid != 0) return false;
  return s.state == kEstablished || s.state == kSynReceived || s.state == kCloseWait || s.state == kNewSynReceived;
}

bool isAnyAddress(const KernelSocket& s) {
  return std::all_of(s.localAddr.begin(), s.localAddr.end(), [](uint8_t b) { return b == 0; });
}

// The port is stored as two bytes in network order: {0x1f, 0x90} gives 8080.
uint16_t localPortOf(const KernelSocket& s) { return static_cast<uint16_t>(s.localPort[0] << 8 | s.localPort[1]); }

}  // namespace

void attributeAcceptQueues(std::span<KernelSocket> tcp) {
  // Skips building the index when nothing waits to be accepted.
  if (std::none_of(tcp.begin(), tcp.end(), waitsToBeAccepted)) return;
  // A multimap, because several listeners can share a port on different addresses.
  std::unordered_multimap<uint16_t, const KernelSocket*> listeners;
  for (const KernelSocket& s : tcp) {
    if (s.state == kListen && s.pid != 0) listeners.emplace(localPortOf(s), &s);
  }
  for (KernelSocket& s : tcp) {
    if (!waitsToBeAccepted(s)) continue;
    // A listener on the connection's own address wins over one on the any-address of
    // the same port, as the kernel chooses.
    const KernelSocket* any = nullptr;
    const KernelSocket* exact = nullptr;
    auto [from, to] = listeners.equal_range(localPortOf(s));
    // Stops at the first exact address match. Until then it keeps the first any-address listener
    // seen as a fallback.
    for (auto it = from; it != to && exact == nullptr; ++it) {
      const KernelSocket& l = *it->second;
      if (l.localAddr == s.localAddr)
        exact = &l;
      else if (any == nullptr && isAnyAddress(l))
        any = &l;
    }
    // With neither match, pid stays 0 and the connection stays without a holder.
    if (const KernelSocket* listener = exact != nullptr ? exact : any) s.pid = listener->pid;
  }
}

}  // namespace ostrel::collector
