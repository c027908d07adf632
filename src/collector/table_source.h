#pragma once
// The operating system's endpoint tables, one table at a time, as rows of our own that
// each platform fills in its own way: Windows from the IP Helper's tables
// (iphelper_tables.h), Linux from the kernel's socket diagnostics.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::collector {

// The four tables, in the order a capture reads them.
enum TableKind { kTcp4Table, kUdp4Table, kTcp6Table, kUdp6Table, kTableKinds };

enum class Protocol : uint8_t { tcp, udp };
enum class Family : uint8_t { ipv4, ipv6 };

// The states of a TCP socket, numbered in the order of their names (rows.h); a number
// outside them is kept as the system gave it and named as unknown.
enum class TcpState : uint32_t {
  unknown = 0,
  closed,
  listening,
  synSent,
  synReceived,
  established,
  finWait1,
  finWait2,
  closeWait,
  closing,
  lastAck,
  timeWait,
  deleteTcb,
};

// One socket of a table. Compact and free of allocations: a capture holds thousands of
// rows, and the sampler keeps the last capture's rows to compare with the next.
struct SocketRow {
  // Addresses in network byte order; an IPv4 address fills the first four bytes.
  std::array<uint8_t, 16> localAddr{};
  std::array<uint8_t, 16> remoteAddr{};
  uint64_t inode = 0;       // Linux's key from a socket to its holder; 0 where none
  uint32_t localScope = 0;  // the zone (interface index) of each IPv6 address, 0 for none
  uint32_t remoteScope = 0;
  uint32_t device = 0;                 // the interface index the socket is bound to, 0 for none
  uint32_t pid = 0;                    // the owner, 0 when none is known
  TcpState state = TcpState::unknown;  // TCP only
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  Protocol protocol = Protocol::tcp;
  Family family = Family::ipv4;
  // A UDP socket after connect(): remoteAddr, remoteScope and remotePort hold its peer.
  bool connected = false;
  bool operator==(const SocketRow&) const = default;
};

// The name of an interface that rows of a table are bound to, as read with the table.
struct DeviceName {
  uint32_t index = 0;
  std::string name;
  bool operator==(const DeviceName&) const = default;
};

struct SocketTable {
  std::vector<SocketRow> rows;
  std::vector<DeviceName> devices;  // one per device index the rows use; most tables use none
  bool operator==(const SocketTable&) const = default;
};

// What the reads of one capture share: a source whose one read brings the rows of a later
// table too (Linux walks the kernel's TCP table once for both families) leaves them
// here for that table's own read, so that they never answer another capture.
struct CaptureReads {
  std::optional<SocketTable> readAhead[kTableKinds];
};

// What a capture from a source calls itself and its steps: the platform, the
// collector, and per table the stage that reads it and the gauge of its rows.
struct CaptureNames {
  const char* platform;
  const char* collector;
  const char* tableStages[kTableKinds];
  const char* rowGauges[kTableKinds];
  const char* normalizationStage;
};

class TableSource {
 public:
  virtual ~TableSource() = default;
  virtual const CaptureNames& names() const = 0;
  // Whether a row's owner is found apart from the table itself (Linux: from the
  // processes' descriptors), so that it may exit between the two; a capture then drops
  // the owners that are gone by its end. The Windows tables carry their owners.
  virtual bool ownersFoundApart() const { return false; }
  // Replaces out with the rows of one table, sorted by local address and port, then
  // remote address and port; a failure is told in the platform's own words. capture is
  // what the reads of the same capture share.
  virtual base::Result<void> readTable(TableKind kind, CaptureReads& capture, SocketTable& out) = 0;
  // The physical DNS host name; nullopt when it cannot be read.
  virtual std::optional<std::string> hostName() = 0;
};

// The machine's own tables. Safe to use from several threads at once.
TableSource& systemTableSource();

}  // namespace ostrel::collector
