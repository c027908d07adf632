#pragma once
// The dashboard's reading of an engine snapshot, reduced to what the overview, the
// endpoint table and the diagnostics of the page need in one answer: counts, a
// posture, a few findings, the slowest collection stage, and every endpoint with its
// identity string, sorted for display. The one definition of those figures: the
// desktop program computes them for its window, the engine for the page it serves.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace ostrel::dashboard {

struct DesktopSocket {
  std::string protocol;
  std::string localAddr;
  int64_t localPort = 0;
  std::string remoteAddr;
  int64_t remotePort = 0;
  std::string state;
  int64_t pid = 0;
  std::string processName;
  std::string exePath;
  std::string scope;
  std::string device{};  // empty unless the engine reports the socket bound to a device
  std::string fingerprint;
};

struct DesktopMetrics {
  std::string collector;
  int64_t socketCount = 0;
  int64_t attributedCount = 0;
  int64_t unattributedCount = 0;
  double durationMs = 0;
  std::map<std::string, double> stageDurationMs;
};

struct DesktopSnapshot {
  std::string capturedAt;
  std::string platform;
  std::string hostname;
  std::vector<DesktopSocket> sockets;
  DesktopMetrics metrics;
};

struct DesktopFinding {
  std::string title;
  std::string detail;
  std::string tone;
  std::string process;
  int64_t port = 0;
};

struct DesktopSummary {
  bool connected = true;
  std::string hostname;
  std::string platform;
  std::string capturedAt;
  int64_t endpointCount = 0;
  int64_t listenerCount = 0;
  int64_t exposedCount = 0;
  int64_t attributedCount = 0;
  int64_t unattributedCount = 0;
  int64_t loopbackCount = 0;
  int64_t specificCount = 0;
  std::string collector;
  double durationMs = 0;
  std::string posture;
  std::string postureTone;
  std::vector<DesktopFinding> findings;
  std::string slowestStage;
  double slowestStageMs = 0;
  std::vector<DesktopSocket> endpoints;
  std::vector<DesktopSocket> sampleListeners;
};

// The engine's raw snapshot JSON; keys match without regard to letter case, keys we do
// not read are ignored, a value of the wrong type fails.
base::Result<DesktopSnapshot> decodeDesktopSnapshot(std::string_view body);

// "%s|%s|%d|%s|%d|%d" of protocol, local address and port, remote address and port,
// and PID: the engine's endpoint identity, byte for byte.
std::string desktopFingerprint(const DesktopSocket& socket);

DesktopSummary summarizeSnapshot(DesktopSnapshot snapshot);

void writeDesktopSocket(base::JsonWriter& w, const DesktopSocket& s);
void writeDesktopSummary(base::JsonWriter& w, const DesktopSummary& s);

}  // namespace ostrel::dashboard
