#include "exposure/views.h"

#include "base/ascii.h"
#include "base/strings.h"
#include "core/json.h"

namespace ostrel::exposure {

namespace {

double ratio(int64_t part, int64_t total) {
  if (total == 0) return 1;
  return static_cast<double>(part) / static_cast<double>(total);
}

}  // namespace

// State names are ASCII words from the socket tables; ASCII folding keeps the test
// independent of any locale.
bool isListener(std::string_view state) {
  return base::equalFoldASCII(state, "LISTENING") || base::equalFoldASCII(state, "LISTEN");
}

std::string_view bindingScopeName(std::string_view scope) {
  if (scope == "loopback") return "Loopback";
  if (scope == "all_interfaces") return "AllInterfaces";
  if (scope == "specific_interface") return "SpecificInterface";
  return "Unknown";
}

bool listenersOnlyFromQuery(std::string_view firstValue, bool present) { return !(present && firstValue == "false"); }

legacyEndpoint toLegacyEndpoint(const core::Socket& s) {
  return legacyEndpoint{
      .Protocol = base::toUpperASCII(s.Protocol),
      .Port = s.LocalPort,
      .LocalAddress = s.LocalAddr,
      .BindingScope = std::string(bindingScopeName(s.Scope)),
      .RemoteAddress = s.RemoteAddr,
      .RemotePort = s.RemotePort,
      .State = s.State,
      .PID = s.PID,
      .ProcessName = s.ProcessName,
      .Executable = s.ExePath,
      .Fingerprint = s.Fingerprint(),
  };
}

snapshotSummary summary(const core::Snapshot& snapshot) {
  snapshotSummary out;
  out.CapturedAtUTC = snapshot.CapturedAt;
  out.Hostname = snapshot.Hostname;
  out.TotalEndpoints = static_cast<int64_t>(snapshot.Sockets.size());
  for (const auto& s : snapshot.Sockets) {
    if (s.Protocol == "tcp") ++out.TCP;
    if (s.Protocol == "udp") ++out.UDP;
    if (isListener(s.State)) {
      ++out.Listeners;
      if (s.Scope == "all_interfaces") ++out.Exposed;
    }
  }
  return out;
}

attributionFigures attribution(const std::vector<core::Socket>& sockets) {
  attributionFigures out;
  out.Total = static_cast<int64_t>(sockets.size());
  for (const auto& s : sockets) {
    if (s.PID > 0) ++out.WithPID;
    if (!s.ProcessName.empty() || !s.ExePath.empty()) ++out.WithProcess;
  }
  out.WithoutPID = out.Total - out.WithPID;
  out.CompletionRatio = ratio(out.WithPID, out.Total);
  out.ProcessNameRatio = ratio(out.WithProcess, out.Total);

  if (out.Total == 0) {
    out.Status = "empty";
    out.Message = "No active sockets were captured.";
  } else if (out.WithPID == 0) {
    out.Status = "unavailable";
    out.Message = "No PID attribution was available for this snapshot.";
  } else if (out.WithPID < out.Total) {
    out.Status = "partial";
    out.Message =
        "Some sockets are missing PID attribution because they may be kernel-owned, short-lived, or hidden by OS "
        "permissions.";
  } else {
    out.Status = "complete";
    out.Message = "Process attribution is available for active sockets.";
  }
  return out;
}

snapshotView legacySnapshotView(bool listenersOnly, const core::Snapshot& snapshot) {
  snapshotView view;
  std::vector<core::Socket> listed;
  for (const auto& s : snapshot.Sockets) {
    if (listenersOnly && !isListener(s.State)) continue;
    listed.push_back(s);
    view.Endpoints.push_back(toLegacyEndpoint(s));
  }
  view.Attribution = attribution(listed);
  view.CapturedAtUTC = snapshot.CapturedAt;
  view.Hostname = snapshot.Hostname;
  view.Metrics = snapshot.Metrics;
  view.Summary = summary(snapshot);
  return view;
}

void writeLegacyEndpoint(base::JsonWriter& w, const legacyEndpoint& e) {
  w.beginObject();
  w.member("Protocol", e.Protocol);
  w.member("Port", e.Port);
  w.member("LocalAddress", e.LocalAddress);
  w.member("BindingScope", e.BindingScope);
  if (!e.RemoteAddress.empty()) w.member("RemoteAddress", e.RemoteAddress);
  if (e.RemotePort != 0) w.member("RemotePort", e.RemotePort);
  w.member("State", e.State);
  w.member("Pid", e.PID);
  w.member("ProcessName", e.ProcessName);
  w.member("Executable", e.Executable);
  w.member("Fingerprint", e.Fingerprint);
  w.endObject();
}

void writeSummary(base::JsonWriter& w, const snapshotSummary& s) {
  w.beginObject();
  w.member("capturedAtUtc", s.CapturedAtUTC);
  w.member("exposed", s.Exposed);
  w.member("hostname", s.Hostname);
  w.member("listeners", s.Listeners);
  w.member("tcp", s.TCP);
  w.member("totalEndpoints", s.TotalEndpoints);
  w.member("udp", s.UDP);
  w.endObject();
}

void writeAttribution(base::JsonWriter& w, const attributionFigures& a) {
  w.beginObject();
  w.member("completionRatio", a.CompletionRatio);
  w.member("message", a.Message);
  w.member("processNameRatio", a.ProcessNameRatio);
  w.member("status", a.Status);
  w.member("total", a.Total);
  w.member("withPid", a.WithPID);
  w.member("withProcess", a.WithProcess);
  w.member("withoutPid", a.WithoutPID);
  w.endObject();
}

void writeSnapshotView(base::JsonWriter& w, const snapshotView& v) {
  w.beginObject();
  w.key("attribution");
  writeAttribution(w, v.Attribution);
  w.member("capturedAtUtc", v.CapturedAtUTC);
  w.key("endpoints").beginArray();
  for (const auto& e : v.Endpoints) writeLegacyEndpoint(w, e);
  w.endArray();
  w.member("hostname", v.Hostname);
  w.key("metrics");
  core::writeMetrics(w, v.Metrics);
  w.member("portRange", v.PortRange);
  w.key("summary");
  writeSummary(w, v.Summary);
  w.endObject();
}

}  // namespace ostrel::exposure
