/*
 * Builds the exposure report for one snapshot and writes it as JSON. analyzeSnapshot scores each
 * listening socket with exposureScore, counts those bound to all interfaces, and turns every score
 * at or above kFindingThreshold into a graded finding. When a baseline is given, it takes the
 * drift from compareSnapshots and adds new all-interface entries to the High count. The counts
 * then pick the posture, and the two writers emit the report with findings and drift nested inside
 * it.
 */
#include "exposure/analysis.h"

#include <utility>

namespace ostrel::exposure {

namespace {

constexpr const char* kRecommendation = "Confirm this listener has an owner and expected network exposure.";
constexpr const char* kNarrative =
    "Native nAI summary is generated from listener scope, sensitive ports, and process attribution.";

// Scores below this are ordinary listeners: loopback or one interface, on a port that
// draws no special attention.
constexpr int64_t kFindingThreshold = 25;

// Only scores of 25 or more reach this. 80 (all interfaces plus a sensitive port) is Critical, 50
// (all interfaces alone) is High, and 40 (a sensitive port on a narrower scope) is Medium.
std::string severityOfScore(int64_t score) {
  if (score >= 75) return "Critical";
  if (score >= 50) return "High";
  return "Medium";
}

}  // namespace

// Exact ports are looked up first, then the range decides: 8080 is in no entry and is below 49152,
// so it is a registered or application port. This table is separate from isSensitivePort, so port
// 80 gets a profile but no extra score.
std::string_view portProfile(int64_t port) {
  static constexpr std::pair<int64_t, std::string_view> kKnown[] = {
      {22, "SSH remote shell"},         {53, "DNS service"},
      {80, "HTTP web service"},         {135, "Windows RPC endpoint mapper"},
      {139, "NetBIOS session service"}, {443, "HTTPS web service"},
      {445, "SMB file sharing"},        {3306, "MySQL database"},
      {3389, "Remote Desktop"},         {5432, "PostgreSQL database"},
      {6379, "Redis database"},         {27017, "MongoDB database"},
  };
  for (const auto& [known, profile] : kKnown) {
    if (known == port) return profile;
  }
  if (port < 1024) return "Well-known system port";
  if (port < 49152) return "Registered or application port";
  return "Ephemeral or dynamic port";
}

std::optional<int64_t> exposureScore(const core::Socket& socket) {
  if (!isListener(socket.state)) return std::nullopt;
  int64_t score = socket.scope == "all_interfaces" ? 50 : 10;
  if (isSensitivePort(socket.localPort)) score += 30;
  return score;
}

AnalysisReport analyzeSnapshot(const std::optional<core::Snapshot>& baseline, bool includeTransient,
                               const core::Snapshot& snapshot) {
  AnalysisReport r;
  r.narrative = kNarrative;
  for (const auto& socket : snapshot.sockets) {
    auto score = exposureScore(socket);
    if (!score) continue;
    // Counted before the threshold test, though every all-interface listener scores at least 50
    // and so also becomes a finding.
    if (socket.scope == "all_interfaces") ++r.exposedCount;
    if (*score < kFindingThreshold) continue;
    ExposureFinding f;
    f.bindingScope = std::string(bindingScopeName(socket.scope));
    f.executable = socket.exePath;
    f.localAddress = socket.localAddr;
    f.pid = socket.pid;
    f.port = socket.localPort;
    f.portProfile = std::string(portProfile(socket.localPort));
    f.processName = socket.processName;
    f.protocol = protocolName(socket.protocol);
    f.recommendation = kRecommendation;
    f.score = *score;
    f.severity = severityOfScore(*score);
    f.state = socket.state;
    f.summary = f.protocol + "/" + std::to_string(f.port) + " on " + f.localAddress + " is " + f.bindingScope;
    if (f.severity == "Critical") ++r.criticalCount;
    if (f.severity == "High") ++r.highCount;
    r.findings.push_back(std::move(f));
  }
  if (baseline) {
    r.drift = compareSnapshots(includeTransient, *baseline, snapshot).changes;
    for (const auto& change : r.drift) {
      // Compares the name that bindingScopeName stored in the change, not the raw socket scope.
      // These additions to highCount are made independently of the findings counted above.
      if (change.change == "New" && change.bindingScope == "AllInterfaces") ++r.highCount;
    }
  }
  r.driftCount = static_cast<int64_t>(r.drift.size());
  // One all-interface listener is enough for at least "Watch closely". A machine whose only
  // findings are Medium, with no new all-interface drift, stays "Stable".
  if (r.criticalCount > 0) {
    r.posture = "Attention required";
  } else if (r.highCount > 0 || r.exposedCount > 0) {
    r.posture = "Watch closely";
  } else {
    r.posture = "Stable";
  }
  r.attribution = attribution(snapshot.sockets);
  r.analyzedAtUtc = base::nowUtc();
  return r;
}

void writeExposureFinding(base::JsonWriter& w, const ExposureFinding& f) {
  w.beginObject();
  w.member("BindingScope", f.bindingScope);
  w.member("Executable", f.executable);
  w.member("LocalAddress", f.localAddress);
  w.member("Pid", f.pid);
  w.member("Port", f.port);
  w.member("PortProfile", f.portProfile);
  w.member("ProcessName", f.processName);
  w.member("Protocol", f.protocol);
  w.member("Recommendation", f.recommendation);
  w.member("Score", f.score);
  w.member("Severity", f.severity);
  w.member("State", f.state);
  w.member("Summary", f.summary);
  w.endObject();
}

// Keys are written in alphabetical order, camelCase for the report and PascalCase for the nested
// findings. mode keeps the struct's default unless the caller changed it.
void writeAnalysisReport(base::JsonWriter& w, const AnalysisReport& r) {
  w.beginObject();
  w.member("analyzedAtUtc", r.analyzedAtUtc);
  w.key("attribution");
  writeAttribution(w, r.attribution);
  w.member("criticalCount", r.criticalCount);
  w.key("drift").beginArray();
  for (const auto& change : r.drift) writeLegacyChange(w, change);
  w.endArray();
  w.member("driftCount", r.driftCount);
  w.member("exposedCount", r.exposedCount);
  w.key("findings").beginArray();
  for (const auto& f : r.findings) writeExposureFinding(w, f);
  w.endArray();
  w.member("highCount", r.highCount);
  w.member("mode", r.mode);
  w.member("narrative", r.narrative);
  w.member("posture", r.posture);
  w.endObject();
}

}  // namespace ostrel::exposure
