#include "collector/rows.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/ip_address.h"

namespace ostrel::collector {

namespace {

// Dotted decimal of four bytes, written by hand: a capture formats two addresses for
// each of thousands of sockets, and printf's machinery was most of that cost.
std::string dottedQuad(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  char buf[16];
  char* at = buf;
  for (uint8_t part : {a, b, c, d}) {
    if (at != buf) *at++ = '.';
    if (part >= 100) *at++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *at++ = static_cast<char>('0' + part / 10 % 10);
    *at++ = static_cast<char>('0' + part % 10);
  }
  return std::string(buf, static_cast<size_t>(at - buf));
}

}  // namespace

std::string addressText(Family family, const std::array<uint8_t, 16>& a, uint32_t scope) {
  if (family == Family::ipv6) return ipv6FromBytes(a, scope);
  return dottedQuad(a[0], a[1], a[2], a[3]);
}

std::string ipv6FromBytes(const std::array<uint8_t, 16>& a, uint32_t scopeId) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), kMappedPrefix, 12) == 0) return dottedQuad(a[12], a[13], a[14], a[15]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out.append(buf, static_cast<size_t>(n));
  }
  if (scopeId != 0 && out.starts_with("fe80:")) out += "%" + std::to_string(scopeId);
  return out;
}

std::string tcpStateText(TcpState state) {
  static const char* const kNames[] = {"CLOSED",    "LISTENING",  "SYN_SENT", "SYN_RECV", "ESTABLISHED", "FIN_WAIT1",
                                       "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK", "TIME_WAIT",   "DELETE_TCB"};
  const auto n = static_cast<uint32_t>(state);
  if (n >= 1 && n <= std::size(kNames)) return kNames[n - 1];
  return "UNKNOWN_" + std::to_string(n);
}

std::string classifyScope(const std::string& addr, const std::string& device) {
  if (addr.empty() || addr == "*") return "unknown";
  // Loopback by the same rule as the engine's own listen check: all of 127.0.0.0/8,
  // ::1 and their IPv4-mapped forms accept only local connections.
  if (base::isLoopbackAddress(addr) || device == "lo") return "loopback";
  // Bound to one device, an unspecified address is reachable through that one only.
  if (addr == "0.0.0.0" || addr == "::") return device.empty() ? "all_interfaces" : "specific_interface";
  return "specific_interface";
}

}  // namespace ostrel::collector
