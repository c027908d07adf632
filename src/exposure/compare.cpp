/*
 * Compares two snapshots endpoint by endpoint. indexEndpoints first reduces each snapshot to one
 * socket per fingerprint, listeners only unless transient sockets are included. Sockets in the
 * current index that are missing from the baseline become "New" changes graded by changeSeverity,
 * and baseline sockets missing now become "Removed" at "Info". The list is then ordered with
 * changeBefore and written by the JSON writers.
 */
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
struct EndpointIndex {
  std::vector<const core::Socket*> order;
  std::unordered_map<std::string, const core::Socket*> byFingerprint;
};

// The map's last-wins assignment picks the survivor, and the second pass keeps a socket only when
// it is that survivor. So order holds each fingerprint once, at the place of its last occurrence:
// sockets A(f1), B(f2), C(f1) give order B, C. The pointers point into snapshot.sockets and are
// valid only while that vector lives unchanged.
EndpointIndex indexEndpoints(bool includeTransient, const core::Snapshot& snapshot) {
  EndpointIndex index;
  std::vector<std::pair<std::string, const core::Socket*>> entered;
  for (const auto& socket : snapshot.sockets) {
    if (!includeTransient && !isListener(socket.state)) continue;
    std::string fingerprint = socket.fingerprint();
    index.byFingerprint[fingerprint] = &socket;
    entered.emplace_back(std::move(fingerprint), &socket);
  }
  for (const auto& [fingerprint, socket] : entered) {
    if (index.byFingerprint.at(fingerprint) == socket) index.order.push_back(socket);
  }
  return index;
}

}  // namespace

std::string protocolName(std::string_view protocol) { return base::toUpperAscii(protocol); }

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

// Only "New" can grade above Info, so every removal is "Info". The listener test matters when
// transient sockets are compared: a new non-listening socket bound to all interfaces on port 3389
// is only Medium, and one on port 8080 is Info.
std::string changeSeverity(std::string_view change, const core::Socket& socket) {
  if (change == "New" && isListener(socket.state) && socket.scope == "all_interfaces") return "High";
  if (change == "New" && isSensitivePort(socket.localPort)) return "Medium";
  return "Info";
}

LegacyChange legacyChangeFromSocket(std::string change, std::string severity, const core::Socket& socket) {
  return LegacyChange{
      .change = std::move(change),
      .severity = std::move(severity),
      .protocol = protocolName(socket.protocol),
      .port = socket.localPort,
      .localAddress = socket.localAddr,
      .bindingScope = std::string(bindingScopeName(socket.scope)),
      .state = socket.state,
      .pid = socket.pid,
      .processName = socket.processName,
      .executable = socket.exePath,
  };
}

bool changeBefore(const LegacyChange& a, const LegacyChange& b) {
  if (a.change != b.change) return a.change < b.change;
  int rankA = severityRank(a.severity), rankB = severityRank(b.severity);
  if (rankA != rankB) return rankA > rankB;
  if (a.protocol != b.protocol) return a.protocol < b.protocol;
  if (a.port != b.port) return a.port < b.port;
  return a.localAddress < b.localAddress;
}

LegacyComparison compareSnapshots(bool includeTransient, const core::Snapshot& baseline,
                                  const core::Snapshot& current) {
  EndpointIndex before = indexEndpoints(includeTransient, baseline);
  EndpointIndex now = indexEndpoints(includeTransient, current);
  LegacyComparison out;
  // Membership is tested by fingerprint alone, so a socket whose fingerprint is unchanged produces
  // no change even if its other fields differ.
  for (const core::Socket* socket : now.order) {
    if (!before.byFingerprint.contains(socket->fingerprint())) {
      out.changes.push_back(legacyChangeFromSocket("New", changeSeverity("New", *socket), *socket));
    }
  }
  for (const core::Socket* socket : before.order) {
    if (!now.byFingerprint.contains(socket->fingerprint())) {
      out.changes.push_back(legacyChangeFromSocket("Removed", "Info", *socket));
    }
  }
  // Stable, so that entries alike in every sort key keep snapshot order and the same
  // inputs always give the same list.
  std::stable_sort(out.changes.begin(), out.changes.end(), changeBefore);
  out.baselineUtc = baseline.capturedAt;
  out.currentUtc = current.capturedAt;
  out.comparedAtUtc = base::nowUtc();
  return out;
}

// Unlike the analysis writers, keys here follow the struct's field order rather than alphabetical
// order.
void writeLegacyChange(base::JsonWriter& w, const LegacyChange& c) {
  w.beginObject();
  w.member("Change", c.change);
  w.member("Severity", c.severity);
  w.member("Protocol", c.protocol);
  w.member("Port", c.port);
  w.member("LocalAddress", c.localAddress);
  w.member("BindingScope", c.bindingScope);
  w.member("State", c.state);
  w.member("Pid", c.pid);
  w.member("ProcessName", c.processName);
  w.member("Executable", c.executable);
  w.endObject();
}

void writeLegacyComparison(base::JsonWriter& w, const LegacyComparison& c) {
  w.beginObject();
  w.member("ComparedAtUtc", c.comparedAtUtc);
  w.member("BaselineUtc", c.baselineUtc);
  w.member("CurrentUtc", c.currentUtc);
  w.key("Changes").beginArray();
  for (const auto& change : c.changes) writeLegacyChange(w, change);
  w.endArray();
  w.endObject();
}

}  // namespace ostrel::exposure
