#include "exposure/compare.h"

#include <algorithm>
#include <unordered_map>

#include "base/ascii.h"
#include "exposure/views.h"

namespace ostrel::exposure {

namespace {

// The sockets that take part, one per fingerprint: of several with the same
// fingerprint the last in snapshot order, as a map filled in that order keeps it.
// Kept in snapshot order so that the result does not depend on hashing.
struct endpointIndex {
  std::vector<const core::Socket*> order;
  std::unordered_map<std::string, const core::Socket*> byFingerprint;
};

endpointIndex indexEndpoints(bool includeTransient, const core::Snapshot& snapshot) {
  endpointIndex index;
  std::vector<std::pair<std::string, const core::Socket*>> entered;
  for (const auto& socket : snapshot.Sockets) {
    if (!includeTransient && !isListener(socket.State)) continue;
    std::string fingerprint = socket.Fingerprint();
    index.byFingerprint[fingerprint] = &socket;
    entered.emplace_back(std::move(fingerprint), &socket);
  }
  for (const auto& [fingerprint, socket] : entered) {
    if (index.byFingerprint.at(fingerprint) == socket) index.order.push_back(socket);
  }
  return index;
}

}  // namespace

std::string protocolName(std::string_view protocol) { return base::toUpperASCII(protocol); }

bool isSensitivePort(int64_t port) {
  static constexpr int64_t kSensitive[] = {21,   22,   23,   135,  139,  445,  1433, 3306,
                                           3389, 5432, 5900, 5985, 5986, 6379, 27017};
  return std::find(std::begin(kSensitive), std::end(kSensitive), port) != std::end(kSensitive);
}

int severityRank(std::string_view severity) {
  if (severity == "Critical") return 4;
  if (severity == "High") return 3;
  if (severity == "Medium") return 2;
  if (severity == "Low") return 1;
  return 0;
}

std::string changeSeverity(std::string_view change, const core::Socket& socket) {
  if (change == "New" && isListener(socket.State) && socket.Scope == "all_interfaces") return "High";
  if (change == "New" && isSensitivePort(socket.LocalPort)) return "Medium";
  return "Info";
}

legacyChange legacyChangeFromSocket(std::string change, std::string severity, const core::Socket& socket) {
  return legacyChange{
      .Change = std::move(change),
      .Severity = std::move(severity),
      .Protocol = protocolName(socket.Protocol),
      .Port = socket.LocalPort,
      .LocalAddress = socket.LocalAddr,
      .BindingScope = std::string(bindingScopeName(socket.Scope)),
      .State = socket.State,
      .PID = socket.PID,
      .ProcessName = socket.ProcessName,
      .Executable = socket.ExePath,
  };
}

bool changeBefore(const legacyChange& a, const legacyChange& b) {
  if (a.Change != b.Change) return a.Change < b.Change;
  int rankA = severityRank(a.Severity), rankB = severityRank(b.Severity);
  if (rankA != rankB) return rankA > rankB;
  if (a.Protocol != b.Protocol) return a.Protocol < b.Protocol;
  if (a.Port != b.Port) return a.Port < b.Port;
  return a.LocalAddress < b.LocalAddress;
}

legacyComparison compareSnapshots(bool includeTransient, const core::Snapshot& baseline,
                                  const core::Snapshot& current) {
  endpointIndex before = indexEndpoints(includeTransient, baseline);
  endpointIndex now = indexEndpoints(includeTransient, current);
  legacyComparison out;
  for (const core::Socket* socket : now.order) {
    if (!before.byFingerprint.contains(socket->Fingerprint())) {
      out.Changes.push_back(legacyChangeFromSocket("New", changeSeverity("New", *socket), *socket));
    }
  }
  for (const core::Socket* socket : before.order) {
    if (!now.byFingerprint.contains(socket->Fingerprint())) {
      out.Changes.push_back(legacyChangeFromSocket("Removed", "Info", *socket));
    }
  }
  // Stable, so that entries alike in every sort key keep snapshot order and the same
  // inputs always give the same list.
  std::stable_sort(out.Changes.begin(), out.Changes.end(), changeBefore);
  out.BaselineUtc = baseline.CapturedAt;
  out.CurrentUtc = current.CapturedAt;
  out.ComparedAtUtc = base::nowUTC();
  return out;
}

void writeLegacyChange(base::JsonWriter& w, const legacyChange& c) {
  w.beginObject();
  w.member("Change", c.Change);
  w.member("Severity", c.Severity);
  w.member("Protocol", c.Protocol);
  w.member("Port", c.Port);
  w.member("LocalAddress", c.LocalAddress);
  w.member("BindingScope", c.BindingScope);
  w.member("State", c.State);
  w.member("Pid", c.PID);
  w.member("ProcessName", c.ProcessName);
  w.member("Executable", c.Executable);
  w.endObject();
}

void writeLegacyComparison(base::JsonWriter& w, const legacyComparison& c) {
  w.beginObject();
  w.member("ComparedAtUtc", c.ComparedAtUtc);
  w.member("BaselineUtc", c.BaselineUtc);
  w.member("CurrentUtc", c.CurrentUtc);
  w.key("Changes").beginArray();
  for (const auto& change : c.Changes) writeLegacyChange(w, change);
  w.endArray();
  w.endObject();
}

}  // namespace ostrel::exposure
