#pragma once
// The exposure report: every listener that is bound to all interfaces or sits on a
// sensitive port, scored and graded, with counts, one posture word for the machine
// and the drift against the saved baseline. Recomputed for every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"
#include "core/types.h"
#include "exposure/compare.h"
#include "exposure/views.h"

namespace ostrel::exposure {

// The service a port usually carries, or the range it belongs to.
std::string_view portProfile(int64_t port);

struct exposureFinding {
  std::string BindingScope;
  std::string Executable;
  std::string LocalAddress;
  int64_t PID = 0;
  int64_t Port = 0;
  std::string PortProfile;
  std::string ProcessName;
  std::string Protocol;  // upper case
  std::string Recommendation;
  int64_t Score = 0;
  std::string Severity;  // "Critical", "High" or "Medium"
  std::string State;
  std::string Summary;  // "TCP/445 on 0.0.0.0 is AllInterfaces"

  bool operator==(const exposureFinding&) const = default;
};

struct analysisReport {
  base::Time AnalyzedAtUtc{};
  attributionFigures Attribution;  // over every socket of the snapshot
  int64_t CriticalCount = 0;
  std::vector<legacyChange> Drift;
  int64_t DriftCount = 0;
  int64_t ExposedCount = 0;  // listeners bound to all interfaces
  std::vector<exposureFinding> Findings;
  int64_t HighCount = 0;  // "High" findings plus new drift bound to all interfaces
  std::string Mode = "listeners";
  std::string Narrative;
  std::string Posture;  // "Attention required", "Watch closely" or "Stable"
};

// 10 for a listener, 50 when bound to all interfaces, plus 30 on a sensitive port;
// nullopt when the socket is no listener.
std::optional<int64_t> exposureScore(const core::Socket& socket);

// Reads only its arguments and the clock.
analysisReport analyzeSnapshot(const std::optional<core::Snapshot>& baseline, bool includeTransient,
                               const core::Snapshot& snapshot);

void writeExposureFinding(base::JsonWriter& w, const exposureFinding& f);
void writeAnalysisReport(base::JsonWriter& w, const analysisReport& r);

}  // namespace ostrel::exposure
