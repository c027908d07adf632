#pragma once
// One TCP connection as one side of it sees it: the HTTP front reads these off an
// accepted socket, and the collector looks them up in the system's socket tables to
// find who is at the other end.

#include <cstdint>
#include <string>

namespace ostrel::base {

struct ConnectionEnds {
  std::string localAddress;  // this side's end, an IP literal ("127.0.0.1", "::1")
  uint16_t localPort = 0;
  std::string remoteAddress;  // the peer's end
  uint16_t remotePort = 0;
};

}  // namespace ostrel::base
