#pragma once
// The records every part of the program passes around: one endpoint, one capture,
// the capture's metrics, and one change between two captures.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"

namespace ostrel::core {

struct Socket {
  std::string protocol;  // "tcp" or "udp"
  std::string localAddr;
  int64_t localPort = 0;
  std::string remoteAddr;  // empty for UDP
  int64_t remotePort = 0;
  std::string state;  // TCP state name; "LISTENING" for UDP
  int64_t pid = 0;
  std::string processName;
  std::string exePath;
  std::string scope;  // "loopback", "all_interfaces", "specific_interface", "unknown"
  // The device the socket is bound to ("lo", "eth0"), where the system binds sockets to
  // devices (Linux); empty otherwise, and then left out of the JSON.
  std::string device{};
  // The process's executable file was deleted after it started; exePath names the file
  // it ran from.
  bool exeDeleted = false;

  // "protocol|local address|local port|remote address|remote port|pid", and
  // "|device" after it for a socket bound to a device: the identity of an endpoint
  // across captures. State, names and scope are not part of it.
  std::string fingerprint() const;

  bool operator==(const Socket&) const = default;
};

struct SnapshotMetrics {
  base::Time startedAt{};
  base::Time finishedAt{};
  double durationMs = 0;
  std::map<std::string, double> stageDurationMs;
  std::map<std::string, double> gauges;
  std::string collector;
  int64_t socketCount = 0;
  int64_t attributedCount = 0;
  int64_t unattributedCount = 0;

  bool operator==(const SnapshotMetrics&) const = default;
};

struct Snapshot {
  base::Time capturedAt{};
  std::string platform;
  std::string hostname;
  std::vector<Socket> sockets;
  SnapshotMetrics metrics;

  bool operator==(const Snapshot&) const = default;
};

struct Event {
  std::string type;  // "socket_opened", "socket_closed", "socket_state_changed"
  base::Time at{};
  core::Socket socket;
  std::string oldState;
  std::string newState;
  std::string fingerprint;
  // Told by the kernel about a socket that no capture had seen (yet): written as
  // "between_captures": true, left out otherwise.
  bool betweenCaptures = false;

  bool operator==(const Event&) const = default;
};

inline constexpr const char* kEventSocketOpened = "socket_opened";
inline constexpr const char* kEventSocketClosed = "socket_closed";
inline constexpr const char* kEventSocketStateChanged = "socket_state_changed";

// A capture record of the current UTC time, platform "windows", with zero metrics.
Snapshot newSnapshot(std::string hostname, std::vector<Socket> sockets);

}  // namespace ostrel::core
