#pragma once
// IP address literals: parsing them into bytes, and the one rule for which of them are
// loopback, shared by the engine's listen check and the capture's binding scope.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::base {

using IPv4 = std::array<uint8_t, 4>;
using IPv6 = std::array<uint8_t, 16>;

// Dotted decimal with exactly four fields of at most three digits and no leading zeros.
std::optional<IPv4> parseIPv4(std::string_view text);

// Colon-separated hex fields, one "::" at most, an optional dotted IPv4 tail in place
// of the last two fields. No zone.
std::optional<IPv6> parseIPv6(std::string_view text);

// An address in 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.x.x. Zoned IPv6 literals,
// names and "" are not loopback.
bool isLoopbackAddress(std::string_view text);

}  // namespace ostrel::base
