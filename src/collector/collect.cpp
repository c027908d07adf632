#include "collector/collect.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <numeric>

#include "collector/reorder.h"
#include "core/diff.h"

namespace ostrel::collector {

using Clock = std::chrono::steady_clock;

core::Socket socketFromRow(const SocketRow& row, ProcessInfo owner, std::string device) {
  core::Socket s;
  s.localAddr = addressText(row.family, row.localAddr, row.localScope);
  s.localPort = row.localPort;
  const bool tcp = row.protocol == Protocol::tcp;
  s.protocol = tcp ? "tcp" : "udp";
  if (tcp || row.connected) {
    s.remoteAddr = addressText(row.family, row.remoteAddr, row.remoteScope);
    s.remotePort = row.remotePort;
  }
  // A UDP socket with a fixed peer takes datagrams from that peer alone: it is one end of
  // an exchange, not a listener.
  s.state = tcp ? tcpStateText(row.state) : row.connected ? kConnectedUdpState : "LISTENING";
  s.pid = row.pid;
  s.processName = std::move(owner.name);
  s.exePath = std::move(owner.exe);
  s.exeDeleted = owner.deleted;
  s.device = std::move(device);
  s.scope = classifyScope(s.localAddr, s.device);
  return s;
}

namespace {

double msSince(Clock::time_point start) { return base::millisecondsOf(Clock::now() - start); }

// The name of a device the table's rows are bound to; empty for none.
const std::string& deviceName(const SocketTable& table, uint32_t index) {
  static const std::string kNone;
  if (index == 0) return kNone;
  for (const DeviceName& d : table.devices) {
    if (d.index == index) return d.name;
  }
  return kNone;
}

core::Socket makeSocket(const SocketRow& row, const SocketTable& table, ProcessInfoMap& perCapture,
                        const Sources& sources) {
  return socketFromRow(row, resolveProcess(row.pid, perCapture, sources.cache, sources.processes),
                       deviceName(table, row.device));
}

// The owners of the capture that are gone by its end, ascending.
std::vector<int64_t> vanishedOwners(const ProcessInfoMap& owners, ProcessQueries& processes) {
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
    if (s.pid <= 0 || !std::binary_search(gone.begin(), gone.end(), s.pid)) continue;
    s.pid = 0;
    s.processName.clear();
    s.exePath.clear();
    s.exeDeleted = false;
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

}  // namespace

base::Result<SocketTable> collectTable(TableSource& tables, TableKind kind) {
  CaptureReads reads;
  SocketTable table;
  if (auto read = tables.readTable(kind, reads, table); !read) return base::fail(read.error());
  return table;
}

base::Result<CollectedSockets> collectSocketsWithMetrics(const base::Context& ctx, const Sources& sources) {
  CollectedSockets out;
  const CaptureNames& names = sources.tables.names();
  CaptureReads reads;
  SocketTable tables[kTableKinds];
  size_t rows = 0;
  for (int k = 0; k < kTableKinds; ++k) {
    const auto kind = static_cast<TableKind>(k);
    auto start = Clock::now();
    auto read = sources.tables.readTable(kind, reads, tables[kind]);
    out.stageDurations[names.tableStages[kind]] = msSince(start);
    if (!read) return base::fail(read.error());
    out.gauges[names.rowGauges[kind]] = static_cast<double>(tables[kind].rows.size());
    rows += tables[kind].rows.size();
    if (auto err = ctx.err()) return base::fail(*err);
  }

  auto normalizeStart = Clock::now();
  auto finish = [&] {
    out.stageDurations[names.normalizationStage] = msSince(normalizeStart);
    out.collector = names.collector;
  };
  CaptureMemory* memory = sources.memory;
  const bool sameTables = memory != nullptr && memory->valid &&
                          std::equal(std::begin(tables), std::end(tables), std::begin(memory->tables));
  if (sameTables) {
    // The same rows: if their owners are named as before and the same of them are gone,
    // the sockets are the same too.
    ProcessInfoMap perCapture;
    for (const auto& owner : memory->owners) {
      resolveProcess(owner.first, perCapture, sources.cache, sources.processes);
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

  ProcessInfoMap perCapture;
  out.sockets.reserve(rows);
  for (const SocketTable& table : tables) {
    for (const SocketRow& row : table.rows) {
      if (auto err = ctx.err()) return base::fail(*err);
      out.sockets.push_back(makeSocket(row, table, perCapture, sources));
    }
  }
  std::vector<int64_t> gone;
  if (sources.tables.ownersFoundApart()) gone = vanishedOwners(perCapture, sources.processes);
  dropVanishedOwners(out.sockets, gone);
  sortByIdentity(out.sockets);
  if (memory != nullptr) {
    std::move(std::begin(tables), std::end(tables), std::begin(memory->tables));
    memory->owners = std::move(perCapture);
    memory->vanishedOwners = std::move(gone);
    memory->sockets = out.sockets;
    memory->valid = true;
  }
  finish();
  return out;
}

base::Result<core::Snapshot> captureSnapshot(const base::Context& ctx, const Sources& sources) {
  const base::Time startedAt = base::nowUtc();
  std::map<std::string, double> stages;

  auto hostStart = Clock::now();
  std::string hostname = sources.tables.hostName().value_or("unknown");
  stages["hostname_lookup"] = msSince(hostStart);

  auto collectStart = Clock::now();
  auto collected = collectSocketsWithMetrics(ctx, sources);
  stages["socket_collection"] = msSince(collectStart);
  if (!collected) return base::fail(collected.error());
  stages.merge(collected->stageDurations);

  const base::Time finishedAt = base::nowUtc();
  core::Snapshot snap = core::newSnapshot(std::move(hostname), std::move(collected->sockets));
  snap.platform = sources.tables.names().platform;
  auto attributed =
      std::count_if(snap.sockets.begin(), snap.sockets.end(), [](const core::Socket& s) { return s.pid > 0; });
  core::SnapshotMetrics& m = snap.metrics;
  m.startedAt = startedAt;
  m.finishedAt = finishedAt;
  m.durationMs = base::millisecondsOf(finishedAt - startedAt);
  m.stageDurationMs = std::move(stages);
  m.gauges = std::move(collected->gauges);
  m.collector = collected->collector;
  m.socketCount = static_cast<int64_t>(snap.sockets.size());
  m.attributedCount = attributed;
  m.unattributedCount = m.socketCount - attributed;
  return snap;
}

Sources systemSources() { return Sources{systemTableSource(), systemProcessQueries(), processCache()}; }

base::Result<core::Snapshot> captureSnapshot(const base::Context& ctx) { return captureSnapshot(ctx, systemSources()); }

}  // namespace ostrel::collector
