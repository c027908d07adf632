#include "core/types.h"

#include <utility>

namespace ostrel::core {

std::string Socket::fingerprint() const {
  std::string out;
  out.reserve(protocol.size() + localAddr.size() + remoteAddr.size() + 24);
  out += protocol;
  out += '|';
  out += localAddr;
  out += '|';
  out += std::to_string(localPort);
  out += '|';
  out += remoteAddr;
  out += '|';
  out += std::to_string(remotePort);
  out += '|';
  out += std::to_string(pid);
  // Two sockets on one port may differ only in their device; without one the identity
  // is the six fields, as on Windows.
  if (!device.empty()) {
    out += '|';
    out += device;
  }
  return out;
}

Snapshot newSnapshot(std::string hostname, std::vector<Socket> sockets) {
  Snapshot s;
  s.capturedAt = base::nowUtc();
  s.platform = "windows";
  s.hostname = std::move(hostname);
  s.sockets = std::move(sockets);
  return s;
}

}  // namespace ostrel::core
