/*
 * Builds the engine's endpoint view of a snapshot and writes it as JSON. legacySnapshotView runs
 * each socket through isListener to filter it, turns each kept socket into a LegacyEndpoint with
 * toLegacyEndpoint, and works out attribution over the kept sockets and summary over all of them.
 * The write functions then emit each struct as one JSON object, nesting the attribution,
 * endpoints, metrics and summary objects under their keys in the snapshot view.
 */
#include "exposure/views.h"

#include "base/ascii.h"
#include "base/strings.h"
#include "core/json.h"

namespace ostrel::exposure {

namespace {

// Shares used by attribution; an empty list counts as fully covered (1), so an empty snapshot
// never divides by zero. For example, 3 of 4 gives 0.75.
double ratio(int64_t part, int64_t total) {
  if (total == 0) return 1;
  return static_cast<double>(part) / static_cast<double>(total);
}

}  // namespace

// State names are ASCII words from the socket tables; ASCII folding keeps the test
// independent of any locale.
bool isListener(std::string_view state) {
  // Accepts either spelling, so sockets whose state is written "LISTEN" and those written
  // "LISTENING" are treated the same.
  return base::equalFoldAscii(state, "LISTENING") || base::equalFoldAscii(state, "LISTEN");
}

std::string_view bindingScopeName(std::string_view scope) {
  if (scope == "loopback") return "Loopback";
  if (scope == "all_interfaces") return "AllInterfaces";
  if (scope == "specific_interface") return "SpecificInterface";
  return "Unknown";
}

bool listenersOnlyFromQuery(std::string_view firstValue, bool present) { return !(present && firstValue == "false"); }

// Maps one socket field by field. The protocol is upper-cased ("tcp" becomes "TCP"), the scope
// goes through bindingScopeName, and the fingerprint is computed from the socket here.
LegacyEndpoint toLegacyEndpoint(const core::Socket& s) {
  return LegacyEndpoint{
      .protocol = base::toUpperAscii(s.protocol),
      .port = s.localPort,
      .localAddress = s.localAddr,
      .bindingScope = std::string(bindingScopeName(s.scope)),
      .remoteAddress = s.remoteAddr,
      .remotePort = s.remotePort,
      .state = s.state,
      .pid = s.pid,
      .processName = s.processName,
      .executable = s.exePath,
      .fingerprint = s.fingerprint(),
  };
}

SnapshotSummary summary(const core::Snapshot& snapshot) {
  SnapshotSummary out;
  out.capturedAtUtc = snapshot.capturedAt;
  out.hostname = snapshot.hostname;
  out.totalEndpoints = static_cast<int64_t>(snapshot.sockets.size());
  // Protocols are compared exactly in lower case, so a socket with any other protocol text adds
  // only to totalEndpoints. For example, tcp LISTEN all_interfaces, tcp ESTABLISHED and udp
  // LISTENING loopback give total 3, tcp 2, udp 1, listeners 2 and exposed 1.
  for (const auto& s : snapshot.sockets) {
    if (s.protocol == "tcp") ++out.tcp;
    if (s.protocol == "udp") ++out.udp;
    if (isListener(s.state)) {
      ++out.listeners;
      if (s.scope == "all_interfaces") ++out.exposed;
    }
  }
  return out;
}

AttributionFigures attribution(const std::vector<core::Socket>& sockets) {
  AttributionFigures out;
  out.total = static_cast<int64_t>(sockets.size());
  for (const auto& s : sockets) {
    if (s.pid > 0) ++out.withPid;
    // Counts a name or a path whatever the PID, so withProcess can exceed withPid.
    if (!s.processName.empty() || !s.exePath.empty()) ++out.withProcess;
  }
  out.withoutPid = out.total - out.withPid;
  out.completionRatio = ratio(out.withPid, out.total);
  out.processNameRatio = ratio(out.withProcess, out.total);

  // The first matching case wins. For example, 4 sockets with 3 PIDs above 0 give withoutPid 1,
  // completionRatio 0.75 and status "partial"; a PID of 0 or below counts as missing.
  if (out.total == 0) {
    out.status = "empty";
    out.message = "No active sockets were captured.";
  } else if (out.withPid == 0) {
    out.status = "unavailable";
    out.message = "No PID attribution was available for this snapshot.";
  } else if (out.withPid < out.total) {
    out.status = "partial";
    out.message =
        "Some sockets are missing PID attribution because they may be kernel-owned, short-lived, or hidden by OS "
        "permissions.";
  } else {
    out.status = "complete";
    out.message = "Process attribution is available for active sockets.";
  }
  return out;
}

SnapshotView legacySnapshotView(bool listenersOnly, const core::Snapshot& snapshot) {
  SnapshotView view;
  std::vector<core::Socket> listed;
  for (const auto& s : snapshot.sockets) {
    if (listenersOnly && !isListener(s.state)) continue;
    listed.push_back(s);
    view.endpoints.push_back(toLegacyEndpoint(s));
  }
  // The attribution covers only the listed sockets, while the summary covers the whole snapshot.
  // With listenersOnly on, summary.totalEndpoints can therefore exceed the number of endpoints,
  // and portRange keeps its default.
  view.attribution = attribution(listed);
  view.capturedAtUtc = snapshot.capturedAt;
  view.hostname = snapshot.hostname;
  view.metrics = snapshot.metrics;
  view.summary = summary(snapshot);
  return view;
}

void writeLegacyEndpoint(base::JsonWriter& w, const LegacyEndpoint& e) {
  w.beginObject();
  w.member("Protocol", e.protocol);
  w.member("Port", e.port);
  w.member("LocalAddress", e.localAddress);
  w.member("BindingScope", e.bindingScope);
  // Only the remote fields are optional; every other key is written even when empty or 0.
  if (!e.remoteAddress.empty()) w.member("RemoteAddress", e.remoteAddress);
  if (e.remotePort != 0) w.member("RemotePort", e.remotePort);
  w.member("State", e.state);
  w.member("Pid", e.pid);
  w.member("ProcessName", e.processName);
  w.member("Executable", e.executable);
  w.member("Fingerprint", e.fingerprint);
  w.endObject();
}

void writeSummary(base::JsonWriter& w, const SnapshotSummary& s) {
  w.beginObject();
  // The keys here, in writeAttribution and in writeSnapshotView follow the byte order of their
  // names.
  w.member("capturedAtUtc", s.capturedAtUtc);
  w.member("exposed", s.exposed);
  w.member("hostname", s.hostname);
  w.member("listeners", s.listeners);
  w.member("tcp", s.tcp);
  w.member("totalEndpoints", s.totalEndpoints);
  w.member("udp", s.udp);
  w.endObject();
}

void writeAttribution(base::JsonWriter& w, const AttributionFigures& a) {
  w.beginObject();
  w.member("completionRatio", a.completionRatio);
  w.member("message", a.message);
  w.member("processNameRatio", a.processNameRatio);
  w.member("status", a.status);
  w.member("total", a.total);
  w.member("withPid", a.withPid);
  w.member("withProcess", a.withProcess);
  w.member("withoutPid", a.withoutPid);
  w.endObject();
}

void writeSnapshotView(base::JsonWriter& w, const SnapshotView& v) {
  w.beginObject();
  // Each nested object is written by emitting its key and then letting the inner writer open and
  // close its own object.
  w.key("attribution");
  writeAttribution(w, v.attribution);
  w.member("capturedAtUtc", v.capturedAtUtc);
  w.key("endpoints").beginArray();
  for (const auto& e : v.endpoints) writeLegacyEndpoint(w, e);
  w.endArray();
  w.member("hostname", v.hostname);
  w.key("metrics");
  core::writeMetrics(w, v.metrics);
  w.member("portRange", v.portRange);
  w.key("summary");
  writeSummary(w, v.summary);
  w.endObject();
}

}  // namespace ostrel::exposure
