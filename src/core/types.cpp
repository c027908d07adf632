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
