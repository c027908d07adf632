#pragma once
// The Windows IP Helper's endpoint tables (GetExtendedTcpTable, GetExtendedUdpTable):
// their two-call contract, their row layouts and the decoding of those rows. Plain code,
// built on every system, so that recorded tables are decoded in tests and fuzzing
// anywhere; tables_windows.cpp gives it the real calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "collector/table_source.h"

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

inline constexpr CaptureNames kWindowsCaptureNames{
    "windows",
    "windows_iphelper",
    {"windows_tcp4_table", "windows_udp4_table", "windows_tcp6_table", "windows_udp6_table"},
    {"windows_tcp4_rows", "windows_udp4_rows", "windows_tcp6_rows", "windows_udp6_rows"},
    "windows_socket_normalization"};

// Replaces rows with those of a table buffer of the kind: the count at offset 0, rows
// from offset 4. A count larger than the buffer holds yields only the rows that fit.
void decodeIpHelperTable(TableKind kind, std::span<const uint8_t> buffer, std::vector<SocketRow>& rows);

// A table source over the IP Helper calls, which a subclass makes.
class IpHelperTableSource : public TableSource {
 public:
  // GetExtendedTcpTable(buffer, size, sorted, family, tableClass, 0): 0 on success, 122
  // when *size is too small (the needed size written to *size), another code on failure.
  virtual uint32_t extendedTcpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family,
                                    uint32_t tableClass) = 0;
  // GetExtendedUdpTable, same contract.
  virtual uint32_t extendedUdpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family,
                                    uint32_t tableClass) = 0;

  const CaptureNames& names() const override { return kWindowsCaptureNames; }
  // A size query, then fill calls into a buffer of the reported size, the rows decoded;
  // a failure reads "GetExtendedTcpTable failed: <code>" and the like.
  base::Result<void> readTable(TableKind kind, CaptureReads& capture, SocketTable& out) override;
};

}  // namespace ostrel::collector
