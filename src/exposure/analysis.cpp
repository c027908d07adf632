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

std::string severityOfScore(int64_t score) {
  if (score >= 75) return "Critical";
  if (score >= 50) return "High";
  return "Medium";
}

}  // namespace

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
  if (!isListener(socket.State)) return std::nullopt;
  int64_t score = socket.Scope == "all_interfaces" ? 50 : 10;
  if (isSensitivePort(socket.LocalPort)) score += 30;
  return score;
}

analysisReport analyzeSnapshot(const std::optional<core::Snapshot>& baseline, bool includeTransient,
                               const core::Snapshot& snapshot) {
  analysisReport r;
  r.Narrative = kNarrative;
  for (const auto& socket : snapshot.Sockets) {
    auto score = exposureScore(socket);
    if (!score) continue;
    if (socket.Scope == "all_interfaces") ++r.ExposedCount;
    if (*score < kFindingThreshold) continue;
    exposureFinding f;
    f.BindingScope = std::string(bindingScopeName(socket.Scope));
    f.Executable = socket.ExePath;
    f.LocalAddress = socket.LocalAddr;
    f.PID = socket.PID;
    f.Port = socket.LocalPort;
    f.PortProfile = std::string(portProfile(socket.LocalPort));
    f.ProcessName = socket.ProcessName;
    f.Protocol = protocolName(socket.Protocol);
    f.Recommendation = kRecommendation;
    f.Score = *score;
    f.Severity = severityOfScore(*score);
    f.State = socket.State;
    f.Summary = f.Protocol + "/" + std::to_string(f.Port) + " on " + f.LocalAddress + " is " + f.BindingScope;
    if (f.Severity == "Critical") ++r.CriticalCount;
    if (f.Severity == "High") ++r.HighCount;
    r.Findings.push_back(std::move(f));
  }
  if (baseline) {
    r.Drift = compareSnapshots(includeTransient, *baseline, snapshot).Changes;
    for (const auto& change : r.Drift) {
      if (change.Change == "New" && change.BindingScope == "AllInterfaces") ++r.HighCount;
    }
  }
  r.DriftCount = static_cast<int64_t>(r.Drift.size());
  if (r.CriticalCount > 0) {
    r.Posture = "Attention required";
  } else if (r.HighCount > 0 || r.ExposedCount > 0) {
    r.Posture = "Watch closely";
  } else {
    r.Posture = "Stable";
  }
  r.Attribution = attribution(snapshot.Sockets);
  r.AnalyzedAtUtc = base::nowUTC();
  return r;
}

void writeExposureFinding(base::JsonWriter& w, const exposureFinding& f) {
  w.beginObject();
  w.member("BindingScope", f.BindingScope);
  w.member("Executable", f.Executable);
  w.member("LocalAddress", f.LocalAddress);
  w.member("Pid", f.PID);
  w.member("Port", f.Port);
  w.member("PortProfile", f.PortProfile);
  w.member("ProcessName", f.ProcessName);
  w.member("Protocol", f.Protocol);
  w.member("Recommendation", f.Recommendation);
  w.member("Score", f.Score);
  w.member("Severity", f.Severity);
  w.member("State", f.State);
  w.member("Summary", f.Summary);
  w.endObject();
}

void writeAnalysisReport(base::JsonWriter& w, const analysisReport& r) {
  w.beginObject();
  w.member("analyzedAtUtc", r.AnalyzedAtUtc);
  w.key("attribution");
  writeAttribution(w, r.Attribution);
  w.member("criticalCount", r.CriticalCount);
  w.key("drift").beginArray();
  for (const auto& change : r.Drift) writeLegacyChange(w, change);
  w.endArray();
  w.member("driftCount", r.DriftCount);
  w.member("exposedCount", r.ExposedCount);
  w.key("findings").beginArray();
  for (const auto& f : r.Findings) writeExposureFinding(w, f);
  w.endArray();
  w.member("highCount", r.HighCount);
  w.member("mode", r.Mode);
  w.member("narrative", r.Narrative);
  w.member("posture", r.Posture);
  w.endObject();
}

}  // namespace ostrel::exposure
