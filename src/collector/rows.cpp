#include "collector/rows.h"

#include <cstdio>
#include <cstring>

#include "base/ip_address.h"

namespace ostrel::collector {

namespace {

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::array<uint8_t, 16> read16(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return a;
}

template <class Row, size_t RowSize, class Parse>
std::vector<Row> decodeTable(std::span<const uint8_t> buffer, Parse parse) {
  std::vector<Row> rows;
  if (buffer.size() < 4) return rows;
  uint64_t count = readU32(buffer.data());
  uint64_t fits = (buffer.size() - 4) / RowSize;
  if (count > fits) count = fits;
  rows.reserve(count);
  for (uint64_t i = 0; i < count; ++i) rows.push_back(parse(buffer.data() + 4 + i * RowSize));
  return rows;
}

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

std::vector<tcpRowOwnerPID> decodeTcp4Table(std::span<const uint8_t> buffer) {
  return decodeTable<tcpRowOwnerPID, 24>(buffer, [](const uint8_t* p) {
    return tcpRowOwnerPID{readU32(p),      readU32(p + 4),  readU32(p + 8),
                          readU32(p + 12), readU32(p + 16), readU32(p + 20)};
  });
}

std::vector<udpRowOwnerPID> decodeUdp4Table(std::span<const uint8_t> buffer) {
  return decodeTable<udpRowOwnerPID, 12>(buffer, [](const uint8_t* p) {
    return udpRowOwnerPID{readU32(p), readU32(p + 4), readU32(p + 8)};
  });
}

std::vector<tcp6RowOwnerPID> decodeTcp6Table(std::span<const uint8_t> buffer) {
  return decodeTable<tcp6RowOwnerPID, 56>(buffer, [](const uint8_t* p) {
    return tcp6RowOwnerPID{read16(p),       readU32(p + 16), readU32(p + 20), read16(p + 24),
                           readU32(p + 40), readU32(p + 44), readU32(p + 48), readU32(p + 52)};
  });
}

std::vector<udp6RowOwnerPID> decodeUdp6Table(std::span<const uint8_t> buffer) {
  return decodeTable<udp6RowOwnerPID, 28>(buffer, [](const uint8_t* p) {
    return udp6RowOwnerPID{read16(p), readU32(p + 16), readU32(p + 20), readU32(p + 24)};
  });
}

int64_t portFromField(uint32_t v) { return static_cast<int64_t>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }

std::string ipv4FromDWORD(uint32_t v) {
  return dottedQuad(static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24));
}

std::string ipv6FromBytes(const std::array<uint8_t, 16>& a, uint32_t scopeID) {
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
  if (scopeID != 0 && out.starts_with("fe80:")) out += "%" + std::to_string(scopeID);
  return out;
}

std::string windowsTCPState(uint32_t state) {
  static const char* const kNames[] = {"CLOSED",    "LISTENING",  "SYN_SENT", "SYN_RECV", "ESTABLISHED", "FIN_WAIT1",
                                       "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK", "TIME_WAIT",   "DELETE_TCB"};
  if (state >= 1 && state <= 12) return kNames[state - 1];
  return "UNKNOWN_" + std::to_string(state);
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
