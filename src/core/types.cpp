#include "core/types.h"

#include <utility>

namespace ostrel::core {

std::string Socket::Fingerprint() const {
  std::string out;
  out.reserve(Protocol.size() + LocalAddr.size() + RemoteAddr.size() + 24);
  out += Protocol;
  out += '|';
  out += LocalAddr;
  out += '|';
  out += std::to_string(LocalPort);
  out += '|';
  out += RemoteAddr;
  out += '|';
  out += std::to_string(RemotePort);
  out += '|';
  out += std::to_string(PID);
  // Two sockets on one port may differ only in their device; without one the identity
  // is the six fields, as on Windows.
  if (!Device.empty()) {
    out += '|';
    out += Device;
  }
  return out;
}

Snapshot NewSnapshot(std::string hostname, std::vector<Socket> sockets) {
  Snapshot s;
  s.CapturedAt = base::nowUTC();
  s.Platform = "windows";
  s.Hostname = std::move(hostname);
  s.Sockets = std::move(sockets);
  return s;
}

}  // namespace ostrel::core
