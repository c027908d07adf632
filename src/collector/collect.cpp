#include "collector/collect.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <unordered_map>

#include "collector/reorder.h"
#include "core/diff.h"

namespace ostrel::collector {

using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) { return base::millisecondsOf(Clock::now() - start); }

using TableCall = uint32_t (TableSource::*)(void*, uint32_t*, bool, uint32_t, uint32_t);

struct TableSpec {
  TableCall call;
  uint32_t family;
  uint32_t tableClass;
  const char* sizeMessage;
  const char* fillMessage;
};

constexpr TableSpec kTcp4{&TableSource::extendedTcpTable, kFamilyIPv4, kTcpTableOwnerPidAll,
                          "GetExtendedTcpTable size failed: ", "GetExtendedTcpTable failed: "};
constexpr TableSpec kUdp4{&TableSource::extendedUdpTable, kFamilyIPv4, kUdpTableOwnerPid,
                          "GetExtendedUdpTable size failed: ", "GetExtendedUdpTable failed: "};
constexpr TableSpec kTcp6{&TableSource::extendedTcpTable, kFamilyIPv6, kTcpTableOwnerPidAll,
                          "GetExtendedTcpTable IPv6 size failed: ", "GetExtendedTcpTable IPv6 failed: "};
constexpr TableSpec kUdp6{&TableSource::extendedUdpTable, kFamilyIPv6, kUdpTableOwnerPid,
                          "GetExtendedUdpTable IPv6 size failed: ", "GetExtendedUdpTable IPv6 failed: "};

// How often a fill call that found the table grown is made again.
constexpr int kFillAttempts = 4;

// Size query, then fill calls into a buffer of the reported size. A table that grew
// between two calls (the fill answers 122 and the size it needs now) is filled again
// into a buffer of that size with room for some more rows; on a busy machine the first
// fill would otherwise fail capture after capture.
template <class Decode>
auto readTable(TableSource& tables, const TableSpec& spec, Decode decode)
    -> base::Result<decltype(decode(std::span<const uint8_t>{}))> {
  uint32_t size = 0;
  uint32_t rc = (tables.*spec.call)(nullptr, &size, false, spec.family, spec.tableClass);
  if (rc != kNoError && rc != kErrorInsufficientBuffer) return base::fail(spec.sizeMessage + std::to_string(rc));
  if (size == 0) return decltype(decode(std::span<const uint8_t>{})){};
  std::vector<uint8_t> buffer(size);
  for (int attempt = 1;; ++attempt) {
    rc = (tables.*spec.call)(buffer.data(), &size, true, spec.family, spec.tableClass);
    if (rc == kNoError) break;
    if (rc != kErrorInsufficientBuffer || attempt == kFillAttempts || size <= buffer.size()) {
      return base::fail(spec.fillMessage + std::to_string(rc));
    }
    buffer.assign(size + size / 8, 0);
    size = static_cast<uint32_t>(buffer.size());
  }
  return decode(std::span<const uint8_t>(buffer.data(), std::min<size_t>(size, buffer.size())));
}

core::Socket makeSocket(const char* protocol, std::string local, uint32_t localPort, std::string remote,
                        uint32_t remotePort, std::string state, uint32_t pid, const RowDetail* detail,
                        processInfoMap& perCapture, const Sources& sources) {
  processInfo info = resolveWindowsProcess(pid, perCapture, sources.cache, sources.processes);
  core::Socket s;
  s.Protocol = protocol;
  s.LocalAddr = std::move(local);
  s.LocalPort = portFromField(localPort);
  s.RemoteAddr = std::move(remote);
  s.RemotePort = portFromField(remotePort);
  s.State = std::move(state);
  s.PID = pid;
  s.ProcessName = std::move(info.name);
  s.ExePath = std::move(info.exe);
  s.ExeDeleted = info.deleted;
  if (detail != nullptr) {
    s.Device = detail->device;
    if (detail->connected) {
      // A UDP socket with a fixed peer takes datagrams from that peer alone: it is one
      // end of an exchange, not a listener.
      s.RemoteAddr = detail->remoteAddr;
      s.RemotePort = detail->remotePort;
      s.State = kConnectedUdpState;
    }
  }
  s.Scope = classifyScope(s.LocalAddr, s.Device);
  return s;
}

// The owners of the capture that are gone by its end, ascending.
std::vector<int64_t> vanishedOwners(const processInfoMap& owners, ProcessQueries& processes) {
  std::vector<int64_t> gone;
  for (const auto& [pid, info] : owners) {
    if (pid > 0 && !processes.probe(pid)) gone.push_back(pid);
  }
  std::sort(gone.begin(), gone.end());
  return gone;
}

// An owner that exited during the capture may have been found for some tables and not
// for others, or before its name could be read: its sockets are left unattributed, all
// of them, rather than half.
void dropVanishedOwners(std::vector<core::Socket>& sockets, const std::vector<int64_t>& gone) {
  if (gone.empty()) return;
  for (core::Socket& s : sockets) {
    if (s.PID <= 0 || !std::binary_search(gone.begin(), gone.end(), s.PID)) continue;
    s.PID = 0;
    s.ProcessName.clear();
    s.ExePath.clear();
    s.ExeDeleted = false;
  }
}

// By protocol, local port and local address, then by the rest of the identity
// (core::compareIdentity), so that the sampler's diff merges two captures in one pass.
// An index is sorted, so that each socket moves once; sockets of the same identity keep
// their table order.
void sortByIdentity(std::vector<core::Socket>& sockets) {
  std::vector<uint32_t> order(sockets.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return core::compareIdentity(sockets[a], sockets[b]) < 0; });
  reorder(sockets, order);
}

// The detail of row i, when the source gave one for every row.
const RowDetail* detailAt(const std::vector<RowDetail>& details, size_t rows, size_t i) {
  return details.size() == rows ? &details[i] : nullptr;
}

}  // namespace

base::Result<std::vector<tcpRowOwnerPID>> collectWindowsTCP(TableSource& t) {
  return readTable(t, kTcp4, decodeTcp4Table);
}
base::Result<std::vector<udpRowOwnerPID>> collectWindowsUDP(TableSource& t) {
  return readTable(t, kUdp4, decodeUdp4Table);
}
base::Result<std::vector<tcp6RowOwnerPID>> collectWindowsTCP6(TableSource& t) {
  return readTable(t, kTcp6, decodeTcp6Table);
}
base::Result<std::vector<udp6RowOwnerPID>> collectWindowsUDP6(TableSource& t) {
  return readTable(t, kUdp6, decodeUdp6Table);
}

base::Result<CollectedSockets> collectSocketsWithMetrics(const base::Context& ctx, const Sources& sources) {
  CollectedSockets out;
  auto timed = [&](const char* stage, const char* gauge, auto collect) -> decltype(collect()) {
    auto start = Clock::now();
    auto rows = collect();
    out.stageDurations[stage] = msSince(start);
    if (!rows) return rows;
    out.gauges[gauge] = static_cast<double>(rows->size());
    if (auto err = ctx.err()) return base::fail(*err);
    return rows;
  };
  const CaptureNames& names = sources.tables.names();
  std::vector<RowDetail> details[kTableKinds];
  auto table = [&](TableKind kind, auto collect) {
    auto rows = timed(names.tableStages[kind], names.rowGauges[kind], collect);
    // Taken even when the capture fails here, so that nothing is left behind for this thread.
    details[kind] = sources.tables.takeRowDetails(kind);
    return rows;
  };
  auto tcp4 = table(kTcp4Table, [&] { return collectWindowsTCP(sources.tables); });
  if (!tcp4) return base::fail(tcp4.error());
  auto udp4 = table(kUdp4Table, [&] { return collectWindowsUDP(sources.tables); });
  if (!udp4) return base::fail(udp4.error());
  auto tcp6 = table(kTcp6Table, [&] { return collectWindowsTCP6(sources.tables); });
  if (!tcp6) return base::fail(tcp6.error());
  auto udp6 = table(kUdp6Table, [&] { return collectWindowsUDP6(sources.tables); });
  if (!udp6) return base::fail(udp6.error());

  auto normalizeStart = Clock::now();
  auto finish = [&] {
    out.stageDurations[names.normalizationStage] = msSince(normalizeStart);
    out.collector = names.collector;
  };
  CaptureMemory* memory = sources.memory;
  const bool sameRows = memory != nullptr && memory->valid && memory->tcp4 == *tcp4 && memory->udp4 == *udp4 &&
                        memory->tcp6 == *tcp6 && memory->udp6 == *udp6 &&
                        std::equal(std::begin(details), std::end(details), std::begin(memory->details));
  if (sameRows) {
    // The same rows: if their owners are named as before and the same of them are gone,
    // the sockets are the same too.
    processInfoMap perCapture;
    for (const auto& owner : memory->owners) {
      resolveWindowsProcess(owner.first, perCapture, sources.cache, sources.processes);
    }
    if (auto err = ctx.err()) return base::fail(*err);
    if (perCapture == memory->owners) {
      std::vector<int64_t> gone;
      if (sources.tables.ownersFoundApart()) gone = vanishedOwners(perCapture, sources.processes);
      if (gone == memory->vanishedOwners) {
        out.sockets = memory->sockets;
        finish();
        return out;
      }
    }
  }

  processInfoMap perCapture;
  out.sockets.reserve(tcp4->size() + udp4->size() + tcp6->size() + udp6->size());
  auto cancelled = [&]() -> std::optional<base::Error> { return ctx.err(); };
  for (size_t i = 0; i < tcp4->size(); ++i) {
    if (auto err = cancelled()) return base::fail(*err);
    const auto& r = (*tcp4)[i];
    out.sockets.push_back(makeSocket("tcp", ipv4FromDWORD(r.localAddr), r.localPort, ipv4FromDWORD(r.remoteAddr),
                                     r.remotePort, windowsTCPState(r.state), r.owningPID,
                                     detailAt(details[kTcp4Table], tcp4->size(), i), perCapture, sources));
  }
  for (size_t i = 0; i < udp4->size(); ++i) {
    if (auto err = cancelled()) return base::fail(*err);
    const auto& r = (*udp4)[i];
    out.sockets.push_back(makeSocket("udp", ipv4FromDWORD(r.localAddr), r.localPort, "", 0, "LISTENING", r.owningPID,
                                     detailAt(details[kUdp4Table], udp4->size(), i), perCapture, sources));
  }
  for (size_t i = 0; i < tcp6->size(); ++i) {
    if (auto err = cancelled()) return base::fail(*err);
    const auto& r = (*tcp6)[i];
    out.sockets.push_back(makeSocket("tcp", ipv6FromBytes(r.localAddr, r.localScopeID), r.localPort,
                                     ipv6FromBytes(r.remoteAddr, r.remoteScopeID), r.remotePort,
                                     windowsTCPState(r.state), r.owningPID,
                                     detailAt(details[kTcp6Table], tcp6->size(), i), perCapture, sources));
  }
  for (size_t i = 0; i < udp6->size(); ++i) {
    if (auto err = cancelled()) return base::fail(*err);
    const auto& r = (*udp6)[i];
    out.sockets.push_back(makeSocket("udp", ipv6FromBytes(r.localAddr, r.localScopeID), r.localPort, "", 0, "LISTENING",
                                     r.owningPID, detailAt(details[kUdp6Table], udp6->size(), i), perCapture, sources));
  }
  std::vector<int64_t> gone;
  if (sources.tables.ownersFoundApart()) gone = vanishedOwners(perCapture, sources.processes);
  dropVanishedOwners(out.sockets, gone);
  sortByIdentity(out.sockets);
  if (memory != nullptr) {
    memory->tcp4 = std::move(*tcp4);
    memory->udp4 = std::move(*udp4);
    memory->tcp6 = std::move(*tcp6);
    memory->udp6 = std::move(*udp6);
    std::move(std::begin(details), std::end(details), std::begin(memory->details));
    memory->owners = std::move(perCapture);
    memory->vanishedOwners = std::move(gone);
    memory->sockets = out.sockets;
    memory->valid = true;
  }
  finish();
  return out;
}

base::Result<core::Snapshot> Snapshot(const base::Context& ctx, const Sources& sources) {
  const base::Time startedAt = base::nowUTC();
  std::map<std::string, double> stages;

  auto hostStart = Clock::now();
  std::string hostname = sources.tables.hostName().value_or("unknown");
  stages["hostname_lookup"] = msSince(hostStart);

  auto collectStart = Clock::now();
  auto collected = collectSocketsWithMetrics(ctx, sources);
  stages["socket_collection"] = msSince(collectStart);
  if (!collected) return base::fail(collected.error());
  stages.merge(collected->stageDurations);

  const base::Time finishedAt = base::nowUTC();
  core::Snapshot snap = core::NewSnapshot(std::move(hostname), std::move(collected->sockets));
  snap.Platform = sources.tables.names().platform;
  auto attributed =
      std::count_if(snap.Sockets.begin(), snap.Sockets.end(), [](const core::Socket& s) { return s.PID > 0; });
  core::SnapshotMetrics& m = snap.Metrics;
  m.StartedAt = startedAt;
  m.FinishedAt = finishedAt;
  m.DurationMS = base::millisecondsOf(finishedAt - startedAt);
  m.StageDurationMS = std::move(stages);
  m.Gauges = std::move(collected->gauges);
  m.Collector = collected->collector;
  m.SocketCount = static_cast<int64_t>(snap.Sockets.size());
  m.AttributedCount = attributed;
  m.UnattributedCount = m.SocketCount - attributed;
  return snap;
}

Sources systemSources() { return Sources{systemTableSource(), systemProcessQueries(), processCache()}; }

base::Result<core::Snapshot> Snapshot(const base::Context& ctx) { return Snapshot(ctx, systemSources()); }

}  // namespace ostrel::collector
