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
  std::string Protocol;  // "tcp" or "udp"
  std::string LocalAddr;
  int64_t LocalPort = 0;
  std::string RemoteAddr;  // empty for UDP
  int64_t RemotePort = 0;
  std::string State;  // TCP state name; "LISTENING" for UDP
  int64_t PID = 0;
  std::string ProcessName;
  std::string ExePath;
  std::string Scope;  // "loopback", "all_interfaces", "specific_interface", "unknown"
  // The device the socket is bound to ("lo", "eth0"), where the system binds sockets to
  // devices (Linux); empty otherwise, and then left out of the JSON.
  std::string Device{};
  // The process's executable file was deleted after it started; ExePath names the file
  // it ran from.
  bool ExeDeleted = false;

  // "protocol|local address|local port|remote address|remote port|pid", and
  // "|device" after it for a socket bound to a device: the identity of an endpoint
  // across captures. State, names and scope are not part of it.
  std::string Fingerprint() const;

  bool operator==(const Socket&) const = default;
};

struct SnapshotMetrics {
  base::Time StartedAt{};
  base::Time FinishedAt{};
  double DurationMS = 0;
  std::map<std::string, double> StageDurationMS;
  std::map<std::string, double> Gauges;
  std::string Collector;
  int64_t SocketCount = 0;
  int64_t AttributedCount = 0;
  int64_t UnattributedCount = 0;

  bool operator==(const SnapshotMetrics&) const = default;
};

struct Snapshot {
  base::Time CapturedAt{};
  std::string Platform;
  std::string Hostname;
  std::vector<Socket> Sockets;
  SnapshotMetrics Metrics;

  bool operator==(const Snapshot&) const = default;
};

struct Event {
  std::string Type;  // "socket_opened", "socket_closed", "socket_state_changed"
  base::Time At{};
  core::Socket Socket;
  std::string OldState;
  std::string NewState;
  std::string Fingerprint;

  bool operator==(const Event&) const = default;
};

inline constexpr const char* kEventSocketOpened = "socket_opened";
inline constexpr const char* kEventSocketClosed = "socket_closed";
inline constexpr const char* kEventSocketStateChanged = "socket_state_changed";

// A capture record of the current UTC time, platform "windows", with zero metrics.
Snapshot NewSnapshot(std::string hostname, std::vector<Socket> sockets);

}  // namespace ostrel::core
