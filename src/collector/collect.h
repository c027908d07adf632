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

// Where a capture reads from: the tables, the process queries and the process cache.
struct Sources {
  TableSource& tables;
  ProcessQueries& processes;
  processMetadataCache& cache;
};
Sources systemSources();

// The rows of one table, read with a size query and one fill call; no retry.
base::Result<std::vector<tcpRowOwnerPID>> collectWindowsTCP(TableSource& tables);
base::Result<std::vector<udpRowOwnerPID>> collectWindowsUDP(TableSource& tables);
base::Result<std::vector<tcp6RowOwnerPID>> collectWindowsTCP6(TableSource& tables);
base::Result<std::vector<udp6RowOwnerPID>> collectWindowsUDP6(TableSource& tables);

struct CollectedSockets {
  std::vector<core::Socket> sockets;
  std::string collector;
  std::map<std::string, double> stageDurations;
  std::map<std::string, double> gauges;
};
base::Result<CollectedSockets> collectSocketsWithMetrics(const base::Context& ctx, const Sources& sources);

// A full capture; a failed table or a cancelled context fails it with no partial result.
base::Result<core::Snapshot> Snapshot(const base::Context& ctx, const Sources& sources);
base::Result<core::Snapshot> Snapshot(const base::Context& ctx);

}  // namespace ostrel::collector
