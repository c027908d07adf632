#include "base/ip_address.h"

#include "base/ascii.h"

namespace ostrel::base {

// Dotted decimal with exactly four fields of at most three digits and no leading
// zeros: "127.000.0.1" is refused, as the listener would refuse it later.
std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 ip{};
  for (size_t field = 0; field < ip.size(); ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) return std::nullopt;
    ip[field] = static_cast<uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

// Colon-separated hex fields, one "::" at most (standing for at least one zero field),
// an optional dotted IPv4 tail in place of the last two fields. No zone.
std::optional<IPv6> parseIPv6(std::string_view s) {
  IPv6 ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  size_t i = 0;
  while (i < ip.size()) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexDigitValue(s[off]);
      if (v < 0) break;
      if (off > 3) return std::nullopt;
      acc = acc * 16 + static_cast<unsigned>(v);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > ip.size()) return std::nullopt;
      auto tail = parseIPv4(s);
      if (!tail) return std::nullopt;
      for (size_t k = 0; k < 4; ++k) ip[i + k] = (*tail)[k];
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < ip.size()) {
    if (ellipsis < 0) return std::nullopt;
    size_t gap = ip.size() - i;
    auto at = static_cast<size_t>(ellipsis);
    for (size_t j = i; j-- > at;) ip[j + gap] = ip[j];
    for (size_t j = at; j < at + gap; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return ip;
}

bool isLoopbackAddress(std::string_view text) {
  // The first separator decides the family, as in the address parser the listener uses.
  size_t separator = text.find_first_of(".:%");
  if (separator == std::string_view::npos || text[separator] == '%') return false;
  if (text[separator] == '.') {
    auto ip = parseIPv4(text);
    return ip && (*ip)[0] == 127;
  }
  auto ip = parseIPv6(text);
  if (!ip) return false;
  bool leadingZeros = true;
  for (size_t k = 0; k < 10; ++k) leadingZeros = leadingZeros && (*ip)[k] == 0;
  if (leadingZeros && (*ip)[10] == 0xFF && (*ip)[11] == 0xFF) return (*ip)[12] == 127;  // IPv4-mapped
  IPv6 loopback{};
  loopback[15] = 1;
  return *ip == loopback;
}

}  // namespace ostrel::base
