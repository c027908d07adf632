#pragma once
// One capture of every TCP and UDP endpoint of the machine, attributed and sorted.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collector/process.h"
#include "collector/rows.h"
#include "collector/table_source.h"
#include "core/types.h"

namespace ostrel::collector {

// The state of a UDP socket after connect(): like a TCP connection it exchanges
// datagrams with one peer, and it is not a listener.
inline constexpr const char* kConnectedUdpState = "ESTABLISHED";

// What a capture keeps for the next one that reads through the same memory: the tables
// it read and the sockets it made of them. A capture whose tables (rows and device
// names), owners' names and vanished owners are all as they were gives those sockets
// again, without converting, naming or sorting a row: the sampler's captures on a quiet
// machine, every interval. One capture at a time may use a memory.
// Its fields are the collector's own; a caller only keeps one and passes it.
struct CaptureMemory {
  bool valid = false;
  SocketTable tables[kTableKinds];
  ProcessInfoMap owners;                // the name and path of every owner, as read then
  std::vector<int64_t> vanishedOwners;  // those that were gone by the end, ascending
  std::vector<core::Socket> sockets;
};

// Where a capture reads from: the tables, the process queries and the process cache,
// and what the previous capture through the same memory kept, if there is one.
struct Sources {
  TableSource& tables;
  ProcessQueries& processes;
  ProcessMetadataCache& cache;
  CaptureMemory* memory = nullptr;
};
Sources systemSources();

// A row as a socket of ours, with its owner's name and path and its device's name.
core::Socket socketFromRow(const SocketRow& row, ProcessInfo owner, std::string device);

// The rows of one table, read on their own (not as part of a capture).
base::Result<SocketTable> collectTable(TableSource& tables, TableKind kind);

struct CollectedSockets {
  std::vector<core::Socket> sockets;
  std::string collector;
  std::map<std::string, double> stageDurations;
  std::map<std::string, double> gauges;
};
base::Result<CollectedSockets> collectSocketsWithMetrics(const base::Context& ctx, const Sources& sources);

// A full capture; a failed table or a cancelled context fails it with no partial result.
base::Result<core::Snapshot> captureSnapshot(const base::Context& ctx, const Sources& sources);
base::Result<core::Snapshot> captureSnapshot(const base::Context& ctx);

}  // namespace ostrel::collector
