// Which listener a connection waiting in a queue is given to, over sockets laid out by
// hand: the choices the live tables seldom show at once.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "collector/accept_queue_linux.h"

namespace ostrel::collector {
namespace {

constexpr uint8_t kEstablished = 1, kSynReceived = 3, kFinWait1 = 4, kCloseWait = 8, kListen = 10, kNewSynReceived = 12;

KernelSocket tcp4(uint8_t lastByte, uint16_t port, uint8_t state, uint32_t pid, uint64_t inode) {
  KernelSocket s;
  s.family = AF_INET;
  if (lastByte != 0) s.localAddr = {127, 0, 0, lastByte};
  s.localPort = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  s.state = state;
  s.pid = pid;
  s.inode = inode;
  return s;
}

TEST(AcceptQueues, AWaitingConnectionGoesToTheListenerOnItsAddressElseOnTheAnyAddress) {
  std::vector<KernelSocket> sockets = {
      tcp4(0, 80, kListen, 100, 1),        // 0.0.0.0:80
      tcp4(1, 80, kListen, 200, 2),        // 127.0.0.1:80
      tcp4(0, 443, kListen, 0, 3),         // no visible holder
      tcp4(1, 80, kEstablished, 0, 0),     // queued on 127.0.0.1:80
      tcp4(2, 80, kSynReceived, 0, 0),     // 127.0.0.2: only the any-address listener
      tcp4(2, 80, kNewSynReceived, 0, 0),  // half-open request
      tcp4(2, 80, kCloseWait, 0, 0),       // its peer closed before it was accepted
      tcp4(2, 80, kFinWait1, 0, 0),        // closed by its holder: nobody's now
      tcp4(1, 80, kEstablished, 0, 9),     // has a descriptor the lookup did not find
      tcp4(1, 8080, kEstablished, 0, 0),   // no listener on its port
      tcp4(1, 443, kEstablished, 0, 0),    // the listener's holder is unknown
  };
  attributeAcceptQueues(sockets);
  std::vector<uint32_t> pids;
  for (const auto& s : sockets) pids.push_back(s.pid);
  EXPECT_EQ(pids, (std::vector<uint32_t>{100, 200, 0, 200, 100, 100, 100, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace ostrel::collector
