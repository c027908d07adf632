#pragma once
// Listen addresses and Host headers: splitting "host:port" and recognising loopback
// hosts, with the rules and error wording of Go's net package that the engine's
// configuration and request guard are defined by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon; a host containing colons must be bracketed ([::1]:8877)
// and loses its brackets. The port may be empty and is not checked further. Errors
// read "address <text>: <reason>" with the reasons "missing port in address", "too
// many colons in address", "missing ']' in address", "unexpected '[' in address" and
// "unexpected ']' in address" (the reason alone for an empty text).
base::Result<HostPort> splitHostPort(std::string_view hostport);

// A port number in decimal: digits only (leading zeros allowed), at most 65535. None for
// an empty text, a sign, blanks, a service name such as "http" or a larger number,
// which a resolver would take modulo 65536 and so name another port.
std::optional<uint16_t> parsePort(std::string_view text);

// "localhost" in any ASCII letter case, or an address literal in 127.0.0.0/8, ::1, or
// an IPv4-mapped 127.x.x.x. Zoned IPv6 literals, other names and "" are not loopback.
bool isLoopbackHost(std::string_view host);

}  // namespace ostrel::base
