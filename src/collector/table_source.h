#pragma once
// The operating system's endpoint tables, behind the contract of the Windows IP Helper
// calls: a size query with no buffer, then a fill call into a buffer of that size.
// Windows answers with GetExtendedTcpTable/GetExtendedUdpTable; Linux re-encodes the
// kernel's sockets into the same row layouts so one decoder serves both.

#include <cstdint>
#include <optional>
#include <string>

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

class TableSource {
 public:
  virtual ~TableSource() = default;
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
