#pragma once
// The texts of a Socket from the fields of a SocketRow.

#include <array>
#include <cstdint>
#include <string>

#include "collector/table_source.h"

namespace ostrel::collector {

// Dotted decimal for IPv4 (the first four bytes), else ipv6FromBytes.
std::string addressText(Family family, const std::array<uint8_t, 16>& addr, uint32_t scope);
// RFC 5952 text; IPv4-mapped addresses in dotted form; "%zone" for fe80: with a zone.
std::string ipv6FromBytes(const std::array<uint8_t, 16>& addr, uint32_t scopeId);
// "CLOSED" .. "DELETE_TCB", else "UNKNOWN_<n>".
std::string tcpStateText(TcpState state);
// "unknown", "all_interfaces", "loopback" or "specific_interface" by the address text
// and the device the socket is bound to, if any ("lo" is loopback; "" is none).
std::string classifyScope(const std::string& localAddr, const std::string& device = "");

}  // namespace ostrel::collector
