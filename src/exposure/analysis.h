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

struct ExposureFinding {
  std::string bindingScope;
  std::string executable;
  std::string localAddress;
  int64_t pid = 0;
  int64_t port = 0;
  std::string portProfile;
  std::string processName;
  std::string protocol;  // upper case
  std::string recommendation;
  int64_t score = 0;
  std::string severity;  // "Critical", "High" or "Medium"
  std::string state;
  std::string summary;  // "TCP/445 on 0.0.0.0 is AllInterfaces"

  bool operator==(const ExposureFinding&) const = default;
};

struct AnalysisReport {
  base::Time analyzedAtUtc{};
  AttributionFigures attribution;  // over every socket of the snapshot
  int64_t criticalCount = 0;
  std::vector<LegacyChange> drift;
  int64_t driftCount = 0;
  int64_t exposedCount = 0;  // listeners bound to all interfaces
  std::vector<ExposureFinding> findings;
  int64_t highCount = 0;  // "High" findings plus new drift bound to all interfaces
  std::string mode = "listeners";
  std::string narrative;
  std::string posture;  // "Attention required", "Watch closely" or "Stable"
};

// 10 for a listener, 50 when bound to all interfaces, plus 30 on a sensitive port;
// nullopt when the socket is no listener.
std::optional<int64_t> exposureScore(const core::Socket& socket);

// Reads only its arguments and the clock.
AnalysisReport analyzeSnapshot(const std::optional<core::Snapshot>& baseline, bool includeTransient,
                               const core::Snapshot& snapshot);

void writeExposureFinding(base::JsonWriter& w, const ExposureFinding& f);
void writeAnalysisReport(base::JsonWriter& w, const AnalysisReport& r);

}  // namespace ostrel::exposure
