#pragma once
// The engine's endpoint view of a snapshot: capitalised endpoint keys with readable
// scope names, a summary of the whole capture and how well its sockets are attributed
// to processes. Pure functions of a snapshot, so the routes, the analysis and the
// baseline comparison all see the same figures.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"
#include "core/types.h"

namespace ostrel::exposure {

// True for "LISTENING" or "LISTEN" in any letter case. Every UDP socket carries
// "LISTENING", so every UDP endpoint counts as a listener.
bool isListener(std::string_view state);

// The view's name of a socket scope: "Loopback", "AllInterfaces", "SpecificInterface",
// and "Unknown" for anything else.
std::string_view bindingScopeName(std::string_view scope);

// "listenersOnly" of the snapshot view is on unless its first value is exactly "false";
// "FALSE", "0", "no" and an empty or missing value all leave it on.
bool listenersOnlyFromQuery(std::string_view firstValue, bool present);

struct LegacyEndpoint {
  std::string protocol;  // upper case: "TCP", "UDP"
  int64_t port = 0;
  std::string localAddress;
  std::string bindingScope;
  std::string remoteAddress;  // left out of the JSON when empty
  int64_t remotePort = 0;     // left out of the JSON when 0
  std::string state;
  int64_t pid = 0;
  std::string processName;  // always written, may be empty
  std::string executable;   // always written, may be empty
  std::string fingerprint;

  bool operator==(const LegacyEndpoint&) const = default;
};

LegacyEndpoint toLegacyEndpoint(const core::Socket& s);

// Counts over every socket of a snapshot, whatever a view lists.
struct SnapshotSummary {
  base::Time capturedAtUtc{};
  int64_t exposed = 0;  // listeners bound to all interfaces
  std::string hostname;
  int64_t listeners = 0;
  int64_t tcp = 0;
  int64_t totalEndpoints = 0;
  int64_t udp = 0;

  bool operator==(const SnapshotSummary&) const = default;
};

SnapshotSummary summary(const core::Snapshot& snapshot);

struct AttributionFigures {
  double completionRatio = 1;  // withPid / total; 1 when there are no sockets
  std::string message;
  double processNameRatio = 1;  // withProcess / total; 1 when there are no sockets
  std::string status;           // "empty", "unavailable", "partial", "complete"
  int64_t total = 0;
  int64_t withPid = 0;
  int64_t withProcess = 0;  // a process name or an executable path, PID or not
  int64_t withoutPid = 0;

  bool operator==(const AttributionFigures&) const = default;
};

AttributionFigures attribution(const std::vector<core::Socket>& sockets);

struct SnapshotView {
  AttributionFigures attribution;  // of the listed endpoints only
  base::Time capturedAtUtc{};
  std::vector<LegacyEndpoint> endpoints;
  std::string hostname;
  core::SnapshotMetrics metrics;
  std::string portRange = "1-65535";
  SnapshotSummary summary;  // of the whole snapshot
};

// The endpoints of the snapshot in its order, only the listeners when listenersOnly.
SnapshotView legacySnapshotView(bool listenersOnly, const core::Snapshot& snapshot);

void writeLegacyEndpoint(base::JsonWriter& w, const LegacyEndpoint& e);
void writeSummary(base::JsonWriter& w, const SnapshotSummary& s);
void writeAttribution(base::JsonWriter& w, const AttributionFigures& a);
void writeSnapshotView(base::JsonWriter& w, const SnapshotView& v);

}  // namespace ostrel::exposure
