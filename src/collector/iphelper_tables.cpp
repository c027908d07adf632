#include "collector/iphelper_tables.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ostrel::collector {
namespace {

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A port field's low 16 bits, its first two bytes, are the port in network order.
uint16_t readPort(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// MIB_TCP_STATE numbers 1 (CLOSED) to 12 (DELETE_TCB) are ours in the same order, and any
// other number is kept as it came.
static_assert(static_cast<uint32_t>(TcpState::closed) == 1 && static_cast<uint32_t>(TcpState::listening) == 2 &&
              static_cast<uint32_t>(TcpState::established) == 5 && static_cast<uint32_t>(TcpState::deleteTcb) == 12);
TcpState readState(const uint8_t* p) { return static_cast<TcpState>(readU32(p)); }

struct Layout {
  size_t rowSize;
  void (*decode)(const uint8_t* p, SocketRow& row);
};

constexpr Layout kLayouts[kTableKinds] = {
    {kTcp4RowSize,
     [](const uint8_t* p, SocketRow& r) {
       r.state = readState(p);
       std::memcpy(r.localAddr.data(), p + 4, 4);  // memory order is octet order
       r.localPort = readPort(p + 8);
       std::memcpy(r.remoteAddr.data(), p + 12, 4);
       r.remotePort = readPort(p + 16);
       r.pid = readU32(p + 20);
     }},
    {kUdp4RowSize,
     [](const uint8_t* p, SocketRow& r) {
       r.protocol = Protocol::udp;
       std::memcpy(r.localAddr.data(), p, 4);
       r.localPort = readPort(p + 4);
       r.pid = readU32(p + 8);
     }},
    {kTcp6RowSize,
     [](const uint8_t* p, SocketRow& r) {
       r.family = Family::ipv6;
       std::memcpy(r.localAddr.data(), p, 16);
       r.localScope = readU32(p + 16);
       r.localPort = readPort(p + 20);
       std::memcpy(r.remoteAddr.data(), p + 24, 16);
       r.remoteScope = readU32(p + 40);
       r.remotePort = readPort(p + 44);
       r.state = readState(p + 48);
       r.pid = readU32(p + 52);
     }},
    {kUdp6RowSize,
     [](const uint8_t* p, SocketRow& r) {
       r.protocol = Protocol::udp;
       r.family = Family::ipv6;
       std::memcpy(r.localAddr.data(), p, 16);
       r.localScope = readU32(p + 16);
       r.localPort = readPort(p + 20);
       r.pid = readU32(p + 24);
     }},
};

struct TableCall {
  bool tcp;
  uint32_t family;
  uint32_t tableClass;
  const char* sizeMessage;
  const char* fillMessage;
};

constexpr TableCall kCalls[kTableKinds] = {
    {true, kFamilyIPv4, kTcpTableOwnerPidAll, "GetExtendedTcpTable size failed: ", "GetExtendedTcpTable failed: "},
    {false, kFamilyIPv4, kUdpTableOwnerPid, "GetExtendedUdpTable size failed: ", "GetExtendedUdpTable failed: "},
    {true, kFamilyIPv6, kTcpTableOwnerPidAll,
     "GetExtendedTcpTable IPv6 size failed: ", "GetExtendedTcpTable IPv6 failed: "},
    {false, kFamilyIPv6, kUdpTableOwnerPid,
     "GetExtendedUdpTable IPv6 size failed: ", "GetExtendedUdpTable IPv6 failed: "},
};

// How often a fill call that found the table grown is made again.
constexpr int kFillAttempts = 4;

}  // namespace

void decodeIpHelperTable(TableKind kind, std::span<const uint8_t> buffer, std::vector<SocketRow>& rows) {
  rows.clear();
  if (buffer.size() < 4) return;
  const Layout& layout = kLayouts[kind];
  uint64_t count = readU32(buffer.data());
  count = std::min<uint64_t>(count, (buffer.size() - 4) / layout.rowSize);
  rows.resize(count);
  for (uint64_t i = 0; i < count; ++i) layout.decode(buffer.data() + 4 + i * layout.rowSize, rows[i]);
}

// A table that grew between two calls (the fill answers 122 and the size it needs now) is
// filled again into a buffer of that size with room for some more rows; on a busy
// machine the first fill would otherwise fail capture after capture.
base::Result<void> IpHelperTableSource::readTable(TableKind kind, CaptureReads&, SocketTable& out) {
  out.rows.clear();
  out.devices.clear();  // the IP Helper's rows name no device
  const TableCall& spec = kCalls[kind];
  auto call = [&](void* buffer, uint32_t* size, bool sorted) {
    return spec.tcp ? extendedTcpTable(buffer, size, sorted, spec.family, spec.tableClass)
                    : extendedUdpTable(buffer, size, sorted, spec.family, spec.tableClass);
  };
  uint32_t size = 0;
  uint32_t rc = call(nullptr, &size, false);
  if (rc != kNoError && rc != kErrorInsufficientBuffer) return base::fail(spec.sizeMessage + std::to_string(rc));
  if (size == 0) return {};
  std::vector<uint8_t> buffer(size);
  for (int attempt = 1;; ++attempt) {
    rc = call(buffer.data(), &size, true);
    if (rc == kNoError) break;
    if (rc != kErrorInsufficientBuffer || attempt == kFillAttempts || size <= buffer.size()) {
      return base::fail(spec.fillMessage + std::to_string(rc));
    }
    buffer.assign(size + size / 8, 0);
    size = static_cast<uint32_t>(buffer.size());
  }
  decodeIpHelperTable(kind, std::span<const uint8_t>(buffer.data(), std::min<size_t>(size, buffer.size())), out.rows);
  return {};
}

}  // namespace ostrel::collector
