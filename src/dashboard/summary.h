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

struct desktopSocket {
  std::string Protocol;
  std::string LocalAddr;
  int64_t LocalPort = 0;
  std::string RemoteAddr;
  int64_t RemotePort = 0;
  std::string State;
  int64_t PID = 0;
  std::string ProcessName;
  std::string ExePath;
  std::string Scope;
  std::string Device{};  // empty unless the engine reports the socket bound to a device
  std::string Fingerprint;
};

struct desktopMetrics {
  std::string Collector;
  int64_t SocketCount = 0;
  int64_t AttributedCount = 0;
  int64_t UnattributedCount = 0;
  double DurationMS = 0;
  std::map<std::string, double> StageDurationMS;
};

struct desktopSnapshot {
  std::string CapturedAt;
  std::string Platform;
  std::string Hostname;
  std::vector<desktopSocket> Sockets;
  desktopMetrics Metrics;
};

struct desktopFinding {
  std::string Title;
  std::string Detail;
  std::string Tone;
  std::string Process;
  int64_t Port = 0;
};

struct desktopSummary {
  bool Connected = true;
  std::string Hostname;
  std::string Platform;
  std::string CapturedAt;
  int64_t EndpointCount = 0;
  int64_t ListenerCount = 0;
  int64_t ExposedCount = 0;
  int64_t AttributedCount = 0;
  int64_t UnattributedCount = 0;
  int64_t LoopbackCount = 0;
  int64_t SpecificCount = 0;
  std::string Collector;
  double DurationMS = 0;
  std::string Posture;
  std::string PostureTone;
  std::vector<desktopFinding> Findings;
  std::string SlowestStage;
  double SlowestStageMS = 0;
  std::vector<desktopSocket> Endpoints;
  std::vector<desktopSocket> SampleListeners;
};

// The engine's raw snapshot JSON; keys match without regard to letter case, keys we do
// not read are ignored, a value of the wrong type fails.
base::Result<desktopSnapshot> decodeDesktopSnapshot(std::string_view body);

// "%s|%s|%d|%s|%d|%d" of protocol, local address and port, remote address and port,
// and PID: the engine's endpoint identity, byte for byte.
std::string desktopFingerprint(const desktopSocket& socket);

desktopSummary summarizeSnapshot(desktopSnapshot snapshot);

void writeDesktopSocket(base::JsonWriter& w, const desktopSocket& s);
void writeDesktopSummary(base::JsonWriter& w, const desktopSummary& s);

}  // namespace ostrel::dashboard
