#pragma once
// Raw rows of the four endpoint tables and the conversions from their fields to the
// texts of a Socket. The field values are kept exactly as the table holds them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrel::collector {

struct tcpRowOwnerPID {
  uint32_t state, localAddr, localPort, remoteAddr, remotePort, owningPID;
  bool operator==(const tcpRowOwnerPID&) const = default;
};
struct udpRowOwnerPID {
  uint32_t localAddr, localPort, owningPID;
  bool operator==(const udpRowOwnerPID&) const = default;
};
struct tcp6RowOwnerPID {
  std::array<uint8_t, 16> localAddr;
  uint32_t localScopeID, localPort;
  std::array<uint8_t, 16> remoteAddr;
  uint32_t remoteScopeID, remotePort, state, owningPID;
  bool operator==(const tcp6RowOwnerPID&) const = default;
};
struct udp6RowOwnerPID {
  std::array<uint8_t, 16> localAddr;
  uint32_t localScopeID, localPort, owningPID;
  bool operator==(const udp6RowOwnerPID&) const = default;
};

// Rows of a table buffer: the count at offset 0, rows from offset 4. A count larger
// than the buffer holds yields only the rows that fit completely.
std::vector<tcpRowOwnerPID> decodeTcp4Table(std::span<const uint8_t> buffer);
std::vector<udpRowOwnerPID> decodeUdp4Table(std::span<const uint8_t> buffer);
std::vector<tcp6RowOwnerPID> decodeTcp6Table(std::span<const uint8_t> buffer);
std::vector<udp6RowOwnerPID> decodeUdp6Table(std::span<const uint8_t> buffer);

// The low 16 bits of a port field hold the port in network byte order.
int64_t portFromField(uint32_t v);
// Memory order of the field's bytes, least significant first, is octet order.
std::string ipv4FromDWORD(uint32_t v);
// RFC 5952 text; IPv4-mapped addresses in dotted form; "%zone" for fe80: with a zone.
std::string ipv6FromBytes(const std::array<uint8_t, 16>& addr, uint32_t scopeID);
// "CLOSED" .. "DELETE_TCB" for 1..12, else "UNKNOWN_<n>".
std::string windowsTCPState(uint32_t state);
// "unknown", "all_interfaces", "loopback" or "specific_interface" by the address text
// and the device the socket is bound to, if any ("lo" is loopback; "" is none).
std::string classifyScope(const std::string& localAddr, const std::string& device = "");

}  // namespace ostrel::collector
