#pragma once
// The operating system's endpoint tables, behind the contract of the Windows IP Helper
// calls: a size query with no buffer, then a fill call into a buffer of that size.
// Windows answers with GetExtendedTcpTable/GetExtendedUdpTable; Linux re-encodes the
// kernel's sockets into the same row layouts so one decoder serves both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::collector {

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kFamilyIPv4 = 2;   // AF_INET
inline constexpr uint32_t kFamilyIPv6 = 23;  // AF_INET6 on Windows
inline constexpr uint32_t kTcpTableOwnerPidAll = 5;
inline constexpr uint32_t kUdpTableOwnerPid = 1;

// Row sizes of MIB_TCPROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID and
// MIB_UDP6ROW_OWNER_PID; a table is a little-endian row count followed by the rows.
inline constexpr size_t kTcp4RowSize = 24;
inline constexpr size_t kUdp4RowSize = 12;
inline constexpr size_t kTcp6RowSize = 56;
inline constexpr size_t kUdp6RowSize = 28;

// The four tables, in the order a capture reads them.
enum TableKind { kTcp4Table, kUdp4Table, kTcp6Table, kUdp6Table, kTableKinds };

// What a capture from a source calls itself and its steps: the platform, the
// collector, and per table the stage that reads it and the gauge of its rows.
struct CaptureNames {
  const char* platform;
  const char* collector;
  const char* tableStages[kTableKinds];
  const char* rowGauges[kTableKinds];
  const char* normalizationStage;
};

inline constexpr CaptureNames kWindowsCaptureNames{
    "windows",
    "windows_iphelper",
    {"windows_tcp4_table", "windows_udp4_table", "windows_tcp6_table", "windows_udp6_table"},
    {"windows_tcp4_rows", "windows_udp4_rows", "windows_tcp6_rows", "windows_udp6_rows"},
    "windows_socket_normalization"};

// What the Windows row layouts cannot hold, from a source that knows it: the device a
// socket is bound to, and the peer of a UDP socket after connect().
struct RowDetail {
  std::string device{};      // "lo", "eth0"; empty when the socket is bound to none
  bool connected = false;    // a UDP socket with a fixed peer: remoteAddr and remotePort hold it
  std::string remoteAddr{};  // in the rows' text form (dotted IPv4, RFC 5952 IPv6)
  uint16_t remotePort = 0;
  bool operator==(const RowDetail&) const = default;
};

class TableSource {
 public:
  virtual ~TableSource() = default;
  virtual const CaptureNames& names() const { return kWindowsCaptureNames; }
  // The details of each row of the table that this thread's last successful fill call
  // of that kind answered, in row order, or an empty list when no row has any (and
  // always on Windows). Taking them clears them.
  virtual std::vector<RowDetail> takeRowDetails(TableKind) { return {}; }
  // Whether a row's owner is found apart from the table itself (Linux: from the
  // processes' descriptors), so that it may exit between the two; a capture then drops
  // the owners that are gone by its end. The Windows tables carry their owners.
  virtual bool ownersFoundApart() const { return false; }
  // GetExtendedTcpTable(buffer, size, sorted, family, tableClass, 0): 0 on success, 122
  // when *size is too small (the needed size written to *size), another code on failure.
  virtual uint32_t extendedTcpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family,
                                    uint32_t tableClass) = 0;
  // GetExtendedUdpTable, same contract.
  virtual uint32_t extendedUdpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family,
                                    uint32_t tableClass) = 0;
  // The physical DNS host name; nullopt when it cannot be read.
  virtual std::optional<std::string> hostName() = 0;
};

// The machine's own tables. Safe to use from several threads at once.
TableSource& systemTableSource();

}  // namespace ostrel::collector
