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

struct legacyEndpoint {
  std::string Protocol;  // upper case: "TCP", "UDP"
  int64_t Port = 0;
  std::string LocalAddress;
  std::string BindingScope;
  std::string RemoteAddress;  // left out of the JSON when empty
  int64_t RemotePort = 0;     // left out of the JSON when 0
  std::string State;
  int64_t PID = 0;
  std::string ProcessName;  // always written, may be empty
  std::string Executable;   // always written, may be empty
  std::string Fingerprint;

  bool operator==(const legacyEndpoint&) const = default;
};

legacyEndpoint toLegacyEndpoint(const core::Socket& s);

// Counts over every socket of a snapshot, whatever a view lists.
struct snapshotSummary {
  base::Time CapturedAtUTC{};
  int64_t Exposed = 0;  // listeners bound to all interfaces
  std::string Hostname;
  int64_t Listeners = 0;
  int64_t TCP = 0;
  int64_t TotalEndpoints = 0;
  int64_t UDP = 0;

  bool operator==(const snapshotSummary&) const = default;
};

snapshotSummary summary(const core::Snapshot& snapshot);

struct attributionFigures {
  double CompletionRatio = 1;  // withPid / total; 1 when there are no sockets
  std::string Message;
  double ProcessNameRatio = 1;  // withProcess / total; 1 when there are no sockets
  std::string Status;           // "empty", "unavailable", "partial", "complete"
  int64_t Total = 0;
  int64_t WithPID = 0;
  int64_t WithProcess = 0;  // a process name or an executable path, PID or not
  int64_t WithoutPID = 0;

  bool operator==(const attributionFigures&) const = default;
};

attributionFigures attribution(const std::vector<core::Socket>& sockets);

struct snapshotView {
  attributionFigures Attribution;  // of the listed endpoints only
  base::Time CapturedAtUTC{};
  std::vector<legacyEndpoint> Endpoints;
  std::string Hostname;
  core::SnapshotMetrics Metrics;
  std::string PortRange = "1-65535";
  snapshotSummary Summary;  // of the whole snapshot
};

// The endpoints of the snapshot in its order, only the listeners when listenersOnly.
snapshotView legacySnapshotView(bool listenersOnly, const core::Snapshot& snapshot);

void writeLegacyEndpoint(base::JsonWriter& w, const legacyEndpoint& e);
void writeSummary(base::JsonWriter& w, const snapshotSummary& s);
void writeAttribution(base::JsonWriter& w, const attributionFigures& a);
void writeSnapshotView(base::JsonWriter& w, const snapshotView& v);

}  // namespace ostrel::exposure
